// Error registry: templates registered at start-up, formatted errors, posting to the panel.
//
// The registry is filled during start-up on the main thread and only read afterwards, so
// formatting takes no lock. A formatted text is built in one left-to-right pass into a bounded
// buffer: the texts put in for placeholders (names, custom messages from peers) are copied as
// they are and never expanded again.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/app/zrf_app_internal.h"
#include "frameworklib/app/zrf_machine_hooks.h"
#include "frameworklib/http/zrf_http_resource.h"
#include "frameworklib/system/zrf_sys.h"
#include "frameworklib/ui/zrf_messages.h"

namespace {

// When the registry is full, it grows by this many slots at a time.
constexpr size_t kRegistryGrowth = 20;
// The same value as ZRFerrorEntry.unit uses for "any unit".
constexpr int kAnyUnit = -1;

// Appends into a fixed buffer, cutting what does not fit (the record holds 511 characters).
class Bounded {
  public:
    // The buffer is terminated at once, so an unwritten one is an empty string. size must be at
    // least 1. The len_ + 1 < size_ test keeps room for the terminator: a 512-byte buffer holds
    // 511 characters, and anything more is dropped without notice.
    Bounded(char* buffer, size_t size) : buf_(buffer), size_(size) { buf_[0] = 0; }
    void Add(const char* text) {
        for (; text != nullptr && *text != 0 && len_ + 1 < size_; ++text) buf_[len_++] = *text;
        buf_[len_] = 0;
    }
    void AddChar(char c) {
        if (len_ + 1 < size_) buf_[len_++] = c;
        buf_[len_] = 0;
    }
    // Each piece is formatted into a 512-byte temporary and then copied by Add, which cuts it to
    // the room left. Any '$' in the formatted text is copied as a plain character.
    void AddFormat(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char tmp[ZRFerror::kTextSize];
        va_list args;
        va_start(args, format);
        std::vsnprintf(tmp, sizeof(tmp), format, args);
        va_end(args);
        Add(tmp);
    }

  private:
    char* buf_;
    size_t size_;
    size_t len_ = 0;
};

// Templates with fewer parameters set rank higher: none set gives 14, only p3 gives 12, p2 set
// with p1 zero gives 8, and any p1 gives 0. FormatError uses this only as a fallback when no
// template scores.
int Generality(const ZRFerrorEntry& e) {
    if (e.p1 != 0) return 0;
    if (e.p2 != 0) return 8;
    if (e.p3 != 0) return 12;
    return 14;
}

}  // namespace

ZRFmachineHooks& ZRFmachine() {
    // The hooks are built on the first call. Their members may be empty, so callers test each one
    // before calling it.
    static ZRFmachineHooks hooks;
    return hooks;
}

// A null unit becomes 0 (no unit) and ZRF_ANY_UNIT becomes -1. A driver gets its number and names
// from the unitNames hook, or stays 0 with no names when the hook is absent. The message pointer
// is stored, not its text.
void ZRFapp::AddErrorEntry(ZRFdrv* unit, int axis, int code, int p1, int p2, int p3, const char* message,
                           int flags) {
    ZRFerrorEntry entry;
    if (unit == nullptr) {
        entry.unit = 0;
    } else if (unit == ZRF_ANY_UNIT) {
        entry.unit = kAnyUnit;
    } else {
        // A driver: machine control names it (no names when it is not there).
        if (ZRFmachine().unitNames)
            ZRFmachine().unitNames(unit, axis, &entry.unit, &entry.unitName, &entry.axisName);
    }
    entry.axis = axis;
    entry.code = code;
    entry.p1 = p1;
    entry.p2 = p2;
    entry.p3 = p3;
    entry.message = message != nullptr ? message : "";
    entry.flags = flags;
    for (ZRFerrorEntry& e : Errors) {
        // The same unit, axis, code and p1 to p3 replace the message and flags in place, so
        // registering twice leaves one entry.
        if (e.unit == entry.unit && e.axis == entry.axis && e.code == code && e.p1 == p1 && e.p2 == p2 &&
            e.p3 == p3) {
            e.message = entry.message;
            e.flags = flags;
            return;
        }
    }
    // The capacity grows by 20 slots at a time.
    if (Errors.size() == Errors.capacity()) Errors.reserve(Errors.size() + kRegistryGrowth);
    Errors.push_back(entry);
}

