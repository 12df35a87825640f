// How a widget paints itself into its window's screen layer from the skin's images and fonts.
// A draw touches only the widget's rectangle: restore it from the background layer, paint,
// present it; all under the window's drawing mutex.
#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/ui/zrf_panel.h"
#include "frameworklib/ui/zrf_skin.h"
#include "frameworklib/ui/zrf_widget.h"
#include "frameworklib/ui/zrf_wnd.h"
#include "frameworklib/ui/zrf_wtext.h"

using platform::gfx::Rect;

namespace {

constexpr int kGreyText = 150;
constexpr int kShadowRadius = 10;
constexpr int kShadowOpacity = 135;
constexpr int kLabelShadowRadius = 2;
constexpr int kRoundLedLarge = 17;
constexpr int kRoundLedSmall = 13;

int CellHeight(const ZRFwnd* w) {
    if (w && w->cellHeight) return w->cellHeight;
    return thePanel ? thePanel->cellHeight : 59;
}

// Blends the shadow of source (made with the given opacity and mode) shifted by its radius.
void BlendShadow(ZRFdc& dc, int x, int y, const ZRFbitmap& source, int radius, int opacity, int mode) {
    auto shadow = dc.MakeShadowBitmap(&source, radius, opacity, mode);
    if (!shadow || shadow->empty() || !dc.GetCanvas()) return;
    dc.GetCanvas()->blend(
        {x + radius - 3 * radius, y + radius - 3 * radius, shadow->width(), shadow->height()}, *shadow,
        shadow->rect(), 255, true);
}

// Table index of a round LED for a colour and value (off = colour 0, the grey LED).
int RoundLedIndex(int colour, int lit, bool small) {
    int index = 2 * colour * lit;
    // The table has colours 0-5 at value 1 only; larger values show the colour itself.
    if (index > 10) index = colour <= 5 ? 2 * colour : 0;
    if (index < 0) index = 0;
    return index + (small ? 1 : 0);
}

int BarColour(int colour) {
    return colour >= 0 && colour <= 4 ? colour : 0;
}

// Width and line height of one line of text in a font, without a window.
platform::gfx::Size MeasureLine(const platform::gfx::Font* font, const wchar_t* text) {
    if (!font || !text) return {};
    ZRFbitmap scratch(1, 1);
    ZRFdc dc;
    dc.SelectBitmap(&scratch);
    dc.SetFont(font);
    platform::gfx::Size size = dc.GetTextExtentW(text, -1);
    dc.SelectBitmap(nullptr);
    size.h = font->line_height();
    return size;
}

bool Fits(const platform::gfx::Font* font, const wchar_t* text, int w, int h) {
    const platform::gfx::Size size = MeasureLine(font, text);
    return size.w <= w && size.h <= h;
}

// The fonts a text too wide for its box steps down through: the panel's table from the slot
// below the given one down to TINY; from DEFAULT, which has no smaller slot before it, the
// table's fonts smaller than DEFAULT, largest first, down to TINY.
std::vector<const platform::gfx::Font*> SmallerFonts(int slot) {
    ZRFskin& skin = ZRFgetSkin();
    std::vector<const platform::gfx::Font*> out;
    if (slot > 1) {
        for (int k = slot - 1; k >= 1; --k)
            if (skin.fonts[k]) out.push_back(skin.fonts[k].get());
        return out;
    }
    const platform::gfx::Font* from = skin.fonts[slot].get();
    if (slot != 0 || from == nullptr) return out;
    for (int k = 5; k >= 1; --k) {
        const platform::gfx::Font* f = skin.fonts[k].get();
        if (f && f->line_height() < from->line_height() &&
            (out.empty() || f->line_height() < out.back()->line_height()))
            out.push_back(f);
    }
    return out;
}

// The first of the font and its smaller ones in which the text fits w x h; the smallest when
// none does (the text is then cut with an ellipsis).
const platform::gfx::Font* FittingFont(const platform::gfx::Font* font, int slot, const wchar_t* text, int w,
                                       int h) {
    if (!font || Fits(font, text, w, h)) return font;
    const platform::gfx::Font* chosen = font;
    for (const platform::gfx::Font* f : SmallerFonts(slot)) {
        chosen = f;
        if (Fits(f, text, w, h)) break;
    }
    return chosen;
}

// Bottom of an input's caption band: the caption sits above the field.
int CaptionBottom(uint32_t flags, int height) {
    return height - ((flags & UI_SMALL) ? 22 : 30);
}

// An input too low for its caption band (20 px over the field) has the band above it.
constexpr int kCaptionBand = 20;
bool CaptionAbove(uint32_t flags, int height) {
    return CaptionBottom(flags, height) < kCaptionBand;
}

// The caption's box relative to the widget's top: the whole height over the field, or the
// band of the given height above it.
platform::gfx::Rect CaptionBox(uint32_t flags, int width, int height) {
    const int bottom = CaptionBottom(flags, height);
    if (CaptionAbove(flags, height)) return {2, bottom - kCaptionBand, width - 2, kCaptionBand};
    return {2, 0, width - 2, bottom};
}

}  // namespace

