// ZRFparm text forms (display and file) and JSON forms.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/parameters/zrf_parm_registry.h"

namespace {

// Characters that a numeric-input parameter accepts. IsRejectedChar and the string branch of
// SetText both test against this list.
constexpr const char* kNumericChars = "0123456789+-.";
constexpr int kKeyedFormatMax = 31;  // first word of the display format used by ToJsonKeyed
// SetText indexes this by month - 1, and only after it has checked that the month is between 1 and
// 12.
constexpr int kMonthDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};  // 29: any February

// The result of Classify. None means the format has no conversion. Double means one floating
// conversion. Text means one %s. Invalid covers everything else, including a second conversion.
enum class Conversion { None, Double, Text, Invalid };

// One printf conversion at most, with literal text around it. Formats come from program
// settings and from peers (shared variables), so nothing else reaches snprintf.
Conversion Classify(const char* f) {
    // Walks the format once, skipping the flags, width, precision and one 'l' after each '%'. For
    // example, "%-8.2lf mm" gives Double and "%ls" gives Invalid. "%d" is also Invalid, because
    // integer conversions are not listed.
    Conversion found = Conversion::None;
    for (const char* p = f; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        // "%%" is a literal percent sign. The loop's ++p then steps past the second '%'.
        if (*p == '%') continue;
        // A second conversion makes the whole format Invalid, even when it is of the same kind as
        // the first.
        if (found != Conversion::None) return Conversion::Invalid;
        while (*p && std::strchr("-+ #0", *p)) ++p;
        while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
        if (*p == '.') {
            ++p;
            while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
        }
        // Only a single 'l' length modifier is skipped, so "%Lf" or "%hd" reach the final else and
        // give Invalid.
        if (*p == 'l') ++p;
        // The *p test is needed because strchr would match the terminating '\0'. Without it, a
        // format that ends after its flags or width would count as a conversion.
        if (*p && std::strchr("fFeEgGaA", *p))
            found = Conversion::Double;
        else if (*p == 's' && p[-1] != 'l')
            found = Conversion::Text;
        else
            return Conversion::Invalid;
    }
    return found;
}

bool IsUnsigned(ZRFparmType t) {
    return t == ZRF_PARM_UINT8 || t == ZRF_PARM_UINT16 || t == ZRF_PARM_UINT32;
}
bool IsInteger(ZRFparmType t) {
    // Every enumerator not above ZRF_PARM_UINT32 counts as an integer type, so the order of
    // ZRFparmType decides the result.
    return t <= ZRF_PARM_UINT32;
}

// Reads at most the first two characters as a decimal number. "1x" gives 1, "-1" gives -1, and
// "ab" gives 0. Callers pass Pad6 results, so two characters are always present.
int TwoDigits(const char* s) {
    int v = 0;
    if (std::sscanf(std::string(s, 2).c_str(), "%2d", &v) != 1) return 0;
    return v;
}

// Keeps at most the first six characters and pads on the right with '0'. "0930" becomes "093000",
// which TwoDigits then reads as 09, 30 and 00.
std::string Pad6(const char* text) {
    std::string s(text, strnlen(text, 6));
    s.resize(6, '0');
    return s;
}

