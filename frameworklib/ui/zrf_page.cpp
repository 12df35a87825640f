// ZRFpage: defaults of the virtual operations, the registry, the table builders,
// descriptions, embedded pages and the layout overrides.
#include "frameworklib/ui/zrf_page.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "frameworklib/log/zrf_log.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/system/zrf_sys.h"
#include "frameworklib/ui/zrf_panel.h"
#include "frameworklib/ui/zrf_skin.h"
#include "frameworklib/ui/zrf_widget.h"
#include "frameworklib/ui/zrf_wnd.h"

// Registered pages, dense from slot 0; the first null slot ends the table, and the last slot is
// always left null.
ZRFpage* ZRFpageTable[ZRF_PAGE_TABLE_SIZE] = {};

// Each name matches when flags & mask equals value. Mask 0x38 is the font field and 0x3c0 the
// alignment field; other entries are single bits whose value equals their mask. E.g. 0x118 reads
// as UI_FONT_MEDIUM|UI_CENTER.
const ZRFflagName ZRFoverrideFlagNames[] = {
    {"UI_FONT_DEFAULT", 0x00, 0x38},
    {"UI_FONT_TINY", 0x08, 0x38},
    {"UI_FONT_SMALL", 0x10, 0x38},
    {"UI_FONT_MEDIUM", 0x18, 0x38},
    {"UI_FONT_BIG", 0x20, 0x38},
    {"UI_FONT_HUGE", 0x28, 0x38},
    {"UI_FONT_BOOT", 0x30, 0x38},
    {"UI_FONT_NONE", 0x38, 0x38},
    {"UI_BOTTOMLEFT", 0x000, 0x3c0},
    {"UI_BOTTOMCENTER", 0x040, 0x3c0},
    {"UI_BOTTOMRIGHT", 0x080, 0x3c0},
    {"UI_LEFT", 0x0c0, 0x3c0},
    {"UI_CENTER", 0x100, 0x3c0},
    {"UI_RIGHT", 0x140, 0x3c0},
    {"UI_TOPLEFT", 0x180, 0x3c0},
    {"UI_TOPCENTER", 0x1c0, 0x3c0},
    {"UI_TOPRIGHT", 0x200, 0x3c0},
    {"UI_LEFT_ELLIPSIS", 0x240, 0x3c0},
    {"UI_LEFT_FIT", 0x280, 0x3c0},
    {"UI_ALTERNATE_SKIN", 0x8000, 0x8000},
    {"UI_SMALL", 0x2000, 0x2000},
    {"UI_SHADOW", 0x20000, 0x20000},
    {"UI_FILLED", 0x10000, 0x10000},
    {"UI_BLINK", 0x20000000, 0x20000000},
    {"UI_ICON_LEFT", 0x1000000, 0x1000000},
    {"UI_ICON_RIGHT", 0x2000000, 0x2000000},
    {"UI_LED_ROUND", 0x10000000, 0x10000000},
};
const int ZRFoverrideFlagNameCount =
    static_cast<int>(sizeof ZRFoverrideFlagNames / sizeof ZRFoverrideFlagNames[0]);

