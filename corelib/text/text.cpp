/*
 * Converts between narrow strings, read as UTF-8, and wchar_t strings, and offers case-insensitive
 * comparison and case mapping. Every narrow/wide pair, whatever its ANSI, UTF-8 or unicode name,
 * ends in one decoder and one encoder. Both replace invalid input with U+FFFD instead of failing.
 * The Encoding dispatchers choose between the pairs and throw for any other value. Case functions
 * use the global C++ locale.
 */
#include "corelib/text/text.h"

#include <fmt/format.h>

#include <cwchar>
#include <locale>
#include <stdexcept>

#include "corelib/exception.h"

namespace zr::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kMaxCodePoint = 0x10FFFF;

// Source units to convert: -1 means up to the NUL; other negatives are an error (empty).
template <typename C>
bool source_span(const C* text, int32_t length, size_t& count) {
    // Null text, zero length or a length below -1 gives an empty result, and so does a
    // NUL-terminated string that is empty.
    if (!text || length == 0 || length < -1) return false;
    if (length == -1) {
        count = std::char_traits<C>::length(text);
    } else {
        count = static_cast<size_t>(length);
    }
    return count != 0;
}

// UTF-8 decoding that replaces each maximal invalid subpart with one U+FFFD (as the Windows
// converter does).
std::wstring decode_utf8(const char* text, int32_t length) {
    size_t n = 0;
    if (!source_span(text, length, n)) return {};
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    std::wstring out;
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            out.push_back(static_cast<wchar_t>(c));
            ++i;
            continue;
        }
        int need = 0;
        char32_t cp = 0;
        // lo and hi bound only the second byte, which rules out overlong forms, surrogates and
        // values past U+10FFFF; e.g. E0 must be followed by A0..BF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            cp = c & 0x0F;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            cp = c & 0x07;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out.push_back(static_cast<wchar_t>(kReplacement));
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < need; ++k, ++j) {
            if (j >= n) {
                ok = false;
                break;
            }
            const unsigned char b = s[j];
            const unsigned char min = k == 0 ? lo : 0x80;
            const unsigned char max = k == 0 ? hi : 0xBF;
            if (b < min || b > max) {
                ok = false;
                break;
            }
            // Worked example: E2 82 AC starts at cp 2, becomes 0x82, then 0x20AC.
            cp = (cp << 6) | (b & 0x3F);
        }
        if (!ok) {
            out.push_back(static_cast<wchar_t>(kReplacement));
            // One U+FFFD covers the lead byte and any continuation bytes already accepted; the
            // byte that failed is read again as a new start. E.g. E2 82 41 gives U+FFFD, then 'A'.
            i = j > i + 1 ? j : i + 1;
            continue;
        }
        // One wchar_t per code point, which holds every value where wchar_t is 32 bits, as on
        // Linux.
        out.push_back(static_cast<wchar_t>(cp));
        i = j;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    // Surrogates and values past U+10FFFF are written as U+FFFD, encoded as EF BF BD.
    if (cp > kMaxCodePoint || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string encode_utf8(const wchar_t* text, int32_t length) {
    size_t n = 0;
    if (!source_span(text, length, n)) return {};
    std::string out;
    out.reserve(n);
    // Each unit is taken as a whole code point, read through uint32_t so a negative wchar_t
    // becomes a large value and then U+FFFD. The two halves of a UTF-16 pair are not joined; each
    // becomes U+FFFD.
    for (size_t i = 0; i < n; ++i) append_utf8(out, static_cast<char32_t>(static_cast<uint32_t>(text[i])));
    return out;
}

// Where the conversion exceptions say they come from: the names and lines tools that read
// these exceptions know (one line per dispatching function).
constexpr const char* kSourceName = "corelib/text";

[[noreturn]] void throw_unsupported(Encoding encoding, const char* file, int line, const char* function) {
    throw Exception(fmt::format("unsupported encoding '{}'", static_cast<uint32_t>(encoding)), file, line,
                    function);
}

// A string longer than INT32_MAX units is converted only up to that length.
int32_t checked_length(size_t n) {
    return n > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(n);
}

}  // namespace