std::string JsonEscape(const char* s) {
    std::string out;
    for (const char* p = s; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// labels is an array ending in nullptr. Walking it, instead of indexing directly, turns an index
// past the end into an empty string.
std::string Label(const char* const* labels, int64_t index) {
    if (labels == nullptr || index < 0) return {};
    for (int64_t i = 0; labels[i]; ++i)
        if (i == index) return labels[i];
    return {};
}

// Uses the same walk as Label to tell whether index names an existing label.
bool ValidLabelIndex(const char* const* labels, int64_t index) {
    if (labels == nullptr || index < 0) return false;
    for (int64_t i = 0; labels[i]; ++i)
        if (i == index) return true;
    return false;
}

}  // namespace

bool ZRFparmFormatAcceptable(ZRFparmType type, const char* format) {
    if (format == nullptr || format[0] == '\0') return true;
    // "%N", "%D" and "%T" are whole-format forms that are allowed only for types after
    // ZRF_PARM_DOUBLE.
    if (!std::strcmp(format, "%N") || !std::strcmp(format, "%D") || !std::strcmp(format, "%T"))
        return type > ZRF_PARM_DOUBLE;
    const Conversion c = Classify(format);
    if (c == Conversion::Invalid) return false;
    // Text types may not use a floating conversion, and numeric types may not use %s. A format
    // with no conversion passes for both.
    if (type > ZRF_PARM_DOUBLE) return c != Conversion::Double;
    return c != Conversion::Text;
}

// The display form follows format_ and labels_. The file form ignores both and is what SetText
// reads back.
void ZRFparm::FormatText(bool display, char* out, size_t size) {
    out[0] = '\0';
    switch (type_) {
        case ZRF_PARM_STRING:
            // The file form is the text itself, so a decorated display format cannot change what
            // is stored and read back.
            if (display && !format_.empty() && Classify(format_.c_str()) == Conversion::Text)
                std::snprintf(out, size, format_.c_str(), text_);
            else
                std::snprintf(out, size, "%s", text_);
            return;
        // IP text is printed as stored, in both forms.
        case ZRF_PARM_IP:
            std::snprintf(out, size, "%s", text_);
            return;
        case ZRF_PARM_TIME:
        case ZRF_PARM_DATE: {
            if (!display) {
                std::snprintf(out, size, "%s", text_);
                return;
            }
            // In display form, "0930" is padded to "093000" and shown as "09:30:00" for a time or
            // "09/30/00" for a date.
            const std::string d = Pad6(text_);
            const char* f = type_ == ZRF_PARM_TIME ? "%02d:%02d:%02d" : "%02d/%02d/%02d";
            std::snprintf(out, size, f, TwoDigits(d.c_str()), TwoDigits(d.c_str() + 2),
                          TwoDigits(d.c_str() + 4));
            return;
        }
        default:
            break;
    }
    // Numeric types call ReadVariable before reading value_, just as JsonMembers does.
    ReadVariable();
    const double shown = value_ + offset_;
    if (display) {
        // A label is chosen by value_ without offset_, and an index with no label shows as empty.
        // A sign_ of -1 or +1, which SetText sets for a bare "-" or "+", shows as "-0" or "+0".
        // With no labels, no sign and no usable format, the display text stays empty.
        if (labels_ != nullptr) {
            std::snprintf(out, size, "%s", Label(labels_, ZRFparmToInt(value_)).c_str());
        } else if (sign_ == -1) {
            std::snprintf(out, size, "-0");
        } else if (sign_ == 1) {
            std::snprintf(out, size, "+0");
        } else if (!format_.empty() && Classify(format_.c_str()) != Conversion::Text &&
                   Classify(format_.c_str()) != Conversion::Invalid) {
            std::snprintf(out, size, format_.c_str(), shown);
        }
        return;
    }
    // The file form is value_ + offset_: %u for unsigned types, %lld for other integers, %lf
    // otherwise. With value_ 10 and offset_ 5 the file holds "15", and SetText subtracts the
    // offset again to store 10.
    if (IsUnsigned(type_))
        std::snprintf(out, size, "%u", static_cast<uint32_t>(ZRFparmToInt(shown)));
    else if (IsInteger(type_))
        std::snprintf(out, size, "%lld", static_cast<long long>(ZRFparmToInt(shown)));
    else
        std::snprintf(out, size, "%lf", shown);
}

// The text lives in the member buffer display_, so the returned pointer is overwritten by the next
// GetText on the same parameter.
const char* ZRFparm::GetText(bool display) {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    FormatText(display, display_, sizeof display_);
    return display_;
}

// Longer results are cut to 63 characters by the 64-byte buffer.
std::string ZRFparm::Text(bool display) {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    char buffer[64];
    FormatText(display, buffer, sizeof buffer);
    return buffer;
}

bool ZRFparm::IsRejectedChar(int c) const {
    // With numericInput_, anything outside kNumericChars is rejected, including 0. The rejected_
    // list applies only when hasRejected_ is set, and it skips 0 because strchr would match the
    // terminator.
    if (numericInput_ && (c == 0 || std::strchr(kNumericChars, c) == nullptr)) return true;
    return hasRejected_ && c != 0 && std::strchr(rejected_.c_str(), c) != nullptr;
}

bool ZRFparm::SetText(const char* textIn, bool notify, bool strict) {
    ZRFparmRegistry& r = ZRFparmRegistry::Get();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    std::string t = textIn ? textIn : "";
    // When the format starts with '-' (the negated display of JsonMembers), a typed "-5" is stored
    // as "+5", which reads as 5. That is the value JsonMembers shows as "-5".
    if (!format_.empty() && format_[0] == '-' && !t.empty() && t[0] == '-') t[0] = '+';

    // A refused text leaves the parameter as it was: its last good value is what the saver
    // writes and what the display shows.
    const double keptValue = value_;
    const int8_t keptSign = sign_;
    char keptText[sizeof text_];
    std::memcpy(keptText, text_, sizeof text_);
    // The branches below write text_ and value_ before they check them. refuse puts back the saved
    // value_, sign_ and text_, then returns false.
    auto refuse = [&]() {
        value_ = keptValue;
        sign_ = keptSign;
        std::memcpy(text_, keptText, sizeof text_);
        return false;
    };

    // A value read from a file that its limits refuse stays in the parameter as read (the
    // bound variable keeps its value): a range the program widens later, as the media width
    // once the controller is known, must not lose what was stored.
    auto refuseLimits = [&]() { return r.loading ? false : refuse(); };

    // WriteVariable runs on every accepted text. MarkModified is skipped while the registry is
    // loading.
    auto commit = [&]() {
        WriteVariable();
        if (!r.loading) MarkModified(notify);
        return true;
    };

    // Control characters would break the parameter's line in its file (a line end would even
    // set other parameters at the next load): no text holds them.
    for (char c : t)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return refuse();

    // A label matches only when it is exactly equal, case included, and value_ becomes its index.
    // If nothing matches, value_ is -1 and text_ is empty. The text then falls through to number
    // parsing, so "2" selects index 2. In strict mode only a single digit may fall through, so
    // "12" is refused.
    if (labels_ != nullptr) {
        text_[0] = '\0';
        value_ = -1;
        for (int i = 0; labels_[i]; ++i) {
            if (t == labels_[i]) {
                std::snprintf(text_, sizeof text_, "%s", t.c_str());
                value_ = i;
                return commit();
            }
        }
        if (strict && !(t.size() == 1 && t[0] >= '0' && t[0] <= '9')) return refuse();
    }

    switch (type_) {
        case ZRF_PARM_STRING: {
            // String parameters drop rejected characters instead of refusing the text. The numeric
            // filter is applied here only when hasRejected_ is also set.
            if (hasRejected_) {
                std::string kept;
                for (char c : t) {
                    if (numericInput_ && std::strchr(kNumericChars, c) == nullptr) continue;
                    if (std::strchr(rejected_.c_str(), c) != nullptr) continue;
                    kept.push_back(c);
                }
                t = kept;
            }
            // %.63s keeps at most 63 characters.
            std::snprintf(text_, sizeof text_, "%.63s", t.c_str());
            return commit();
        }
        case ZRF_PARM_IP: {
            std::snprintf(text_, sizeof text_, "%.63s", t.c_str());
            int a = -1, b = -1, c = -1, d = -1;
            if (std::sscanf(text_, "%d.%d.%d.%d", &a, &b, &c, &d) != 4) return refuseLimits();
            if (a <= 0 || a > 255 || b < 0 || b > 255 || c < 0 || c > 255 || d < 0 || d > 255)
                return refuseLimits();
            return commit();
        }
        case ZRF_PARM_TIME: {
            // "0930" is padded to "093000", which gives 9*3600 + 30*60 = 34200 seconds. The
            // negative checks matter because TwoDigits reads "-1" as -1.
            const std::string d = Pad6(t.c_str());
            std::snprintf(text_, sizeof text_, "%s", d.c_str());
            const int h = TwoDigits(d.c_str()), m = TwoDigits(d.c_str() + 2), s = TwoDigits(d.c_str() + 4);
            value_ = 0;
            if (h > 23 || m > 59 || s > 59 || h < 0 || m < 0 || s < 0) return refuseLimits();
            value_ = h * 3600 + m * 60 + s;
            return commit();
        }
        case ZRF_PARM_DATE: {
            // The date text is ddmmyy. "000000", which empty text also pads to, means no date and
            // stores 0. "150324" becomes 15 March 2024 (tm_year 124) through mktime in local time.
            // A year below 8 is refused.
            const std::string d = Pad6(t.c_str());
            std::snprintf(text_, sizeof text_, "%s", d.c_str());
            const int day = TwoDigits(d.c_str()), month = TwoDigits(d.c_str() + 2),
                      year = TwoDigits(d.c_str() + 4);
            value_ = 0;
            if (d == "000000") return commit();
            if (year < 8 || month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1])
                return refuseLimits();
            tm when{};
            when.tm_mday = day;
            when.tm_mon = month - 1;
            when.tm_year = 100 + year;
            when.tm_isdst = 0;
            value_ = static_cast<double>(std::mktime(&when));
            return commit();
        }
        default:
            break;
    }

    // "off" gives 0 and "on" gives 1. Otherwise sscanf reads a leading number, so "12abc" gives
    // 12. Text that is no number leaves 0 and records a leading '-' or '+' in sign_.
    double v = 0;
    if (t == "off") {
        sign_ = 0;
    } else if (t == "on") {
        v = 1;
        sign_ = 0;
    } else if (std::sscanf(t.c_str(), "%lf", &v) == 1) {
        sign_ = 0;
        if (!std::isfinite(v)) return refuse();  // inf and nan are no settings
    } else {
        v = 0;
        sign_ = !t.empty() && t[0] == '-' ? -1 : (!t.empty() && t[0] == '+' ? 1 : 0);
    }
    // The stored value is the entered value minus offset_. Limits apply only when min_ differs
    // from max_; equal limits mean no range check.
    value_ = v - offset_;
    if (min_ != max_ && (value_ < min_ || value_ > max_)) return refuseLimits();
    return commit();
}