std::wstring ZRFwidget::ValueShown() const {
    if (HasItemList()) return ZRFtranslate(parameter->Text(true).c_str()).text;
    return ZRFwiden(valueText);
}

void ZRFwidget::Draw() {
    if (!window) return;
    if (window->buildingPages) {
        // Off-screen page builds for the web view only refresh the value.
        if (visible && parameter && kind != UI_KIND_INPUT && !HasItemList() &&
            (!blinkOff || kind == UI_KIND_LED))
            lit = static_cast<int32_t>(parameter->Value());
        return;
    }
    if (id == 0 || !exists) return;
    std::lock_guard<std::recursive_mutex> lock(window->drawMutex);
    window->RestorePageBackground(x, y, width, height);
    ZRFdc& dc = window->screen;
    if (visible && (!blinkOff || kind == UI_KIND_LED) && dc.GetCanvas()) {
        if (fillOn) dc.FillRectAlpha(x, y, width, height, fillR, fillG, fillB, fillAlpha);
        int s = pressed ? 3 : (enabled ? 1 : 0);
        if (kind != UI_KIND_LABEL && CurrentLevel() < requiredLevel) s = 0;
        if (parameter && kind != UI_KIND_INPUT && !HasItemList())
            lit = static_cast<int32_t>(parameter->Value());
        if (kind == UI_KIND_BUTTON && (flags & UI_SHADOW) && !shadowCast) {
            shadowCast = true;
            shadowArea = CastShadow(s);
        }
        if (kind == UI_KIND_INPUT && !shadowCast && font && mainLine[0] && CaptionAbove(flags, height)) {
            // A caption above the field lies outside what a redraw restores: like a shadow, it
            // goes once into both layers, so redraws never thicken it.
            shadowCast = true;
            const Rect box = CaptionBox(flags, width, height);
            const int grey = (s == 0 && !textColourOn) ? kGreyText : 0;
            for (ZRFdc* layer : {&window->background, &window->screen}) {
                layer->SetFont(CaptionFont());
                layer->SetBkMode(true);
                if (textColourOn)
                    layer->SetTextColor(textR, textG, textB);
                else
                    layer->SetTextColor(grey, grey, grey);
                layer->DrawTextBoxW(mainLine, x + box.x, y + box.y, box.w, box.h,
                                    DT_SINGLELINE | DT_BOTTOM | DT_LEFT | DT_END_ELLIPSIS);
            }
            shadowArea = {x, y + box.y, width, height - box.y};
        }
        // Nothing else may land outside what was restored: it would build up with every redraw.
        dc.SetClip(x, y, width, height, ZRF_RGN_COPY);
        DrawKind(dc, s);
        dc.SetClip(0, 0, 0, 0, 0);
    }
    if (Editor.active && Editor.active() && Editor.showsFrames && Editor.showsFrames() && dc.GetCanvas()) {
        const bool selected = Editor.selected && Editor.selected() == this;
        const platform::gfx::Rgb c = selected ? platform::gfx::Rgb{255, 255, 0} : platform::gfx::Rgb{0, 0, 0};
        auto* canvas = dc.GetCanvas();
        canvas->fill({x, y, width, 1}, c);
        canvas->fill({x, y + height - 1, width, 1}, c);
        canvas->fill({x, y, 1, height}, c);
        canvas->fill({x + width - 1, y, 1, height}, c);
    }
    window->KeepInPushedScreens(x, y, width, height);
    if (!shadowArea.empty()) {
        window->Present(shadowArea.x, shadowArea.y, shadowArea.w, shadowArea.h);
        shadowArea = {};
    } else {
        window->Present(x, y, width, height);
    }
}

