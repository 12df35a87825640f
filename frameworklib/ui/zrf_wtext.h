// Wide texts of the panel's controls: translation with a fallback when no application object
// exists, and copies into fixed wide buffers that cut instead of overflowing.
#pragma once

#include <cstddef>
#include <string>

struct ZRFtranslated {
    std::wstring text;
    int colour = 0;  // a colour in the translation check mode, else 0
};

// Translates text (translation keys in angle brackets); a null text gives an empty one.
ZRFtranslated ZRFtranslate(const char* text);
// UTF-8 to wide without translation.
std::wstring ZRFwiden(const char* text);
// Copies at most size - 1 characters of text into buffer and ends it.
void ZRFcopyWide(wchar_t* buffer, size_t size, const std::wstring& text);