namespace {
// A number after its sign character s. A negated display ('-') shows a negative number as a
// positive one: "-" before "-5" would not be JSON.
std::string SignedInt(char s, long long v) {
    // With s '-', -5 gives " 5" and 5 gives "-5". With s ' ', 5 gives " 5".
    if (s == '-' && v < 0) return ZRFparmPrintf(" %lld", -v);
    return ZRFparmPrintf("%c%lld", s, v);
}
// When flipped, the format is applied to the absolute value, and the default "%lf" prints six
// decimals.
std::string SignedReal(char s, double v, const char* format = "%lf") {
    char number[128];
    const bool flip = s == '-' && v < 0;
    std::snprintf(number, sizeof number, format, flip ? -v : v);
    return std::string(1, flip ? ' ' : s) + number;
}
}  // namespace

std::string ZRFparm::JsonMembers(bool keyed) {
    // Returns value, type, then the optional members, separated by the given joiner (keyed: ",",
    // else ",\r\n"); the caller puts the head members before.
    const std::string sep = keyed ? "," : ",\r\n";
    // A format starting with '-' negates every number that follows, and it also swaps min and max.
    const char s = !format_.empty() && format_[0] == '-' ? '-' : ' ';
    const double shown = value_ + offset_;
    std::string value, type;
    std::vector<std::string> optional;
    if (IsText()) {
        char file[64];
        // Text types take their value from the file form, so any display decoration is left out.
        FormatText(false, file, sizeof file);
        value = "\"value\": \"" + JsonEscape(file) + "\"";
        type = "\"type\": \"string\"";
        optional.push_back("\"default\": \"" + JsonEscape(defaultText_) + "\"");
    } else if (IsInteger(type_) && labels_ != nullptr) {
        ReadVariable();
        value = "\"value\": \"" + JsonEscape(Label(labels_, ZRFparmToInt(value_ + offset_)).c_str()) + "\"";
        type = "\"type\": \"enum\"";
        const int64_t d = ZRFparmToInt(default_);
        // A default that names no label is printed as a plain number instead.
        if (ValidLabelIndex(labels_, d))
            optional.push_back("\"default\": \"" + JsonEscape(Label(labels_, d).c_str()) + "\"");
        else
            optional.push_back(ZRFparmPrintf("\"default\": %u", static_cast<uint32_t>(d)));
    } else if (IsUnsigned(type_)) {
        ReadVariable();
        value = ZRFparmPrintf("\"value\": %u", static_cast<uint32_t>(ZRFparmToInt(value_ + offset_)));
        type = "\"type\": \"int\"";
        optional.push_back(
            ZRFparmPrintf("\"min\": %u", static_cast<uint32_t>(ZRFparmToInt(min_ < 0 ? 0 : min_))));
        if (max_ != min_)
            optional.push_back(ZRFparmPrintf("\"max\": %u", static_cast<uint32_t>(ZRFparmToInt(max_))));
        optional.push_back(ZRFparmPrintf("\"default\": %u", static_cast<uint32_t>(ZRFparmToInt(default_))));
    } else if (IsInteger(type_)) {
        ReadVariable();
        value = "\"value\":" + SignedInt(s, static_cast<long long>(ZRFparmToInt(value_ + offset_)));
        type = "\"type\": \"int\"";
        if (max_ != min_) {
            // With a negated display, min_ -10 and max_ 20 come out as "min":-20 and "max": 10, so
            // the bounds stay ordered as the reader sees them.
            const double lo = s == '-' ? max_ : min_, hi = s == '-' ? min_ : max_;
            optional.push_back("\"min\":" + SignedInt(s, static_cast<long long>(ZRFparmToInt(lo))));
            optional.push_back("\"max\":" + SignedInt(s, static_cast<long long>(ZRFparmToInt(hi))));
        }
        optional.push_back("\"default\":" + SignedInt(s, static_cast<long long>(ZRFparmToInt(default_))));
    } else {
        ReadVariable();
        const double v = value_ + offset_;
        if (keyed) {
            // The keyed form uses the first word of format_, up to a blank and at most 31
            // characters. It falls back to "%.2lf" unless that word is one floating conversion.
            // For example, "-%.1lf mm" gives the word "-%.1lf", then "%.1lf" once its '-' is
            // dropped.
            std::string word = format_.substr(0, std::min(format_.find(' '), format_.size()));
            if (word.size() > kKeyedFormatMax) word.resize(kKeyedFormatMax);
            if (word.empty() || Classify(word.c_str()) != Conversion::Double) word = "%.2lf";
            // The negating '-' of the format is the sign character already.
            if (s == '-' && !word.empty() && word[0] == '-') word.erase(0, 1);
            // The check is repeated because dropping the '-' can leave an empty or invalid word.
            if (word.empty() || Classify(word.c_str()) != Conversion::Double) word = "%.2lf";
            value = "\"value\":" + SignedReal(s, v, word.c_str());
        } else {
            value = "\"value\":" + SignedReal(s, v);
        }
        type = "\"type\": \"real\"";
        if (max_ != min_) {
            const double lo = s == '-' ? max_ : min_, hi = s == '-' ? min_ : max_;
            optional.push_back("\"min\":" + SignedReal(s, lo));
            optional.push_back("\"max\":" + SignedReal(s, hi));
        }
        optional.push_back("\"default\":" + SignedReal(s, default_));
    }
    (void)shown;
    std::string out = value + sep + type;
    for (const std::string& o : optional) out += sep + o;
    // Every labelled parameter, text types included, lists its labels in order.
    if (labels_ != nullptr) {
        out += sep + "\"accepted_values\": [";
        for (int i = 0; labels_[i]; ++i) {
            if (i) out += ",";
            out += "\"" + JsonEscape(labels_[i]) + "\"";
        }
        out += "]";
    }
    return out;
}