// A button's soft shadow lies around it, beyond the rectangle a redraw restores. It is cast
// once, into the background layer and the screen alike: redraws restore the button's
// rectangle from a background that already holds it and so never darken it again.
Rect ZRFwidget::CastShadow(int s) {
    const bool own = stateImages[0] || stateImages[1] || stateImages[3] || stateImages[4];
    const int i = busy ? busy + 2 : s;
    ZRFbitmap off(width, height);
    {
        ZRFdc offDc;
        offDc.SelectBitmap(&off);
        if (own)
            offDc.DrawFrame(0, 0, width, height, (lit ? stateImages[4] : stateImages[i]).get(), 255);
        else
            offDc.DrawButton(0, 0, width, height, (flags & UI_ALTERNATE_SKIN) ? 1 : 0, i);
        offDc.SelectBitmap(nullptr);
    }
    auto shadow = window->screen.MakeShadowBitmap(&off, kShadowRadius, kShadowOpacity, 0);
    if (!shadow || shadow->empty()) return {};
    const Rect at{x - 2 * kShadowRadius, y - 2 * kShadowRadius, shadow->width(), shadow->height()};
    for (ZRFdc* layer : {&window->background, &window->screen})
        if (platform::gfx::Canvas* c = layer->GetCanvas()) c->blend(at, *shadow, shadow->rect(), 255, true);
    return at;
}