void ZRFapp::RegisterError(int code, const char* message, int flags) {
    // These overloads register with no unit (null) and no axis (-1). The unit and axis forms below
    // differ only in what they pass on.
    AddErrorEntry(nullptr, -1, code, 0, 0, 0, message, flags);
}
void ZRFapp::RegisterError(int code, int p1, const char* message, int flags) {
    AddErrorEntry(nullptr, -1, code, p1, 0, 0, message, flags);
}
void ZRFapp::RegisterError(int code, int p1, int p2, const char* message, int flags) {
    AddErrorEntry(nullptr, -1, code, p1, p2, 0, message, flags);
}
void ZRFapp::RegisterError(int code, int p1, int p2, int p3, const char* message, int flags) {
    AddErrorEntry(nullptr, -1, code, p1, p2, p3, message, flags);
}
void ZRFapp::RegisterUnitError(ZRFdrv* unit, int code, const char* message, int flags) {
    AddErrorEntry(unit, -1, code, 0, 0, 0, message, flags);
}
void ZRFapp::RegisterUnitError(ZRFdrv* unit, int code, int p1, const char* message, int flags) {
    AddErrorEntry(unit, -1, code, p1, 0, 0, message, flags);
}
void ZRFapp::RegisterUnitError(ZRFdrv* unit, int code, int p1, int p2, const char* message, int flags) {
    AddErrorEntry(unit, -1, code, p1, p2, 0, message, flags);
}
void ZRFapp::RegisterUnitError(ZRFdrv* unit, int code, int p1, int p2, int p3, const char* message,
                               int flags) {
    AddErrorEntry(unit, -1, code, p1, p2, p3, message, flags);
}
void ZRFapp::RegisterAxisError(ZRFdrv* unit, int axis, int code, const char* message, int flags) {
    AddErrorEntry(unit, axis, code, 0, 0, 0, message, flags);
}
void ZRFapp::RegisterAxisError(ZRFdrv* unit, int axis, int code, int p1, const char* message, int flags) {
    AddErrorEntry(unit, axis, code, p1, 0, 0, message, flags);
}
void ZRFapp::RegisterAxisError(ZRFdrv* unit, int axis, int code, int p1, int p2, const char* message,
                               int flags) {
    AddErrorEntry(unit, axis, code, p1, p2, 0, message, flags);
}

void ZRFapp::RegisterFrameworkErrors() {
    ZRFdrv* any = ZRF_ANY_UNIT;
    constexpr int kAnyAxis = -2;
    // Codes 900 to 905 match any unit and any axis (-2) with flags 32. The "$m" in each inserts
    // the caller's custom message.
    AddErrorEntry(any, kAnyAxis, 900, 0, 0, 0, "$m", 32);
    AddErrorEntry(any, kAnyAxis, 901, 0, 0, 0, "Shared Object Not Found!|$m", 32);
    AddErrorEntry(any, kAnyAxis, 902, 0, 0, 0, "Shared Object Type Mismatch!|$m", 32);
    AddErrorEntry(any, kAnyAxis, 903, 0, 0, 0, "Shared Object Bad Access!|$m", 32);
    AddErrorEntry(any, kAnyAxis, 904, 0, 0, 0, "$m|Queue Overrun!", 32);
    AddErrorEntry(any, kAnyAxis, 905, 0, 0, 0, "$m|Connection Lost!", 32);
}

