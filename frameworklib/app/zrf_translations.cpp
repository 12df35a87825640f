// Translations: "Languages.csv" loaded at start-up, translation keys between '<' and '>'.
//
// The table is built once on the main thread and only read afterwards; Translate takes no lock.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/system/zrf_sys.h"

namespace {

// Utf8ToWide reports bad input by throwing; the fallback maps each byte to the code point of the
// same value, so the bytes 'a', 0xE9 become L"a" followed by U+00E9.
constexpr const char* kLanguagesFile = "Languages.csv";
constexpr size_t kLineMax = 1022;  // characters of one line
constexpr size_t kMaxLanguages = 127;
constexpr size_t kLanguageRowMax = 80;         // wide characters of a language row's text
constexpr int kCheckAllTranslated = 0x010101;  // RGB(1, 1, 1)
constexpr int kCheckMissing = 0x0000FF;        // red
constexpr int kCheckNoKey = 0x0064A0;          // RGB(160, 100, 0)

// UTF-8 to wide text; bytes that are not UTF-8 are taken one by one (as Latin-1) so that a
// stray byte in a file or a text never loses the rest of it.
std::wstring Widen(std::string_view text) {
    try {
        return ZRFsys::Utf8ToWide(text);
    } catch (const std::exception&) {
        std::wstring out;
        out.reserve(text.size());
        for (unsigned char c : text) out.push_back(static_cast<wchar_t>(c));
        return out;
    }
}

// Comma, semicolon and line feed all separate fields; empty fields between separators are kept but
// an empty last field is not, so "de,,en" gives three fields and "de,en," gives two.
std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    for (char c : line) {
        if (c == ',' || c == ';' || c == '\n') {
            fields.push_back(field);
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    if (!field.empty()) fields.push_back(field);
    return fields;
}

// Returns false only when fgets reads nothing; a line counts as complete only when its line feed
// arrived in the buffer, otherwise the rest up to the next line feed is consumed so the next call
// starts on a fresh line.
bool ReadLine(std::FILE* f, std::string* line) {
    char buffer[kLineMax + 2];
    if (std::fgets(buffer, sizeof(buffer), f) == nullptr) return false;
    size_t n = std::strlen(buffer);
    bool complete = n > 0 && buffer[n - 1] == '\n';
    // Files written on Windows end their lines with CR LF.
    while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r')) buffer[--n] = 0;
    line->assign(buffer, n);
    // The rest of an over-long line is dropped.
    if (!complete) {
        int c;
        while ((c = std::fgetc(f)) != EOF && c != '\n') {
        }
    }
    return true;
}

// A '|' in a key or a translation stands for a line break.
void LineFeeds(std::wstring* text) {
    std::replace(text->begin(), text->end(), L'|', L'\n');
}

}  // namespace

void ZRFapp::LoadLanguages() {
    LoadLanguages(kLanguagesFile);
}

// All tables are reset before the file is opened, so a missing file leaves no languages, a label
// list holding only its null terminator, and language 0.
void ZRFapp::LoadLanguages(const char* path) {
    LanguageCodes.clear();
    LanguageLabels.assign(1, nullptr);
    LanguageNames.clear();
    Translations.clear();
    Language = 0;
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) return;

    std::string codesLine, namesLine;
    ReadLine(f, &codesLine);
    ReadLine(f, &namesLine);
    std::vector<std::string> codes = SplitFields(codesLine);
    // At most 127 languages, so every index fits the int8_t that SetLanguage stores.
    if (codes.size() > kMaxLanguages) codes.resize(kMaxLanguages);
    std::vector<std::string> names = SplitFields(namesLine);
    const size_t count = codes.size();

    // Each language also gets a row keyed by its code, whose every column shows its name and, for
    // all but the first, " - " and the code, e.g. "Deutsch - de", cut to kLanguageRowMax wide
    // characters.
    for (size_t i = 0; i < count; ++i) {
        LanguageCodes.push_back("<" + codes[i] + ">");
        std::wstring name = i < names.size() ? Widen(names[i]) : std::wstring();
        LanguageNames.push_back(name);
        std::wstring text = i == 0 ? name : name + L" - " + Widen(codes[i]);
        if (text.size() > kLanguageRowMax) text.resize(kLanguageRowMax);
        Translations.push_back({codes[i], std::vector<std::wstring>(count, text)});
    }
    // The labels point into the strings of LanguageCodes, so they are taken only after that vector
    // has stopped growing; any later change to LanguageCodes invalidates them.
    LanguageLabels.clear();
    for (const std::string& code : LanguageCodes) LanguageLabels.push_back(code.c_str());
    LanguageLabels.push_back(nullptr);

