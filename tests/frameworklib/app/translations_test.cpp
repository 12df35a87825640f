// Translations: "Languages.csv", keys between angle brackets, the localisation check colours.
#include <gtest/gtest.h>

#include "app_fixture.h"

namespace {

// Colours are in 0x00BBGGRR order: 65793 is 0x010101, 255 fills only the red byte, and 25760 is
// 0x0064A0.
constexpr int kAllTranslated = 65793;  // RGB(1, 1, 1)
constexpr int kMissing = 255;          // red
constexpr int kNoKey = 25760;          // RGB(160, 100, 0)

// Each test starts from the same two-language table, written into the fixture's working directory.
class Translations : public apptest::InTempDir {
  protected:
    void SetUp() override {
        InTempDir::SetUp();
        // Windows line ends, a comment after '#', an empty field, a line break, UTF-8 text.
        WriteFile("Languages.csv",
                  "EN,IT\r\n"
                  "English;Italiano\r\n"
                  "Stop,Arresto\r\n"
                  "Yes;\r\n"
                  "Two|Lines,Due|Righe\r\n"
                  "Save#button,Salva\r\n"
                  "Temp,Temperatura \xC2\xB0\x43,extra,fields\r\n");
        app_ = std::make_unique<ZRFapp>();
        // Called without a name, so it reads the Languages.csv written above. The first row gives
        // the language codes and the second their names, and ',' and ';' both separate fields.
        app_->LoadLanguages();
    }
    // Translate writes the translated text into out and returns the check colour, which is handed
    // back only when colour is given.
    std::wstring T(const char* text, int* colour = nullptr) {
        std::wstring out;
        int c = app_->Translate(text, &out);
        if (colour != nullptr) *colour = c;
        return out;
    }
    std::unique_ptr<ZRFapp> app_;
};

TEST_F(Translations, TextsInBothLanguages) {
    ASSERT_EQ(app_->LanguageCount(), 2);
    struct Case {
        const char* text;
        const wchar_t* lang0;
        const wchar_t* lang1;
    } cases[] = {
        {"<Stop> now", L"Stop now", L"Arresto now"},
        {"<Yes>", L"Yes", L"Yes"},  // empty field: the first language
        {"<Two|Lines>", L"Two\nLines", L"Due\nRighe"},
        {"<Save#button>", L"Save", L"Salva"},  // '#' ends the first language's text
        {"<Temp>", L"Temp", L"Temperatura \u00B0C"},
        {"<EN>", L"English", L"English"},  // language rows
        {"<IT>", L"Italiano - IT", L"Italiano - IT"},
        {"<Unknown|Key> x", L"Unknown\nKey x", L"Unknown\nKey x"},
        {"a|b <Stop>", L"a|b Stop", L"a|b Arresto"},  // '|' outside markers stays
        {"<Stop", L"<Stop", L"<Stop"},                // no closing '>': whole text
        {"plain", L"plain", L"plain"},
        {"", L"", L""},
    };
    // Language 0 is current after loading. "<IT>" gives the language's name, " - " and its code.
    for (const Case& c : cases) EXPECT_EQ(T(c.text), c.lang0) << c.text;
    EXPECT_EQ(app_->SetLanguage(1), 1);
    for (const Case& c : cases) EXPECT_EQ(T(c.text), c.lang1) << c.text;
    // An index past the last language is ignored: the current one stays 1, and 1 is returned.
    EXPECT_EQ(app_->SetLanguage(9), 1);
    EXPECT_EQ(app_->CurrentLanguage(), 1);
    // A negative index is returned as given, while the current language falls back to 0.
    EXPECT_EQ(app_->SetLanguage(-4), -4);
    EXPECT_EQ(app_->CurrentLanguage(), 0);
    // One label per language plus a null end marker, each stored as its code in angle brackets.
    ASSERT_EQ(app_->LanguageLabels.size(), 3u);
    EXPECT_STREQ(app_->LanguageLabels[1], "<IT>");
    EXPECT_EQ(app_->LanguageLabels[2], nullptr);
}

TEST_F(Translations, CheckModeColours) {
    int colour = -1;
    T("<Stop>", &colour);
    EXPECT_EQ(colour, 0);  // no colours outside check mode
    app_->CheckLocalization = true;
    struct Case {
        const char* text;
        int colour;
    } cases[] = {{"<Stop> <Yes>", kAllTranslated},
                 {"<Stop> <Nope>", kMissing},
                 {"plain", kNoKey},
                 {"<Stop", kMissing}};
    for (const Case& c : cases) {
        T(c.text, &colour);
        EXPECT_EQ(colour, c.colour) << c.text;
    }
}

TEST_F(Translations, MissingFileShowsKeysWithoutBrackets) {
    // A fresh application, so nothing from SetUp's table remains.
    app_ = std::make_unique<ZRFapp>();
    app_->LoadLanguages("no such file.csv");
    EXPECT_EQ(app_->LanguageCount(), 0);
    EXPECT_EQ(T("<Driver halted!>|<Jog timeout>"), L"Driver halted!|Jog timeout");
    app_->CheckLocalization = true;
    int colour = 0;
    T("<Stop>", &colour);
    // With no table loaded, every key counts as missing.
    EXPECT_EQ(colour, kMissing);
    EXPECT_EQ(ZRFapp::StripMarkers("<Backup file not found>"), "Backup file not found");
}

}  // namespace