std::string ZRFparm::ToJson() {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    const std::string name = JsonEscape(name_);
    // The group is the escaped name up to its first '.': "axis.speed" gives "axis", and a name
    // without a dot is its own group.
    const std::string group = name.substr(0, std::min(name.find('.'), name.size()));
    std::string out = "{\r\n\"group\": \"" + group + "\"";
    out += ",\r\n\"paramKey\": \"" + name + "\"";
    out += ",\r\n\"id\": \"" + name + "\"";
    out += ",\r\n" + JsonMembers(false);
    out += "\r\n}";
    return out;
}

// Builds one member for an enclosing object: the key, then an object with the id (a quoted
// number), the name, the group and the JsonMembers output.
std::string ZRFparm::ToJsonKeyed(const char* key) {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    const std::string name = JsonEscape(name_);
    const std::string group = name.substr(0, std::min(name.find('.'), name.size()));
    std::string out = "\"" + JsonEscape(key ? key : "") + "\":{";
    out += ZRFparmPrintf("\"id\": \"%d\",", id_);
    out += "\"paramKey\": \"" + name + "\",";
    out += "\"group\": \"" + group + "\",";
    out += JsonMembers(true);
    out += "}";
    return out;
}

// Output longer than 511 characters is cut by the 512-byte buffer.
std::string ZRFparmPrintf(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}