    std::string line;
    while (ReadLine(f, &line)) {
        if (line.empty()) continue;
        ZRFtranslationRow row;
        // The key is the raw bytes before the first separator; the '#' cut and the line-feed
        // conversion below apply only to the shown text of column 0.
        row.key = line.substr(0, line.find_first_of(",;"));
        std::wstring wide = Widen(line);
        std::vector<std::wstring> fields;
        std::wstring field;
        for (wchar_t c : wide) {
            // Columns beyond the language count are ignored, missing ones become empty, and an
            // empty column falls back to column 0: "Start,,Los" with three languages gives Start,
            // Start, Los.
            if (fields.size() == count) break;
            if (c == L',' || c == L';' || c == L'\n') {
                fields.push_back(field);
                field.clear();
            } else {
                field.push_back(c);
            }
        }
        if (fields.size() < count && !field.empty()) fields.push_back(field);
        fields.resize(count);
        if (count > 0) {
            size_t hash = fields[0].find(L'#');
            if (hash != std::wstring::npos) fields[0].resize(hash);
            LineFeeds(&fields[0]);
            for (size_t i = 1; i < count; ++i) {
                if (fields[i].empty())
                    fields[i] = fields[0];
                else
                    LineFeeds(&fields[i]);
            }
        }
        row.texts = std::move(fields);
        Translations.push_back(std::move(row));
    }
    std::fclose(f);
    // Sorted so that Translate can binary-search; the sort is stable and lower_bound finds the
    // first match, so of duplicate keys the earliest row wins, and a language row beats a data row
    // with the same key.
    std::stable_sort(Translations.begin(), Translations.end(),
                     [](const ZRFtranslationRow& a, const ZRFtranslationRow& b) { return a.key < b.key; });
}

// Clamps to LanguageCount() - 1 and then to 0, but returns the value before the lower clamp: with
// three languages 5 gives 2, while -3 returns -3 and sets language 0.
int ZRFapp::SetLanguage(int index) {
    int limited = std::min(index, LanguageCount() - 1);
    Language = static_cast<int8_t>(std::max(0, limited));
    return limited;
}

// Replaces each <key> with its text in the current language and keeps the text around it, so
// "Speed <Fast>!" becomes "Speed ", the translation and "!"; without CheckLocalization the result
// is always 0.
int ZRFapp::Translate(const char* text, std::wstring* output) const {
    output->clear();
    if (text == nullptr) text = "";
    const std::string_view all(text);
    if (all.find('<') == std::string_view::npos) {
        *output = Widen(all);
        return CheckLocalization ? kCheckNoKey : 0;
    }
    int result = kCheckAllTranslated;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t open = all.find('<', pos);
        if (open == std::string_view::npos) break;
        output->append(Widen(all.substr(pos, open - pos)));
        size_t close = all.find('>', open + 1);
        // An unclosed '<' drops the partly built output and shows the whole text untranslated.
        if (close == std::string_view::npos) {
            *output = Widen(all);
            return CheckLocalization ? kCheckMissing : 0;
        }
        std::string_view key = all.substr(open + 1, close - open - 1);
        auto it =
            std::lower_bound(Translations.begin(), Translations.end(), key,
                             [](const ZRFtranslationRow& row, std::string_view k) { return row.key < k; });
        if (it != Translations.end() && it->key == key && static_cast<size_t>(Language) < it->texts.size()) {
            output->append(it->texts[Language]);
        } else {
            // An unknown key is shown as itself, with its line breaks, and marks the text as
            // missing.
            std::wstring shown = Widen(key);
            LineFeeds(&shown);
            output->append(shown);
            result = kCheckMissing;
        }
        pos = close + 1;
    }
    if (pos < all.size()) output->append(Widen(all.substr(pos)));
    return CheckLocalization ? result : 0;
}

// Removes every angle bracket and keeps the key names: "<Start> now" becomes "Start now".
std::string ZRFapp::StripMarkers(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '<' && c != '>') out.push_back(c);
    return out;
}
