/*
 * Draws text and images for the queue lists on a context supplied by the caller. Every text entry
 * point first passes the string through the application's translator, or widens it byte by byte
 * when there is no application, and then draws the wide form. ColumnSlot and FittedText walk down
 * the skin's five font slots by line height. Both put the context's font back before they return,
 * so the caller's font state is unchanged.
 */
#include "operator/queue_view_draw.h"

#include <mutex>
#include <vector>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/ui/zrf_skin.h"
#include "operator/vn_panel.h"
#include "printserver/jobstore/queue_entry.h"

namespace qview {

namespace {

std::wstring Translated(const std::string& text) {
    std::wstring wide;
    if (theApp != nullptr) {
        theApp->Translate(text.c_str(), &wide);
    } else {
        // Without an application each byte is widened unchanged into one wide character.
        for (unsigned char c : text) wide.push_back(c);
    }
    return wide;
}

}  // namespace

void Text(ZRFdc& dc, const std::string& text, int x, int y, int w, int h, unsigned format) {
    const std::wstring wide = Translated(text);
    dc.DrawTextBoxW(wide.c_str(), x, y, w, h, format);
}

int TextWidth(ZRFdc& dc, const std::string& text) {
    const std::wstring wide = Translated(text);
    return dc.GetTextExtentW(wide.c_str(), -1).w;
}

namespace {

// The skin's fonts smaller than `font`, largest first.
std::vector<int> SmallerSlots(const platform::gfx::Font* font) {
    std::vector<int> slots;
    const ZRFskin& skin = ZRFgetSkin();
    // A null font gives height 0, so no slot is shorter and the list comes back empty.
    int height = font != nullptr ? font->line_height() : 0;
    // Each pass picks, among slots 1 to 5, the tallest font strictly shorter than the current
    // height, then lowers the height to it; the loop ends when no slot is shorter. Example: slot
    // heights 10, 14, 18, 24, 32 starting from 24 give slots 3, 2, 1.
    for (;;) {
        int next = 0;
        for (int k = 1; k <= 5; ++k) {  // TINY to HUGE
            const platform::gfx::Font* f = skin.fonts[k].get();
            if (f != nullptr && f->line_height() < height &&
                (next == 0 || f->line_height() > skin.fonts[next]->line_height()))
                next = k;
        }
        if (next == 0) return slots;
        slots.push_back(next);
        height = skin.fonts[next]->line_height();
    }
}

}  // namespace

int ColumnSlot(ZRFdc& dc, const std::vector<std::string>& texts, int w) {
    std::vector<std::wstring> wide;
    for (const std::string& t : texts) wide.push_back(Translated(t));
    auto fit = [&]() {
        for (const std::wstring& t : wide)
            if (dc.GetTextExtentW(t.c_str(), -1).w > w) return false;
        return true;
    };
    const platform::gfx::Font* before = dc.GetFont();
    // With no font to measure, or when every text already fits, 0 means keep the current font.
    if (before == nullptr || fit()) return 0;
    int slot = 0;
    // Stops at the first smaller slot where all texts fit. When none fits, slot ends as the last
    // one tried, the smallest; when there is no smaller slot, it stays 0.
    for (int k : SmallerSlots(before)) {
        slot = k;
        dc.SetFont(ZRFgetSkin().fonts[k].get());
        if (fit()) break;
    }
    dc.SetFont(before);
    return slot;
}

void FittedText(ZRFdc& dc, const std::string& text, int x, int y, int w, int h, unsigned format,
                int columnSlot) {
    const std::wstring wide = Translated(text);
    const platform::gfx::Font* before = dc.GetFont();
    // The column slot is applied only when its font is actually shorter than the current one, so a
    // slot never enlarges the text.
    if (columnSlot > 0 && before != nullptr)
        if (const platform::gfx::Font* f = ZRFgetSkin().fonts[columnSlot].get();
            f != nullptr && f->line_height() < before->line_height())
            dc.SetFont(f);
    // Still too wide: stepping continues from wherever the column slot left the font. If even the
    // smallest font is too wide, the ellipsis flag cuts the text.
    if (dc.GetFont() != nullptr && dc.GetTextExtentW(wide.c_str(), -1).w > w) {
        for (int k : SmallerSlots(dc.GetFont())) {
            dc.SetFont(ZRFgetSkin().fonts[k].get());
            if (dc.GetTextExtentW(wide.c_str(), -1).w <= w) break;
        }
    }
    dc.DrawTextBoxW(wide.c_str(), x, y, w, h, format | DT_SINGLELINE | DT_END_ELLIPSIS);
    dc.SetFont(before);
}

std::string Shortened(ZRFdc& dc, const std::string& text, int limit) {
    const int n = static_cast<int>(text.size());
    if (dc.GetTextExtentA(text.c_str(), n).w <= limit) return text;
    // k and t start at the middle, and each pass keeps the first k-1 bytes and the bytes from t
    // on, dropping two more bytes per pass. Example: n=10 first tries text[0..4) + " ... " +
    // text[5..). The loop stops when k reaches 1 or t reaches n.
    int k = n / 2, t = n / 2;
    std::string result;
    while (k > 1 && t < n) {
        result = text.substr(0, k - 1) + " ... " + text.substr(t);
        if (dc.GetTextExtentA(result.c_str(), static_cast<int>(result.size())).w <= limit) return result;
        --k;
        ++t;
    }
    // When no candidate fits, the last and shortest candidate is returned even if it is wider than
    // limit. The text comes back unchanged only when the loop never ran, that is for texts under
    // four bytes.
    return result.empty() ? text : result;
}

void DrawShortened(ZRFdc& dc, const std::string& text, int x, int y, int w, int h, int limit) {
    const std::string s = Shortened(dc, text, limit);
    dc.DrawTextBoxA(s.c_str(), x, y, w, h, DT_LEFT | DT_SINGLELINE | DT_VCENTER);
}

void Skin(ZRFdc& dc, const char* name, int x, int y, int alpha) {
    if (ZRFimage image = ZRFpanel::LoadImage(name, true, true)) dc.DrawBitmap(x, y, image.get(), alpha);
}

void SkinWide(ZRFdc& dc, const char* name, int x, int y, int w) {
    if (ZRFimage image = ZRFpanel::LoadImage(name, true, true); image && w > 0 && image->height() > 0)
        dc.DrawBitmapStretched(x, y, w, image->height(), image.get(), 255, false);
}

void SkinStretched(ZRFdc& dc, const char* name, int x, int y, int w, int h, int alpha) {
    if (w <= 0 || h <= 0) return;
    if (ZRFimage image = ZRFpanel::LoadImage(name, true, true))
        dc.DrawBitmapStretched(x, y, w, h, image.get(), alpha, false);
}

void Icon(ZRFdc& dc, const QueueEntry& entry, int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return;
    platform::gfx::Bitmap icon(QueueEntry::kIconSide, QueueEntry::kIconSide);
    const auto src = entry.Icon();
    uint8_t* dst = icon.bits();
    // Takes the first three bytes of each 4-byte pixel and forces the fourth to 255. The loop runs
    // over src's size, so src must not hold more than kIconSide*kIconSide*4 bytes.
    for (std::size_t i = 0; i < src.size(); i += 4) {
        dst[i] = src[i];
        dst[i + 1] = src[i + 1];
        dst[i + 2] = src[i + 2];
        dst[i + 3] = 255;  // the stored icon is opaque
    }
    // Drawn unscaled only at its native size; any other box stretches it.
    if (w == QueueEntry::kIconSide && h == QueueEntry::kIconSide)
        dc.DrawBitmap(x, y, &icon, 255);
    else
        dc.DrawBitmapStretched(x, y, w, h, &icon, 255, false);
}

int Parameter(int id) {
    ZRFparm* p = ZRFparm::ById(id);
    // An unknown or invalid id reads as 0. The value is read under the parameters' shared mutex
    // and truncated to int.
    if (!ZRFparm::IsValid(p)) return 0;
    std::lock_guard lock(ZRFparm::Mutex());
    return static_cast<int>(p->Value());
}

void Font(ZRFdc& dc, VNpanel* panel, int slot) {
    // Nothing changes for a negative slot, a null panel or an empty slot, so the font already
    // selected stays.
    if (slot >= 0 && panel != nullptr && panel->PanelFont(slot) != nullptr)
        dc.SetFont(panel->PanelFont(slot));
}

VNpanel* Screen() {
    VNpanel* panel = TheVNpanel();
    // Also null while the panel is offscreen, so callers skip drawing then.
    if (panel == nullptr || panel->screenBitmap == nullptr || panel->Offscreen()) return nullptr;
    return panel;
}

}  // namespace qview
