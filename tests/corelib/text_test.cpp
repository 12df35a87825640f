/*
 * Tests the zr::text conversions: decoding narrow text to wide, encoding wide text to UTF-8, the
 * encoding dispatchers and their error reports, and the wide copy and case helpers. Each narrow
 * case goes through four entry points that must all give the same wide string, including the ANSI
 * one. Malformed UTF-8 must decode to U+FFFD replacement characters rather than fail. An
 * unsupported Encoding value must make each dispatcher throw zr::Exception before it converts
 * anything.
 */
#include "corelib/text/text.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "corelib/exception.h"

namespace {

using zr::text::Encoding;

// A length of -1 reads up to the NUL. Other negative lengths, a zero length and a null pointer all
// give an empty result. A positive length counts bytes, so {"ab", 1} yields L"a".
TEST(Text, NarrowToWide) {
    struct Case {
        const char* text;
        int32_t length;
        std::wstring expected;
    } cases[] = {
        {"ab", -1, L"ab"},
        {"ab", 1, L"a"},
        {"ab", 0, L""},
        {"ab", -2, L""},
        {nullptr, -1, L""},
        {nullptr, 5, L""},
        {"a\0b", 3, std::wstring(L"a\0b", 3)},  // an explicit length keeps NULs
        {"\xc3\xa9t\xc3\xa9", -1, L"\u00e9t\u00e9"},
        {"\xf0\x9f\x98\x80", -1, L"\U0001F600"},  // one wide character here
        {"a\xff"
         "b",
         -1, L"a\uFFFDb"},                            // invalid byte
        {"\xe2\x82", -1, L"\uFFFD"},                  // cut sequence
        {"\xed\xa0\x80", -1, L"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
        {"\xc0\xaf", -1, L"\uFFFD\uFFFD"},            // overlong
    };
    // The ANSI form is expected to decode exactly like UTF-8, replacement characters included.
    for (const auto& c : cases) {
        EXPECT_EQ(zr::text::utf8_to_wide(c.text, c.length), c.expected);
        EXPECT_EQ(zr::text::utf8_to_unicode(c.text, c.length), c.expected);
        EXPECT_EQ(zr::text::ansi_to_wide(c.text, c.length), c.expected);
        EXPECT_EQ(zr::text::encoded_to_wide(c.text, Encoding::UTF8, c.length), c.expected);
    }
}

TEST(Text, WideToNarrow) {
    const wchar_t* msg = L"WMI services not initialized";
    EXPECT_EQ(zr::text::wide_to_utf8(msg, -1), "WMI services not initialized");
    // The reported size of 28 shows that the terminating NUL is not part of the result.
    EXPECT_EQ(zr::text::wide_to_utf8(msg, -1).size(), 28u);
    EXPECT_EQ(zr::text::wide_to_utf8(L"\u00e9\U0001F600", -1), "\xc3\xa9\xf0\x9f\x98\x80");
    // A lone high surrogate and a value above U+10FFFF each become one three-byte replacement
    // character.
    const wchar_t bad[] = {L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000), 0};
    EXPECT_EQ(zr::text::wide_to_utf8(bad, -1), "a\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(zr::text::wide_to_utf8(nullptr, 3), "");
    EXPECT_EQ(zr::text::wide_to_utf8(msg, 0), "");
    for (Encoding e : {Encoding::ANSI, Encoding::UTF8}) {
        // With a length of 3, only "WMI" is converted, and both encodings must match the direct
        // UTF-8 call.
        EXPECT_EQ(zr::text::unicode_to_encoded(msg, e, 3), zr::text::wide_to_utf8(msg, 3));
        EXPECT_EQ(zr::text::wide_to_encoded(msg, e, -1), zr::text::wide_to_ansi(msg, -1));
    }
    // Round trip through the whole-string forms.
    const std::string s =
        "Gr\xc3\xbc\xc3\x9f"
        "e";
    EXPECT_EQ(zr::text::wide_to_utf8(zr::text::utf8_to_wide(s)), s);
}

TEST(Text, UnsupportedEncodingThrowsBeforeConverting) {
    struct Case {
        int32_t encoding;
        const char* message;
    } cases[] = {{2, "unsupported encoding '2'"}, {-1, "unsupported encoding '4294967295'"}};
    for (const auto& c : cases) {
        const auto e = static_cast<Encoding>(c.encoding);
        // Each dispatcher names its own function and line.
        const struct {
            const char* function;
            int line;
            std::function<void()> call;
        } throwers[] = {
            {"encoded_to_wide", 739, [&] { zr::text::encoded_to_wide("x", e, -1); }},
            {"encoded_to_unicode", 767, [&] { zr::text::encoded_to_unicode("x", e, -1); }},
            {"wide_to_encoded", 725, [&] { zr::text::wide_to_encoded(L"x", e, -1); }},
            {"unicode_to_encoded", 753, [&] { zr::text::unicode_to_encoded(L"x", e, -1); }},
        };
        // ADD_FAILURE is reached only if the call returns. When it throws, the message, the file
        // tag, the source line the dispatcher reports and the function name are all checked.
        for (const auto& t : throwers) {
            try {
                t.call();
                ADD_FAILURE() << t.function;
            } catch (const zr::Exception& ex) {
                EXPECT_EQ(ex.message(), c.message);
                EXPECT_EQ(ex.file(), "corelib/text");
                EXPECT_EQ(ex.line(), t.line) << t.function;
                EXPECT_NE(ex.function().find(t.function), std::string::npos);
            }
        }
    }
}

TEST(Text, WideCopiesAndCase) {
    EXPECT_EQ(zr::text::unicode_to_wide(L"abc", 2), L"ab");
    EXPECT_EQ(zr::text::wide_to_unicode(L"abc", 0), L"");
    // Unlike the narrow forms, the wide copies do not treat -1 as "up to the NUL". They throw
    // std::length_error instead.
    EXPECT_THROW(zr::text::unicode_to_wide(L"abc", -1), std::length_error);
    EXPECT_THROW(zr::text::wide_to_unicode(L"abc", -1), std::length_error);

    EXPECT_TRUE(zr::text::iequals(L"service", L"SERVICE"));
    EXPECT_FALSE(zr::text::iequals(L"service", L"services"));
    EXPECT_TRUE(zr::text::iequals(L"", L""));
    EXPECT_EQ(zr::text::to_upper(L"abc1"), L"ABC1");
    EXPECT_EQ(zr::text::to_lower(L"ABC1"), L"abc1");
    EXPECT_TRUE(zr::text::init());
}

}  // namespace