// The query is copied, and message and codeText are pointed at the record's own buffers. Negative
// codes, template selection, the code text and template expansion follow in that order. The caller
// owns the returned record and deletes it. In list mode, placeholders without values show
// bracketed labels.
ZRFerror* ZRFapp::FormatError(const ZRFerrorEntry* query, bool listMode) {
    auto* rec = new ZRFerror;
    static_cast<ZRFerrorEntry&>(*rec) = *query;
    rec->message = rec->messageText;
    rec->codeText = rec->codeTextBuffer;
    const char* custom = query->message != nullptr ? query->message : "";
    Bounded msg(rec->messageText, sizeof(rec->messageText));

    // Codes -1 to -3 get fixed texts. Other negative codes get an empty message. All of them take
    // flags 32.
    if (query->code < 0) {
        rec->flags = 32;
        if (query->code == -1) msg.Add("<Username already taken>");
        if (query->code == -2) msg.Add("<Duplicated password>");
        if (query->code == -3) msg.Add("<Password mismatch>");
        return rec;
    }

    // The best-fitting template: unit, axis and parameter matches score; with no match at all
    // the most general template of the code serves.
    const ZRFerrorEntry* best = nullptr;
    int bestScore = 0;
    const ZRFerrorEntry* general = nullptr;
    int bestGenerality = 0;
    for (const ZRFerrorEntry& e : Errors) {
        if (e.code != query->code) continue;
        int score = 0;
        // A query unit of 0 skips the unit test entirely. Otherwise a template for the same unit
        // scores 32, an any-unit template passes with no points, and any other template is
        // skipped. The axis works the same way, with -1 in the query meaning no axis and -2 in a
        // template meaning any axis.
        if (query->unit != 0) {
            if (e.unit == query->unit)
                score += 32;
            else if (e.unit != kAnyUnit)
                continue;
        }
        if (query->axis != -1) {
            if (e.axis == query->axis)
                score += 16;
            else if (e.axis != -2)
                continue;
        }
        // The parameter points nest: p2 counts only after p1 matches, and p3 only after p2.
        // Example: a query with unit 3 and p1 5, p2 7 scores 32 + 8 = 40 against a template with
        // unit 3 and p1 5, p2 0.
        if (e.p1 == query->p1) {
            score += 8;
            if (e.p2 == query->p2) {
                score += 4;
                if (e.p3 == query->p3) score += 2;
            }
        }
        // The strict > keeps the earlier of two equal scores. A template that scores 0 never
        // becomes best.
        if (score > bestScore) {
            bestScore = score;
            best = &e;
        }
        // Among templates that passed the unit and axis tests, the first of the highest generality
        // wins. One with p1 set has generality 0 and never serves here.
        int g = Generality(e);
        if (g > bestGenerality) {
            bestGenerality = g;
            general = &e;
        }
    }
    // tmpl is null when no template of the code passes the filters, or when all score 0 and all
    // have p1 set.
    const ZRFerrorEntry* tmpl = best != nullptr ? best : general;

    const char* unitName = query->unitName;
    const char* axisName = query->axisName;

    // Code text: "#code", ",Uunit", ":axis", then the parameters that matter.
    const bool hex = ((query->flags | (tmpl != nullptr ? tmpl->flags : 0)) & ZRF_ERROR_HEX) != 0;
    Bounded code(rec->codeTextBuffer, sizeof(rec->codeTextBuffer));
    code.AddFormat("#%d", query->code);
    if (query->unit > 0) code.AddFormat(",U%d", query->unit);
    if (query->axis >= 0) code.AddFormat(":%d", query->axis);
    const char* pf = hex ? ",0x%X" : ",%d";
    // Trailing zero parameters are left out but inner ones kept: p1 = 0, p2 = 5, p3 = 0 gives
    // ",0,5". Example: code 12, unit 3, axis 1, p1 4 give "#12,U3:1,4".
    if (query->p1 != 0 || query->p2 != 0 || query->p3 != 0) code.AddFormat(pf, query->p1);
    if (query->p2 != 0 || query->p3 != 0) code.AddFormat(pf, query->p2);
    if (query->p3 != 0) code.AddFormat(pf, query->p3);

    // Without a template, the text is built from the names, the code and the non-zero parameters,
    // with the custom text after '|'. The flags become 0.
    if (tmpl == nullptr) {
        if (axisName != nullptr)
            msg.AddFormat("<%s:%s unit>|", unitName != nullptr ? unitName : "", axisName);
        else if (unitName != nullptr)
            msg.AddFormat("<%s unit>|", unitName);
        msg.AddFormat("Error #%d", query->code);
        for (int p : {query->p1, query->p2, query->p3})
            if (p != 0) msg.AddFormat(",%d", p);
        if (custom[0] != 0) msg.AddFormat("|%s", custom);
        rec->flags = 0;
        return rec;
    }

    const char* text = tmpl->message != nullptr ? tmpl->message : "";
    // The custom text goes at the end only outside list mode and only when the template has no
    // "$m".
    const bool appendCustom = !listMode && std::strstr(text, "$m") == nullptr;
    for (const char* s = text; *s != 0; ++s) {
        if (*s != '$') {
            msg.AddChar(*s);
            continue;
        }
        // The character after '$' selects the placeholder and is consumed with it.
        const char k = s[1];
        if (k == 0) break;  // a '$' at the end is dropped
        ++s;
        switch (k) {
            case '1':
                msg.AddFormat("%d", query->p1);
                break;
            case '2':
                msg.AddFormat("%d", query->p2);
                break;
            case '3':
                msg.AddFormat("%d", query->p3);
                break;
            case 'c':
                msg.AddFormat("%d", query->code);
                break;
            case 'a':
                if (axisName != nullptr)
                    msg.AddFormat("<%s axis>", axisName);
                else if (listMode)
                    msg.Add("[Axis]");
                break;
            case 'u':
                if (unitName != nullptr)
                    msg.AddFormat("<%s unit>", unitName);
                else if (listMode)
                    msg.Add("[Unit]");
                break;
            case 'd':
                if (axisName != nullptr)
                    msg.AddFormat("<%s:%s unit>", unitName != nullptr ? unitName : "", axisName);
                else if (unitName != nullptr)
                    msg.AddFormat("<%s unit>", unitName);
                else if (listMode)
                    msg.Add("[Unit:Axis]");
                break;
            case 'e':
            case 'i':
                // "$e" and "$i" both insert the code text built above.
                msg.Add(rec->codeTextBuffer);
                break;
            case 'm':
                // The custom text is copied as it is. The loop reads only the template, so a '$'
                // in the custom text is never expanded.
                msg.Add(listMode ? "[custom_message]" : custom);
                break;
            default:
                break;  // unknown placeholders are dropped
        }
    }
    if (appendCustom) msg.Add(custom);
    // The template's flags replace the query's.
    rec->flags = tmpl->flags;
    return rec;
}