namespace {

// Logs a message with exactly one string and one int argument; no-op when no log exists.
void Log(const char* format, const char* a, int b) {
    if (ZRFlog* log = ZRFlog::Instance()) log->Print(0, format, a, b);
}

// malloc'd copy for rows that own their text; null gives an empty string. Returns null if
// allocation fails; callers free it with free().
char* Duplicate(const char* s) {
    const size_t n = std::strlen(s ? s : "");
    char* d = static_cast<char*>(std::malloc(n + 1));
    if (d) std::memcpy(d, s ? s : "", n + 1);
    return d;
}

// printf into an allocated buffer of exactly the size the text needs.
char* Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Measures with a null buffer first, then formats into an exact-size malloc'd buffer; va_copy is
// needed because the first pass consumes the argument list. Returns null if allocation fails.
char* Format(const char* format, ...) {
    va_list a, b;
    va_start(a, format);
    va_copy(b, a);
    const int n = std::vsnprintf(nullptr, 0, format, a);
    va_end(a);
    char* d = static_cast<char*>(std::malloc(static_cast<size_t>(std::max(n, 0)) + 1));
    if (d) std::vsnprintf(d, static_cast<size_t>(std::max(n, 0)) + 1, format, b);
    va_end(b);
    return d;
}

// Blanks, control characters, DEL and '%' itself are escaped, so a name is always one
// whitespace-free token.
bool NeedsEscape(unsigned char c) {
    return c <= 0x20 || c == '%' || c == 0x7f;
}

// Turns a widget name into a layout-file token; e.g. "a b" becomes "a%20b".
std::string EscapeName(const char* name) {
    // An empty name still needs a token to keep the record's fields in place.
    if (!*name) return "%00";
    std::string out;
    for (const char* p = name; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (NeedsEscape(c)) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string UnescapeName(const std::string& token) {
    std::string out;
    for (size_t i = 0; i < token.size(); ++i) {
        // Decodes only a '%' followed by two hex digits; any other '%' is kept as-is.
        if (token[i] == '%' && i + 2 < token.size() + 0 && HexDigit(token[i + 1]) >= 0 &&
            HexDigit(token[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexDigit(token[i + 1]) * 16 + HexDigit(token[i + 2])));
            i += 2;
        } else {
            out.push_back(token[i]);
        }
    }
    return out;
}

// Whole decimal integer in the int16 range.
bool ParseInt16(const std::string& t, int16_t* out) {
    // Seven characters allow a sign and leading zeros around the longest int16 value; empty or
    // longer tokens fail before parsing.
    if (t.empty() || t.size() > 7) return false;
    char* end = nullptr;
    const long v = std::strtol(t.c_str(), &end, 10);
    // The whole token must be digits, and values outside the int16 range are rejected rather than
    // clamped.
    if (*end != 0 || v < INT16_MIN || v > INT16_MAX) return false;
    *out = static_cast<int16_t>(v);
    return true;
}

}  // namespace

// ---- override file text ----

std::string ZRFflagNames(uint32_t flags) {
    // Writes flag names joined by '|'; only the first matching name of the font field and of the
    // alignment field is written.
    std::string out;
    auto add = [&](const char* n) {
        if (!out.empty()) out.push_back('|');
        out += n;
    };
    bool font = false, align = false;
    for (int i = 0; i < ZRFoverrideFlagNameCount; ++i) {
        const ZRFflagName& f = ZRFoverrideFlagNames[i];
        if ((flags & f.mask) != f.value) continue;
        // Every font code has a name, so a font name always comes first and out is never empty.
        if (f.mask == 0x38) {
            if (font) continue;
            font = true;
        } else if (f.mask == 0x3c0) {
            if (align) continue;
            align = true;
        }
        add(f.name);
    }
    // Alignment codes without a name are drawn bottom-left, and are written so.
    if (!align) {
        // Inserts UI_BOTTOMLEFT after the first name; e.g. alignment code 0x2c0 with default font
        // gives "UI_FONT_DEFAULT|UI_BOTTOMLEFT".
        std::string rest = out;
        const size_t bar = rest.find('|');
        out = rest.substr(0, bar) + "|UI_BOTTOMLEFT" + (bar == std::string::npos ? "" : rest.substr(bar));
    }
    return out;
}

std::string ZRFformatOverrides(const std::vector<ZRFlayoutOverride>& overrides) {
    // File layout: the record count on its own line, then one line per override: "name x y width
    // height flags".
    std::string out = std::to_string(overrides.size()) + "\n";
    for (const ZRFlayoutOverride& o : overrides) {
        char buf[64];
        std::snprintf(buf, sizeof buf, " %d %d %d %d ", o.x, o.y, o.width, o.height);
        out += EscapeName(o.name) + buf + ZRFflagNames(static_cast<uint32_t>(o.flags)) + "\n";
    }
    return out;
}

bool ZRFparseOverrides(const std::string& text, std::vector<ZRFlayoutOverride>* overrides) {
    std::istringstream in(text);
    std::string token;
    // Reads the next whitespace-separated token; fails at end of input or when the token exceeds
    // limit characters, which rejects the whole file.
    auto next = [&](size_t limit) -> bool {
        token.clear();
        if (!(in >> std::ws)) return false;
        int c;
        while ((c = in.peek()) != EOF && !std::isspace(c)) {
            if (token.size() >= limit) return false;  // a longer token is not a valid file
            token.push_back(static_cast<char>(in.get()));
        }
        return !token.empty();
    };
    // A count token of at most 6 characters, then 0..ZRF_OVERRIDE_MAX_RECORDS records; nothing is
    // stored unless every record parses.
    if (!next(6)) return false;
    char* end = nullptr;
    const long count = std::strtol(token.c_str(), &end, 10);
    if (*end != 0 || count < 0 || count > ZRF_OVERRIDE_MAX_RECORDS) return false;
    std::vector<ZRFlayoutOverride> read;
    read.reserve(static_cast<size_t>(count));
    for (long r = 0; r < count; ++r) {
        ZRFlayoutOverride o;
        // An escaped name takes up to three characters per byte.
        if (!next(3 * ZRF_OVERRIDE_NAME_MAX)) return false;
        const std::string name = UnescapeName(token);
        if (name.size() > ZRF_OVERRIDE_NAME_MAX) return false;
        // Only the name bytes are copied, without a terminator.
        std::memcpy(o.name, name.data(), name.size());
        int16_t* fields[4] = {&o.x, &o.y, &o.width, &o.height};
        for (int16_t* f : fields)
            if (!next(7) || !ParseInt16(token, f)) return false;
        // Flag names are split at '|'; unknown names and empty pieces are skipped silently.
        if (!next(ZRF_OVERRIDE_FLAGS_MAX)) return false;
        size_t start = 0;
        // The <= also handles the piece after a trailing '|', which is empty.
        while (start <= token.size()) {
            size_t bar = token.find('|', start);
            if (bar == std::string::npos) bar = token.size();
            const std::string n = token.substr(start, bar - start);
            for (int i = 0; i < ZRFoverrideFlagNameCount; ++i)
                if (n == ZRFoverrideFlagNames[i].name)
                    o.flags |= static_cast<int32_t>(ZRFoverrideFlagNames[i].value);
            start = bar + 1;
        }
        read.push_back(o);
    }
    *overrides = std::move(read);
    return true;
}

// ---- page ----

ZRFpage::ZRFpage() = default;

ZRFpage::~ZRFpage() {
    // Frees the rows this page owns before it leaves the registry.
    FreeWidgets();
    // Moves the table's last entry into the freed slot; e.g. [A, B, C, null] without A becomes [C,
    // B, null], so the order of pages can change.
    for (ZRFpage*& p : ZRFpageTable)
        if (p == this) {
            // Keep the table dense: the first empty slot ends it.
            ZRFpage** last = &p;
            while (last + 1 < ZRFpageTable + ZRF_PAGE_TABLE_SIZE && last[1]) ++last;
            p = *last;
            *last = nullptr;
            break;
        }
}

// Adds the page to the first free slot (or keeps its existing slot), then resets its per-window
// state and overrides; returns false when the table is full.
bool ZRFpage::Register(ZRFpage* page, const char* pageName) {
    if (!page) return false;
    // Parameters name the page of their extra keys; the registry resolves the names.
    ZRFparm::PageLookupHook = &ZRFpage::Find;
    // The last slot stays empty: it ends the table.
    for (int i = 0; i < ZRF_PAGE_TABLE_SIZE - 1; ++i) {
        // A page already in the table is not added twice.
        if (ZRFpageTable[i] == page) break;
        if (ZRFpageTable[i]) continue;
        ZRFpageTable[i] = page;
        break;
    }
    bool registered = false;
    for (ZRFpage* p : ZRFpageTable) registered = registered || p == page;
    // The name may be the page's own (Register(page, page->name)): copied through a buffer.
    char copy[sizeof page->name];
    // Names longer than the page's name field are cut to fit with a terminator.
    std::snprintf(copy, sizeof copy, "%s", pageName ? pageName : "");
    std::memcpy(page->name, copy, sizeof copy);
    page->extentX = page->extentY = 0;
    page->window = nullptr;
    page->keyboard = nullptr;
    page->describing = nullptr;
    page->overrideCount = 0;
    page->overrides.clear();
    // An unregistered page still gets its name and reset fields.
    if (!registered)
        Log("Page table full: %s not registered (%d pages)", page->name, ZRF_PAGE_TABLE_SIZE - 1);
    return registered;
}

// Linear search by exact name; stops at the first empty slot, so pages beyond a gap are not found.
ZRFpage* ZRFpage::Find(const char* pageName) {
    if (!pageName) return nullptr;
    for (ZRFpage* p : ZRFpageTable) {
        if (!p) break;
        if (std::strcmp(p->name, pageName) == 0) return p;
    }
    return nullptr;
}

void ZRFpage::BuildWidgets() {
    // Builds only once, and only for pages with a static description; the table gets one extra
    // zeroed row as its terminator.
    if (rows || !staticDescription) return;
    const int n = CountFlat(staticDescription);
    table_.assign(static_cast<size_t>(n) + 1, ZRFwidgetDef{});
    Flatten(staticDescription, table_.data(), 0, 0);
    rows = table_.data();
}

void ZRFpage::DrawBackground(ZRFwnd* wnd) {
    if (!wnd) return;
    // The default clears any background image and restores the whole window.
    wnd->SetBackground(nullptr);
    wnd->RestoreBackground(0, 0, 0, 0);
}

void ZRFpage::Shown() {}
void ZRFpage::Hidden() {}
void ZRFpage::Update(bool) {}
// The default hands every command to DefaultCommand, which reports it unhandled.
bool ZRFpage::Command(int id, bool async) {
    return DefaultCommand(id, async);
}
bool ZRFpage::DefaultCommand(int, bool) {
    return false;
}
void ZRFpage::Describe(ZRFpage*, bool) {}

// ---- tables ----

void ZRFpage::Grow(int needed) {
    // Re-allocation also happens when rows points at another table or nothing is allocated yet;
    // the table keeps capacity + 1 rows so a terminator always fits.
    if (needed <= capacity && rows == table_.data() && !table_.empty()) return;
    while (capacity < needed) capacity += ZRF_TABLE_GROWTH;
    table_.resize(static_cast<size_t>(capacity) + 1);
    rows = table_.data();
}

// Appends n rows spaced by stepX/stepY with ids id, id+1, ...; copies chooses whether rows own
// their texts, and a zeroed terminator row follows the last.
int ZRFpage::AddRows(bool copies, int n, double stepX, double stepY, double x0, double y0, double w, double h,
                     const char* icon, uint32_t flags, int id, const char* rowName,
                     const std::vector<const char*>& texts) {
    ZRFpage* target = this;
    // At most ZRF_ADD_WIDGETS_MAX rows per call; a negative n adds none.
    n = std::clamp(n, 0, ZRF_ADD_WIDGETS_MAX);
    const char* base = rowName ? rowName : "";
    for (int i = 0; i < n; ++i) {
        if (count >= capacity || rows != table_.data()) Grow(count + 1);
        ZRFwidgetDef& r = table_[static_cast<size_t>(count)];
        r = ZRFwidgetDef{};
        r.repeat = 1;
        r.x = x0 + i * stepX;
        r.y = y0 + i * stepY;
        r.width = w;
        r.height = h;
        r.icon = icon;
        r.flags = flags;
        r.id = static_cast<int16_t>(id + i);
        r.tag = 0;
        // While another page describes itself into this one (EmbedPage), its rows are marked as
        // owned by that page.
        r.owner = describing ? describing : target;
        // Row i takes text i, or the first text when text i is missing; e.g. texts {"A", "B"} for
        // 3 rows give A, B, A.
        const char* text = (i < static_cast<int>(texts.size()) && texts[static_cast<size_t>(i)])
                               ? texts[static_cast<size_t>(i)]
                           : texts.empty() ? nullptr
                                           : texts[0];
        if (copies) {
            if (i == 0) {
                // The first copy borrows the caller's name pointer without owning it; later copies
                // own "name+1", "name+2", ...
                r.name = const_cast<char*>(base);
            } else {
                r.name = Format("%s+%d", base, i);
                r.ownership |= ZRF_ROW_OWNS_NAME;
            }
            r.text = Duplicate(text ? text : "");
            r.ownership |= ZRF_ROW_OWNS_TEXT;
        } else {
            // Sized by the text itself, so long ids and indexes cannot overflow it.
            r.name = i == 0 ? Format("%s (%d)", base, static_cast<int16_t>(id))
                            : Format("%s+%d (%d)", base, i, static_cast<int16_t>(id + i));
            r.ownership |= ZRF_ROW_OWNS_NAME;
            r.text = const_cast<char*>(text ? text : "");
        }
        // Extents track the right and bottom edges reached by any row.
        extentX = std::max(extentX, r.x + r.width);
        extentY = std::max(extentY, r.y + r.height);
        ++count;
        // Keeps the table terminated after each row; capacity + 1 rows leave room for it.
        table_[static_cast<size_t>(count)] = ZRFwidgetDef{};
    }
    return count;
}

// Texts beyond the first are read only when n >= 2; that list must end with a null pointer and is
// read up to ZRF_ADD_WIDGETS_TEXTS entries.
static std::vector<const char*> CollectTexts(int n, const char* first, va_list args) {
    std::vector<const char*> texts{first};
    if (n >= 2)
        for (int k = 0; k < ZRF_ADD_WIDGETS_TEXTS; ++k) {
            const char* t = va_arg(args, const char*);
            if (!t) break;
            texts.push_back(t);
        }
    return texts;
}

// Rows borrow the caller's texts, which must outlive the table; each row owns a generated name
// that shows its id.
int ZRFpage::AddWidgets(int n, double stepX, double stepY, double x0, double y0, double w, double h,
                        const char* icon, uint32_t flags, int id, const char* rowName, const char* text,
                        ...) {
    va_list args;
    va_start(args, text);
    const std::vector<const char*> texts = CollectTexts(n, text, args);
    va_end(args);
    return AddRows(false, n, stepX, stepY, x0, y0, w, h, icon, flags, id, rowName, texts);
}

// Each row owns a copy of its text, so the caller's strings may be temporary.
int ZRFpage::AddWidgetCopies(int n, double stepX, double stepY, double x0, double y0, double w, double h,
                             const char* icon, uint32_t flags, int id, const char* rowName, const char* text,
                             ...) {
    va_list args;
    va_start(args, text);
    const std::vector<const char*> texts = CollectTexts(n, text, args);
    va_end(args);
    return AddRows(true, n, stepX, stepY, x0, y0, w, h, icon, flags, id, rowName, texts);
}

// Writes the terminator only while rows points into this page's own table.
void ZRFpage::EndTable() {
    if (rows && rows == table_.data() && static_cast<size_t>(count) < table_.size())
        table_[static_cast<size_t>(count)] = ZRFwidgetDef{};
}

// Frees only names and texts marked as owned; borrowed pointers are left to their owners.
void ZRFpage::FreeWidgets() {
    for (ZRFwidgetDef& r : table_) {
        if (r.ownership & ZRF_ROW_OWNS_NAME) std::free(r.name);
        if (r.ownership & ZRF_ROW_OWNS_TEXT) std::free(r.text);
        r = ZRFwidgetDef{};
    }
    table_.clear();
    rows = nullptr;
    count = 0;
    capacity = 0;
    extentX = extentY = 0;
}

// Counts the flat rows of a null-text-terminated description: groups count their nested rows, and
// other rows count their repeat.
int ZRFpage::CountFlat(const ZRFwidgetDef* d) {
    int n = 0;
    for (; d && d->text; ++d) {
        // A group row's text field holds a pointer to its nested description, not a string.
        if (d->flags == ZRF_ROW_GROUP)
            n += CountFlat(reinterpret_cast<const ZRFwidgetDef*>(d->text));
        else
            n += d->repeat;
    }
    return n;
}

int ZRFpage::Flatten(const ZRFwidgetDef* d, ZRFwidgetDef* out, double ox, double oy) {
    int n = 0;
    for (; d && d->text; ++d) {
        if (d->flags == ZRF_ROW_GROUP) {
            // The id of the last group seen becomes the page's highlight id.
            highlightId = d->id;
            // Nested rows are offset by the group's own x and y.
            n += Flatten(reinterpret_cast<const ZRFwidgetDef*>(d->text), out + n, d->x, d->y);
        } else if (d->repeat == 1) {
            ZRFwidgetDef r = *d;
            r.x += ox;
            r.y += oy;
            r.ownership = 0;  // the description keeps its texts
            out[n++] = r;
        } else if (d->repeat > 1) {
            // A '|' in the text means one item per repeat, in order; without one every repeat gets
            // the whole text.
            const char* bar = std::strchr(d->text, '|');
            for (int i = 0; i < d->repeat; ++i) {
                ZRFwidgetDef r{};
                r.flags = d->flags;
                r.icon = d->icon;
                r.id = static_cast<int16_t>(d->id + i);
                r.x = d->x + i * d->stepX + ox;
                r.y = d->y + i * d->stepY + oy;
                r.width = d->width;
                r.height = d->height;
                const char* nm = d->name ? d->name : "";
                // Repeats are named like AddWidgetCopies rows ("name", "name+1", ...), but all
                // names here are owned copies.
                r.name = i == 0 ? Duplicate(nm) : Format("%s+%d", nm, i);
                if (bar) {
                    // The i-th item of "a|b|c" (empty when there are fewer items).
                    const char* p = d->text;
                    // E.g. "a|b|c" repeated 4 times gives a, b, c and then an empty text.
                    for (int k = 0; k < i && p; ++k) {
                        p = std::strchr(p, '|');
                        if (p) ++p;
                    }
                    const char* e = p ? std::strchr(p, '|') : nullptr;
                    const std::string item =
                        p ? std::string(p, e ? static_cast<size_t>(e - p) : std::strlen(p)) : "";
                    r.text = Duplicate(item.c_str());
                } else {
                    r.text = Duplicate(d->text);
                }
                r.ownership = ZRF_ROW_OWNS_NAME | ZRF_ROW_OWNS_TEXT;
                // Repeat 0 marks an expanded row; rows with repeat 0 in a description are neither
                // counted nor copied.
                r.repeat = 0;
                r.owner = nullptr;
                out[n++] = r;
            }
        }
    }
    return n;
}

// Replaces everything after the static description's rows with the flattened description and
// returns how many rows it added.
int ZRFpage::AddDescription(const ZRFwidgetDef* description) {
    const int base = CountFlat(staticDescription);
    const int n = CountFlat(description);
    // Rows past the static description's are replaced; free what they own first.
    for (size_t i = static_cast<size_t>(base); i < table_.size(); ++i) {
        ZRFwidgetDef& r = table_[i];
        if (r.ownership & ZRF_ROW_OWNS_NAME) std::free(r.name);
        if (r.ownership & ZRF_ROW_OWNS_TEXT) std::free(r.text);
        r = ZRFwidgetDef{};
    }
    // One extra row is kept as the terminator.
    table_.resize(static_cast<size_t>(base + n) + 1);
    for (size_t i = static_cast<size_t>(base); i < table_.size(); ++i) table_[i] = ZRFwidgetDef{};
    Flatten(description, table_.data() + base, 0, 0);
    rows = table_.data();
    return n;
}

// Lets the named page describe its widgets into this page's table, with the rows marked as owned
// by that page; returns it, or null when unknown or while the window is building pages.
ZRFpage* ZRFpage::EmbedPage(const char* pageName, int highlight) {
    if (window && window->buildingPages) return nullptr;
    ZRFpage* found = Find(pageName);
    if (!found) return nullptr;
    describing = found;
    found->Describe(this, false);
    highlightId = highlight;
    describing = nullptr;
    // The embedded page is tracked as shown only while the window has room for it; it is returned
    // either way.
    if (window && window->shownCount < ZRF_SHOWN_PAGES) {
        window->shownPages[static_cast<size_t>(window->shownCount)] = found;
        ++window->shownCount;
        found->window = window;
    }
    return found;
}

// Without a window the same static empty widget is always returned, so callers never get null.
ZRFwidget* ZRFpage::FindWidget(int id) {
    if (window) return window->FindWidget(id);
    static ZRFwidget empty;
    return &empty;
}

// The first row with this id takes the caller's name pointer without owning it; an owned name is
// freed first.
bool ZRFpage::SetRowName(int id, char* rowName) {
    for (ZRFwidgetDef* r = rows; r && r->text; ++r)
        if (r->id == id) {
            if (r->ownership & ZRF_ROW_OWNS_NAME) std::free(r->name);
            r->ownership &= static_cast<uint8_t>(~ZRF_ROW_OWNS_NAME);
            r->name = rowName;
            return true;
        }
    return false;
}

// Renames up to five rows by id; each id is matched at most once. True only once all five ids have
// been found.
bool ZRFpage::SetRowNames(int id1, char* name1, int id2, char* name2, int id3, char* name3, int id4,
                          char* name4, int id5, char* name5) {
    const int ids[5] = {id1, id2, id3, id4, id5};
    char* names[5] = {name1, name2, name3, name4, name5};
    bool found[5] = {};
    for (ZRFwidgetDef* r = rows; r && r->text; ++r) {
        for (int k = 0; k < 5; ++k)
            if (!found[k] && r->id == ids[k]) {
                if (r->ownership & ZRF_ROW_OWNS_NAME) std::free(r->name);
                r->ownership &= static_cast<uint8_t>(~ZRF_ROW_OWNS_NAME);
                r->name = names[k];
                found[k] = true;
            }
        if (found[0] && found[1] && found[2] && found[3] && found[4]) return true;
    }
    return false;
}

// ---- overrides ----

std::string ZRFpage::LayoutPath() const {
    // The panel's skin folder is preferred; without a panel the global skin's is used.
    const std::string skin = thePanel ? thePanel->skinFolder : ZRFgetSkin().skinFolder;
    // E.g. a page named "Main" reads "<skin>/Layout/Main.pld".
    return skin + "/Layout/" + name + ".pld";
}

void ZRFpage::LoadLayout() {
    std::ifstream in(LayoutPath(), std::ios::binary);
    // A missing file leaves the current overrides unchanged, as does a damaged one below.
    if (!in) return;
    std::ostringstream text;
    text << in.rdbuf();
    std::vector<ZRFlayoutOverride> read;
    if (!ZRFparseOverrides(text.str(), &read)) {
        Log("Layout file of page %s is damaged; ignored (%d)", name, 0);
        return;
    }
    overrides = std::move(read);
    overrideCount = static_cast<int32_t>(overrides.size());
}

int ZRFpage::SaveLayout() {
    const std::string path = LayoutPath();
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // Written to a temporary file and then renamed, so a failed write never replaces the existing
    // layout.
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return 0;
        out << ZRFformatOverrides(overrides);
        out.close();
        if (!out) {
            std::filesystem::remove(tmp, ec);
            return 0;
        }
    }
    // Returns 0 and removes the temporary file when the rename fails.
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::filesystem::remove(tmp, ec);
        return 0;
    }
    ZRFsys::WriteFilterCommit(path.c_str());
    return 1;
}

