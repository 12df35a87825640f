/*
 * Turns the panel's byte texts into wide strings. It tries UTF-8 first and falls back to taking
 * each byte as Latin-1. It translates through the application object when one exists, and it
 * copies into fixed wide buffers without ever passing their size.
 */
#include "frameworklib/ui/zrf_wtext.h"

#include <algorithm>
#include <cwchar>

#include "corelib/text/text.h"
#include "frameworklib/app/zrf_app.h"

std::wstring ZRFwiden(const char* text) {
    if (!text || !*text) return {};
    try {
        return zr::text::utf8_to_wide(std::string(text));
    } catch (...) {
        // Not UTF-8: take the bytes as Latin-1 so something readable is shown.
        std::wstring w;
        for (const char* p = text; *p; ++p) w.push_back(static_cast<unsigned char>(*p));
        return w;
    }
}

ZRFtranslated ZRFtranslate(const char* text) {
    ZRFtranslated t;
    if (!text) return t;
    // Without an application object, only the markers are stripped and the rest is widened, so
    // colour stays 0.
    if (theApp)
        t.colour = theApp->Translate(text, &t.text);
    else
        t.text = ZRFwiden(ZRFapp::StripMarkers(text).c_str());
    return t;
}

void ZRFcopyWide(wchar_t* buffer, size_t size, const std::wstring& text) {
    if (!buffer || size == 0) return;
    const size_t n = std::min(text.size(), size - 1);
    std::wmemcpy(buffer, text.data(), n);
    buffer[n] = 0;
}