// The query has no unit (0) and no axis (-1). When SetError refuses the record, it is deleted here
// and 0 is returned.
int ZRFapp::PostError(int code, int p1, int p2, int p3, const char* message) {
    ZRFerrorEntry query;
    query.code = code;
    query.p1 = p1;
    query.p2 = p2;
    query.p3 = p3;
    query.message = message != nullptr ? message : "";
    ZRFerror* rec = FormatError(&query, false);
    if (!SetError(rec)) {
        delete rec;
        return 0;
    }
    // The message owns the record from here; the panel's handler sees it through lParam.
    auto l = static_cast<int64_t>(reinterpret_cast<intptr_t>(rec));
    // The same pointer travels as the int64 lParam and inside the shared_ptr payload. The result
    // is 1 when the post succeeds.
    return ZRFappPost(WM_ZRF_ERROR, ZRF_ERROR_TAG, l, std::shared_ptr<ZRFerror>(rec)) ? 1 : 0;
}

// The record is formatted into a temporary, whose fields and both buffers are copied into out.
// out's pointers are then aimed at out's own buffers, so nothing refers to the deleted temporary.
// The result is always true.
bool ZRFapp::GetError(ZRFerror* out, int code, int p1, int p2, int p3, const char* message) {
    ZRFerrorEntry query;
    query.code = code;
    query.p1 = p1;
    query.p2 = p2;
    query.p3 = p3;
    query.message = message != nullptr ? message : "";
    ZRFerror* rec = FormatError(&query, false);
    static_cast<ZRFerrorEntry&>(*out) = static_cast<const ZRFerrorEntry&>(*rec);
    std::memcpy(out->messageText, rec->messageText, sizeof(out->messageText));
    std::memcpy(out->codeTextBuffer, rec->codeTextBuffer, sizeof(out->codeTextBuffer));
    out->message = out->messageText;
    out->codeText = out->codeTextBuffer;
    delete rec;
    return true;
}

void ZRFapp::dump_errors(ZRFhttpresource* resource) {
    ZRFappLog(0, "dump_errors(%d entries)", static_cast<int>(Errors.size()));
    // A sorted copy: the registry itself is read by other threads while the page runs.
    std::vector<ZRFerrorEntry> sorted = Errors;
    // The sort compares code, unit, p1, p2 and p3 but not the axis. Being stable, it keeps
    // registration order among entries that are otherwise equal.
    std::stable_sort(sorted.begin(), sorted.end(), [](const ZRFerrorEntry& a, const ZRFerrorEntry& b) {
        if (a.code != b.code) return a.code < b.code;
        if (a.unit != b.unit) return a.unit < b.unit;
        if (a.p1 != b.p1) return a.p1 < b.p1;
        if (a.p2 != b.p2) return a.p2 < b.p2;
        return a.p3 < b.p3;
    });
    std::FILE* file = nullptr;
    // Without a resource, the list goes to "errors (<Identification>).txt" in the current
    // directory. If that file cannot be opened, the function returns silently.
    if (resource == nullptr) {
        char name[64];
        std::snprintf(name, sizeof(name), "errors (%s).txt", Identification);
        file = std::fopen(name, "w");
        if (file == nullptr) return;
    }
    for (const ZRFerrorEntry& e : sorted) {
        // List mode shows placeholders as bracketed labels and leaves the custom text off the end.
        ZRFerror* rec = FormatError(&e, true);
        std::wstring wide;
        Translate(rec->messageText, &wide);
        std::string text;
        try {
            text = ZRFsys::WideToUtf8(wide);
        } catch (const std::exception&) {
            // If the conversion throws, the untranslated text is used.
            text = rec->messageText;
        }
        if (resource != nullptr)
            resource->Printf("%-24s %s<br>\n", rec->codeTextBuffer, text.c_str());
        else
            std::fprintf(file, "%-24s %s\n", rec->codeTextBuffer, text.c_str());
        delete rec;
    }
    if (file != nullptr) std::fclose(file);
}