// The ANSI code page of this system is UTF-8 (see the header).
std::wstring ansi_to_wide(const char* text, int32_t length) {
    // The ANSI, UTF-8 and unicode forms below all call the same two converters, so they give
    // identical results.
    return decode_utf8(text, length);
}
std::wstring ansi_to_unicode(const char* text, int32_t length) {
    return decode_utf8(text, length);
}
std::wstring utf8_to_wide(const char* text, int32_t length) {
    return decode_utf8(text, length);
}
std::wstring utf8_to_unicode(const char* text, int32_t length) {
    return decode_utf8(text, length);
}
std::string wide_to_ansi(const wchar_t* text, int32_t length) {
    return encode_utf8(text, length);
}
std::string unicode_to_ansi(const wchar_t* text, int32_t length) {
    return encode_utf8(text, length);
}
std::string wide_to_utf8(const wchar_t* text, int32_t length) {
    return encode_utf8(text, length);
}
std::string unicode_to_utf8(const wchar_t* text, int32_t length) {
    return encode_utf8(text, length);
}

// These overloads pass an explicit length, so embedded NULs are converted instead of ending the
// text.
std::wstring ansi_to_wide(const std::string& text) {
    return decode_utf8(text.data(), checked_length(text.size()));
}
std::wstring utf8_to_wide(const std::string& text) {
    return decode_utf8(text.data(), checked_length(text.size()));
}
std::string wide_to_ansi(const std::wstring& text) {
    return encode_utf8(text.data(), checked_length(text.size()));
}
std::string wide_to_utf8(const std::wstring& text) {
    return encode_utf8(text.data(), checked_length(text.size()));
}

std::string wide_to_encoded(const wchar_t* text, Encoding encoding, int32_t length) {
    switch (encoding) {
        case Encoding::ANSI:
            return wide_to_ansi(text, length);
        case Encoding::UTF8:
            return wide_to_utf8(text, length);
    }
    // Reached only for an Encoding other than ANSI or UTF8. throw_unsupported never returns, so no
    // return statement is needed.
    throw_unsupported(encoding, kSourceName, 725, __PRETTY_FUNCTION__);
}

std::wstring encoded_to_wide(const char* text, Encoding encoding, int32_t length) {
    switch (encoding) {
        case Encoding::ANSI:
            return ansi_to_wide(text, length);
        case Encoding::UTF8:
            return utf8_to_wide(text, length);
    }
    throw_unsupported(encoding, kSourceName, 739, __PRETTY_FUNCTION__);
}

std::string unicode_to_encoded(const wchar_t* text, Encoding encoding, int32_t length) {
    switch (encoding) {
        case Encoding::ANSI:
            return unicode_to_ansi(text, length);
        case Encoding::UTF8:
            return unicode_to_utf8(text, length);
    }
    throw_unsupported(encoding, kSourceName, 753, __PRETTY_FUNCTION__);
}

std::wstring encoded_to_unicode(const char* text, Encoding encoding, int32_t length) {
    switch (encoding) {
        case Encoding::ANSI:
            return ansi_to_unicode(text, length);
        case Encoding::UTF8:
            return utf8_to_unicode(text, length);
    }
    throw_unsupported(encoding, kSourceName, 767, __PRETTY_FUNCTION__);
}

std::wstring unicode_to_wide(const wchar_t* text, int32_t length) {
    // Unlike the converters, -1 does not mean "up to the NUL": any negative length throws, and
    // exactly length units are copied, NULs included.
    if (length < 0) throw std::length_error("string too long");
    if (!text) return {};
    return std::wstring(text, static_cast<size_t>(length));
}

std::wstring wide_to_unicode(const wchar_t* text, int32_t length) {
    return unicode_to_wide(text, length);
}

bool iequals(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    // Compares unit by unit after toupper; each unit maps to one unit, so case mappings that
    // change length never match.
    const std::locale loc;
    const auto& ct = std::use_facet<std::ctype<wchar_t>>(loc);
    for (size_t i = 0; i < a.size(); ++i)
        if (ct.toupper(a[i]) != ct.toupper(b[i])) return false;
    return true;
}

std::wstring to_lower(const std::wstring& text) {
    std::wstring out = text;
    const std::locale loc;
    // A default-constructed std::locale is a copy of the global locale, so the result follows
    // std::locale::global at call time.
    std::use_facet<std::ctype<wchar_t>>(loc).tolower(out.data(), out.data() + out.size());
    return out;
}

std::wstring to_upper(const std::wstring& text) {
    std::wstring out = text;
    const std::locale loc;
    std::use_facet<std::ctype<wchar_t>>(loc).toupper(out.data(), out.data() + out.size());
    return out;
}

// Nothing to set up or tear down; init always succeeds.
bool init() {
    return true;
}
void exit() {}

}  // namespace zr::text
