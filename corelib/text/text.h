// Conversions between narrow texts (the ANSI code page or UTF-8) and wide texts, and wide case
// helpers.
//
// On this system the ANSI code page is UTF-8 (as on Windows with the "UTF-8 for worldwide
// language support" setting): file names and texts on Linux are UTF-8. Wide texts are wchar_t
// (UTF-32 here). Malformed input is replaced by U+FFFD, never reported.
//
// Lengths count source units (bytes or wide characters); -1 means up to the terminating NUL.
// A null text, a length of 0 or a negative length other than -1 gives an empty result.
#pragma once

#include <cstdint>
#include <string>

namespace zr::text {

enum class Encoding : int32_t { ANSI = 0, UTF8 = 1 };

// By encoding; any other encoding value throws zr::Exception "unsupported encoding '<n>'".
std::wstring encoded_to_wide(const char* text, Encoding encoding, int32_t length = -1);
std::wstring encoded_to_unicode(const char* text, Encoding encoding, int32_t length = -1);
std::string wide_to_encoded(const wchar_t* text, Encoding encoding, int32_t length = -1);
std::string unicode_to_encoded(const wchar_t* text, Encoding encoding, int32_t length = -1);

std::wstring ansi_to_wide(const char* text, int32_t length = -1);
std::wstring ansi_to_unicode(const char* text, int32_t length = -1);
std::wstring utf8_to_wide(const char* text, int32_t length = -1);
std::wstring utf8_to_unicode(const char* text, int32_t length = -1);
std::string wide_to_ansi(const wchar_t* text, int32_t length = -1);
std::string unicode_to_ansi(const wchar_t* text, int32_t length = -1);
std::string wide_to_utf8(const wchar_t* text, int32_t length = -1);
std::string unicode_to_utf8(const wchar_t* text, int32_t length = -1);

// Whole-string forms (embedded NULs kept).
std::wstring ansi_to_wide(const std::string& text);
std::wstring utf8_to_wide(const std::string& text);
std::string wide_to_ansi(const std::wstring& text);
std::string wide_to_utf8(const std::wstring& text);

// Copies of exactly `length` characters; a negative length throws std::length_error.
std::wstring unicode_to_wide(const wchar_t* text, int32_t length);
std::wstring wide_to_unicode(const wchar_t* text, int32_t length);

// Case helpers under the global locale, character by character.
bool iequals(const std::wstring& a, const std::wstring& b);
std::wstring to_lower(const std::wstring& text);
std::wstring to_upper(const std::wstring& text);

// Run by the platform object when it is built and destroyed.
bool init();
void exit();

}  // namespace zr::text