// Updates this id's override in place or appends one; coordinates are narrowed to int16, and the
// name is taken from the panel's slot when the id is in range.
void ZRFpage::SetOverride(int id, int x, int y, int w, int h, uint32_t flags) {
    ZRFlayoutOverride* o = nullptr;
    for (ZRFlayoutOverride& e : overrides)
        if (e.id == id) {
            o = &e;
            break;
        }
    if (!o) {
        overrides.emplace_back();
        o = &overrides.back();
    }
    o->id = id;
    o->x = static_cast<int16_t>(x);
    o->y = static_cast<int16_t>(y);
    o->width = static_cast<int16_t>(w);
    o->height = static_cast<int16_t>(h);
    o->flags = static_cast<int32_t>(flags);
    o->name[0] = 0;
    if (thePanel && id > 0 && id < ZRF_WIDGET_SLOTS)
        std::snprintf(o->name, sizeof o->name, "%s", thePanel->slots[id].name);
    overrideCount = static_cast<int32_t>(overrides.size());
    // The editor is told with true after a set and false after a removal.
    if (ZRFwidget::Editor.overrideChanged) ZRFwidget::Editor.overrideChanged(true);
}

// Removes only the first override with this id; unknown ids do nothing and notify no one.
void ZRFpage::RemoveOverride(int id) {
    for (auto it = overrides.begin(); it != overrides.end(); ++it)
        if (it->id == id) {
            overrides.erase(it);
            overrideCount = static_cast<int32_t>(overrides.size());
            if (ZRFwidget::Editor.overrideChanged) ZRFwidget::Editor.overrideChanged(false);
            return;
        }
}

void ZRFpage::ApplyOverrides(ZRFwidgetDef* table) {
    if (!table) return;
    for (ZRFlayoutOverride& o : overrides) {
        ZRFwidgetDef* hit = nullptr;
        // The scan ends at the terminator or at the first row with id 0, so rows after an id-0 row
        // are never reached.
        for (ZRFwidgetDef* r = table; r->text && r->id != 0; ++r) {
            // Overrides with id 0 (e.g. read from a file) match by row name and then keep the
            // matched row's id.
            if (o.id ? r->id == o.id : (r->name && std::strcmp(r->name, o.name) == 0)) {
                hit = r;
                break;
            }
        }
        if (!hit) continue;
        if (!o.id) o.id = hit->id;
        hit->x = o.x;
        hit->y = o.y;
        hit->width = o.width;
        hit->height = o.height;
        // Bits in ZRF_OVERRIDE_KEEP stay as the row had them; all other bits come from the
        // override.
        hit->flags = (static_cast<uint32_t>(o.flags) & ~ZRF_OVERRIDE_KEEP) | (hit->flags & ZRF_OVERRIDE_KEEP);
    }
}