void ZRFwidget::DrawKind(ZRFdc& dc, int s) {
    ZRFskin& skin = ZRFgetSkin();
    const int style = (flags & UI_ALTERNATE_SKIN) ? 1 : 0;
    int baseR = 0, baseG = 0, baseB = 0;
    if (textColourOn) {
        baseR = textR;
        baseG = textG;
        baseB = textB;
    } else if (s == 0) {
        baseR = baseG = baseB = kGreyText;
    }
    const int cellH = CellHeight(window);

    if (kind == UI_KIND_INPUT) {
        dc.SetBkMode(true);
        dc.SetTextColor(baseR, baseG, baseB);
        const int boxH = (flags & UI_SMALL) ? static_cast<int>(0.4 * cellH) - 1 : cellH / 2 - 1;
        dc.DrawFrame(x, y + height - boxH, width, boxH, skin.inputField[style][s ? 1 : 0].get(), 255);
        if (const platform::gfx::Font* captionFont = CaptionFont();
            captionFont && !CaptionAbove(flags, height)) {
            // The caption may use the whole height above the field, never more.
            const Rect box = CaptionBox(flags, width, height);
            dc.SetFont(captionFont);
            dc.DrawTextBoxW(mainLine, x + box.x, y + box.y, box.w, box.h,
                            DT_SINGLELINE | DT_BOTTOM | DT_LEFT | DT_END_ELLIPSIS);
        }
        if (busy == 1)
            dc.SetTextColor(0, 0, 0);
        else if (busy == 2)
            dc.SetTextColor(255, 255, 255);
        const unsigned align = (flags & 0x3c0) == UI_RIGHT    ? DT_RIGHT
                               : (flags & 0x3c0) == UI_CENTER ? DT_CENTER
                                                              : DT_LEFT;
        const int top = y + height - ((flags & UI_SMALL) ? 22 : 28);
        const std::wstring value = ValueShown();
        // A value wider than the field steps down through the smaller fonts, then is cut; the
        // fields of its group take the smallest size any of them needs.
        const int valueSlot = (flags & UI_SMALL) ? 2 : 3;
        const platform::gfx::Font* valueFont =
            FittingFont(skin.fonts[valueSlot].get(), valueSlot, value.c_str(), width - 16, 1 << 20);
        if (fitGroup != 0 && valueFont != nullptr)
            for (ZRFwidget* other : window->widgets) {
                if (other == this || other == nullptr || other->fitGroup != fitGroup || !other->exists ||
                    !other->visible || other->kind != UI_KIND_INPUT)
                    continue;
                const int slot = (other->flags & UI_SMALL) ? 2 : 3;
                const platform::gfx::Font* f = FittingFont(
                    skin.fonts[slot].get(), slot, other->ValueShown().c_str(), other->width - 16, 1 << 20);
                if (f != nullptr && f->line_height() < valueFont->line_height()) valueFont = f;
            }
        if (valueFont) dc.SetFont(valueFont);
        dc.DrawTextBoxW(value.c_str(), x + 8, top, width - 16, y + height - top,
                        DT_SINGLELINE | DT_VCENTER | align | DT_END_ELLIPSIS);
        return;
    }

    if (kind == UI_KIND_SCROLLBAR) {
        dc.DrawFrame(x, y, width, height, skin.scrollbar[0].get(), 255);
        const bool horizontal = width > height;
        const int t = horizontal ? height : width;
        const int L = horizontal ? width : height;
        ComputeThumb();
        const bool scrolls = scrollVisible < scrollTotal;
        if (scrolls) {
            const int bx = horizontal ? x + thumbOffset : x + 3;
            const int by = horizontal ? y + 3 : y + thumbOffset;
            const int bw = horizontal ? thumbLength : t - 6;
            const int bh = horizontal ? t - 6 : thumbLength;
            dc.DrawButton(bx, by, bw, bh, 0, s ? 1 : 0);
            if (const ZRFbitmap* grip = skin.scrollbar[horizontal ? 5 : 6].get())
                dc.DrawBitmap(bx + (bw - grip->width()) / 2, by + (bh - grip->height()) / 2, grip, 255);
        }
        const int a = t - 6;
        const int arrowState = scrolls && s ? 1 : 0;
        const int alpha = scrolls ? 192 : 128;
        const ZRFbitmap* back = skin.scrollbar[horizontal ? 3 : 1].get();
        const ZRFbitmap* fwd = skin.scrollbar[horizontal ? 4 : 2].get();
        const int b0x = x + 3, b0y = y + 3;
        const int b1x = horizontal ? x + L - 3 - a : x + 3;
        const int b1y = horizontal ? y + 3 : y + L - 3 - a;
        dc.DrawButton(b0x, b0y, a, a, 0, arrowState);
        dc.DrawButton(b1x, b1y, a, a, 0, arrowState);
        if (back) dc.DrawBitmap(b0x + (a - back->width()) / 2, b0y + (a - back->height()) / 2, back, alpha);
        if (fwd) dc.DrawBitmap(b1x + (a - fwd->width()) / 2, b1y + (a - fwd->height()) / 2, fwd, alpha);
        return;
    }

    if (kind == UI_KIND_LED) {
        dc.SetBkMode(true);
        if (font) dc.SetFont(font);
        dc.SetTextColor(baseR, baseG, baseB);
        const int shownLit = ((flags & UI_BLINK) && blinkOff) ? 0 : lit;
        const bool small = (flags & UI_SMALL) != 0;
        const int size = small ? kRoundLedSmall : kRoundLedLarge;
        const ZRFbitmap* led =
            skin.ledRound[RoundLedIndex(static_cast<int>(flags & 7), shownLit, small)].get();
        if (flags & 0x140) {
            dc.DrawBitmap(x + width - size - 3, y + (height - size) / 2 + 1, led, 255);
            if (font)
                dc.DrawTextBoxW(mainLine, x, y - 1, width - size - 4, height,
                                DT_SINGLELINE | DT_VCENTER | DT_RIGHT);
        } else {
            dc.DrawBitmap(x, y + (height - size) / 2, led, 255);
            if (font)
                dc.DrawTextBoxW(mainLine, x + size + 3, y, width - 1, height,
                                DT_SINGLELINE | DT_VCENTER | DT_LEFT);
        }
        return;
    }

    int textX = 0, textY = 0, textState = s;
    if (kind == UI_KIND_BUTTON) {
        const int i = busy ? busy + 2 : s;
        const bool own = stateImages[0] || stateImages[1] || stateImages[3] || stateImages[4];
        if (own)
            dc.DrawFrame(x, y, width, height, (lit ? stateImages[4] : stateImages[i]).get(), 255);
        else
            dc.DrawButton(x, y, width, height, style, i);
        const int markAlpha = s ? 255 : 100;
        if (CurrentLevel() < requiredLevel && height > 0.7 * cellH) {
            if (const ZRFbitmap* m = skin.buttonLock.get())
                dc.DrawBitmap(x + width - m->width() - 7, y + 7, m, markAlpha);
        } else if (HasItemList() && !icon) {
            if (const ZRFbitmap* m = skin.buttonMenu.get())
                dc.DrawBitmap(x + width - m->width() - 5, y + 5, m, markAlpha);
        } else if (flags & (UI_HOLD_TO_SET | UI_HOLD_TO_CLEAR)) {
            if (const ZRFbitmap* m = skin.buttonClock.get())
                dc.DrawBitmap(x + width - m->width() - 5, y + 5, m, s ? 127 : 50);
        }
        if (height < 28) textY += 2;
        textState = i;
    }

    // Labels and buttons.
    const int c = static_cast<int>(flags & 7);
    const bool small = (flags & UI_SMALL) != 0;
    const ZRFbitmap* roundLed = nullptr;
    if (c) {
        if (flags & UI_LED_ROUND) {
            roundLed = skin.ledRound[RoundLedIndex(lit > 0 ? c : 0, 1, small)].get();
        } else if ((flags & UI_LED_VERTICAL) || width < 28) {
            dc.DrawBitmap(x + 4, y + 3, skin.vbarLed[BarColour(lit > 0 ? c : 0)].get(), 255);
            const uint32_t align = flags & 0x3c0;
            const bool leftText = align == UI_BOTTOMLEFT || align == UI_LEFT || align == UI_TOPLEFT;
            if (flags & UI_TRISTATE) {
                dc.DrawBitmap(x + 13, y + 3, skin.vbarLed[BarColour(lit >= 2 ? c : 0)].get(), 255);
                if (leftText) textX += 8;
            }
            if (leftText) textX += 10;
        } else {
            dc.DrawBitmap(x + 4, y + 4, skin.barLed[BarColour(lit > 0 ? c : 0)].get(), 255);
            if (flags & UI_TRISTATE)
                dc.DrawBitmap(x + 4, y + 12, skin.barLed[BarColour(lit >= 2 ? c : 0)].get(), 255);
        }
    }
    dc.SetClip(x, y, width, height, ZRF_RGN_COPY);
    ZRFimage shownIcon = icon;
    if (icon && lit && s && !c && !(flags & UI_ICON_FIXED) && iconName[0]) {
        const std::string recoloured = std::string(iconName) + "#000000FF";
        if (ZRFimage r = ZRFloadImage(recoloured, true, true)) shownIcon = r;
    }
    for (const ZRFbitmap* img : std::initializer_list<const ZRFbitmap*>{roundLed, shownIcon.get()}) {
        if (!img) continue;
        const int ix = (flags & UI_ICON_LEFT)    ? x + 8
                       : (flags & UI_ICON_RIGHT) ? x + width - img->width() - 8
                                                 : x + (width - img->width()) / 2;
        dc.DrawBitmap(ix, y + (height - img->height()) / 2, img, s ? 255 : 100);
    }
    if ((flags & UI_SHADOW) && kind == UI_KIND_LABEL && font) {
        ZRFbitmap off(width, height);
        ZRFdc offDc;
        offDc.SelectBitmap(&off);
        DrawTexts(offDc, textX, textY, -1);
        offDc.SelectBitmap(nullptr);
        BlendShadow(dc, x, y, off, kLabelShadowRadius, kShadowOpacity, 1);
    }
    DrawTexts(dc, x + textX, y + textY, textState);
    dc.SetClip(0, 0, 0, 0, 0);
    if (child && child->exists && child != this) child->Draw();
}

void ZRFwidget::DrawTexts(ZRFdc& dc, int tx, int ty, int state) {
    if (!font) return;
    if (state < 0)
        dc.SetTextColor(255, 255, 255);
    else if (textColourOn)
        dc.SetTextColor(textR, textG, textB);
    else if (lit && !hasLedColour && state != 0)
        dc.SetTextColor(0, 0, 255);
    else if (state != 0)
        dc.SetTextColor(0, 0, 0);
    else
        dc.SetTextColor(kGreyText, kGreyText, kGreyText);
    dc.SetBkMode(true);
    dc.SetFont(font);
    const int W = width, H = height, mh = marginH, mv = marginV;

    if (columns[0] != 0) {
        std::wstring rest = mainLine;
        int sum = 0;
        bool ended = false;
        for (int k = 0; k <= ZRF_WIDGET_COLUMNS; ++k) {
            const size_t bar = rest.find(L'|');
            const std::wstring cell = rest.substr(0, bar);
            uint32_t entry = 0;
            if (!ended) {
                entry = columns[k];
                if (entry == 0) ended = true;
            }
            const int w = entry > 0xffff ? static_cast<int>(entry >> 16) : W - sum;
            const unsigned format = (entry & 0xdb) | 0x24;
            dc.DrawTextBoxW(cell.c_str(), tx + mh + sum, ty + mv, w - 2 * mh, H - 2 * mv, format);
            sum += w;
            if (bar == std::wstring::npos) break;
            rest = rest.substr(bar + 1);
        }
        return;
    }

    if (firstLine[0]) {
        if ((flags & 0x3c0) == UI_CENTER) {
            std::wstring both = std::wstring(firstLine) + L"\n" + mainLine;
            Rect r{0, 0, W, H};
            dc.DrawTextW(both.c_str(), -1, &r, DT_CALCRECT | DT_CENTER);
            Rect at{tx + (W - r.w) / 2, ty + (H - r.h) / 2, r.w, r.h};
            dc.DrawTextW(both.c_str(), -1, &at, DT_CENTER | DT_NOCLIP);
        } else {
            dc.DrawTextBoxW(firstLine, tx + 7, ty + H - 36, W - 12, 16,
                            DT_SINGLELINE | DT_BOTTOM | DT_LEFT | DT_END_ELLIPSIS);
            dc.DrawTextBoxW(mainLine, tx + 7, ty + H - 22, W - 12, 16,
                            DT_SINGLELINE | DT_BOTTOM | DT_LEFT | DT_END_ELLIPSIS);
        }
        return;
    }

    unsigned format = DT_SINGLELINE;
    switch (flags & 0x3c0) {
        case UI_BOTTOMCENTER:
            format |= DT_BOTTOM | DT_CENTER;
            break;
        case UI_BOTTOMRIGHT:
            format |= DT_BOTTOM | DT_RIGHT;
            break;
        case UI_LEFT:
            format |= DT_VCENTER | DT_LEFT;
            break;
        case UI_CENTER:
            format |= DT_VCENTER | DT_CENTER;
            break;
        case UI_RIGHT:
            format |= DT_VCENTER | DT_RIGHT;
            break;
        case UI_TOPLEFT:
            format |= DT_TOP | DT_LEFT;
            break;
        case UI_TOPCENTER:
            format |= DT_TOP | DT_CENTER;
            break;
        case UI_TOPRIGHT:
            format |= DT_TOP | DT_RIGHT;
            break;
        case UI_LEFT_ELLIPSIS:
            format |= DT_VCENTER | DT_LEFT | DT_END_ELLIPSIS;
            break;
        case UI_LEFT_FIT: {
            format |= DT_VCENTER | DT_LEFT;
            // Step down through the panel's fonts until the text fits, never below TINY.
            if (dc.GetTextExtentW(mainLine, -1).w > W - 10)
                for (const platform::gfx::Font* f : SmallerFonts(static_cast<int>((flags >> 3) & 7))) {
                    dc.SetFont(f);
                    if (dc.GetTextExtentW(mainLine, -1).w <= W - 10) break;
                }
            break;
        }
        default:
            format |= DT_BOTTOM | DT_LEFT;
            break;
    }
    // A single line wider than its box is cut with an ellipsis, never in the middle of a glyph.
    dc.DrawTextBoxW(mainLine, tx + mh, ty + mv, W - 2 * mh, H - 2 * mv, format | DT_END_ELLIPSIS);
}

const platform::gfx::Font* ZRFwidget::CaptionFont() const {
    if (!font || kind != UI_KIND_INPUT) return font;
    const Rect box = CaptionBox(flags, width, height);
    return FittingFont(font, static_cast<int>((flags >> 3) & 7), mainLine, box.w, box.h);
}

bool ZRFwidget::TextFits() const {
    if (!font || mainLine[0] == 0) return true;
    if (kind == UI_KIND_INPUT) {
        const Rect box = CaptionBox(flags, width, height);
        return Fits(CaptionFont(), mainLine, box.w, box.h);
    }
    if (kind != UI_KIND_LABEL && kind != UI_KIND_BUTTON) return true;
    // Column rows, two-line texts and texts cut with an ellipsis are laid out otherwise.
    const uint32_t align = flags & 0x3c0;
    if (columns[0] != 0 || firstLine[0] != 0 || std::wcschr(mainLine, L'\n') != nullptr ||
        align == UI_LEFT_ELLIPSIS || align == UI_LEFT_FIT)
        return true;
    return Fits(font, mainLine, width - 2 * marginH, height - 2 * marginV);
}
