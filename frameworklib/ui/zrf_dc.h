// ZRFdc: the drawing context of a layer. Every operation draws into the selected bitmap;
// the framework's pixel algorithms (nine-slice, shadows, Gaussian blur) work on the raw
// premultiplied B,G,R,A bytes, and blends and text go through the platform canvas.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/gfx/bitmap.h"
#include "platform/gfx/canvas.h"
#include "platform/gfx/font.h"
#include "platform/gfx/region.h"

using ZRFbitmap = platform::gfx::Bitmap;
using ZRFimage = std::shared_ptr<ZRFbitmap>;

// Region combine modes of ZRFdc::SetClip.
inline constexpr int ZRF_RGN_AND = 1;
inline constexpr int ZRF_RGN_OR = 2;
inline constexpr int ZRF_RGN_XOR = 3;
inline constexpr int ZRF_RGN_DIFF = 4;
inline constexpr int ZRF_RGN_COPY = 5;

// Text formats (DrawText*).
inline constexpr unsigned DT_LEFT = platform::gfx::text::kLeft;
inline constexpr unsigned DT_TOP = platform::gfx::text::kTop;
inline constexpr unsigned DT_CENTER = platform::gfx::text::kCenter;
inline constexpr unsigned DT_RIGHT = platform::gfx::text::kRight;
inline constexpr unsigned DT_VCENTER = platform::gfx::text::kVCenter;
inline constexpr unsigned DT_BOTTOM = platform::gfx::text::kBottom;
inline constexpr unsigned DT_WORDBREAK = platform::gfx::text::kWordBreak;
inline constexpr unsigned DT_SINGLELINE = platform::gfx::text::kSingleLine;
inline constexpr unsigned DT_NOCLIP = platform::gfx::text::kNoClip;
inline constexpr unsigned DT_CALCRECT = platform::gfx::text::kCalcRect;
inline constexpr unsigned DT_END_ELLIPSIS = platform::gfx::text::kEndEllipsis;

class ZRFdc {
  public:
    ZRFdc();
    ~ZRFdc();
    ZRFdc(const ZRFdc&) = delete;
    ZRFdc& operator=(const ZRFdc&) = delete;

    // Selects the target bitmap (borrowed); returns the one selected before.
    ZRFbitmap* SelectBitmap(ZRFbitmap* bitmap);
    ZRFbitmap* GetBitmap() const { return target_; }
    // Canvas on the target for plain drawing (fills, lines); null without a target.
    platform::gfx::Canvas* GetCanvas() { return canvas_.get(); }

    void DrawFrame(int x, int y, int w, int h, const ZRFbitmap* image, int alpha);
    void DrawBevel(int x, int y, int w, int h, int style, bool filled);
    void DrawButton(int x, int y, int w, int h, int style, int state);
    void DrawRectFrame(int x, int y, int w, int h, int style, bool filled);
    void DrawBitmap(int x, int y, const ZRFbitmap* bitmap, int alpha);
    void DrawBitmapStretched(int x, int y, int w, int h, const ZRFbitmap* bitmap, int alpha, bool skip);
    void FillRectAlpha(int x, int y, int w, int h, int r, int g, int b, int alpha);

    // Text: narrow texts are UTF-8. count < 0 = up to the terminating zero. rect is
    // (left, top, width, height); DT_CALCRECT measures into it. Returns the text height.
    int DrawTextA(const char* text, int count, platform::gfx::Rect* rect, unsigned format);
    int DrawTextW(const wchar_t* text, int count, platform::gfx::Rect* rect, unsigned format);
    int DrawTextBoxA(const char* text, int x, int y, int w, int h, unsigned format);
    int DrawTextBoxW(const wchar_t* text, int x, int y, int w, int h, unsigned format);
    void PrintText(int x, int y, int w, int h, const char* format, ...) __attribute__((format(printf, 6, 7)));
    platform::gfx::Size GetTextExtentA(const char* text, int count);
    platform::gfx::Size GetTextExtentW(const wchar_t* text, int count);
    // Panel font (flags >> 3) & 7 when it exists; else nothing changes.
    void SelectFont(uint32_t flags);
    void SetFont(const platform::gfx::Font* font);
    const platform::gfx::Font* GetFont() const { return font_; }
    void SetTextColor(int r, int g, int b);
    void SetBkMode(bool transparent, int r = 255, int g = 255, int b = 255);

    void SetClip(int x, int y, int w, int h, int mode);
    const platform::gfx::Region* GetClip() const { return hasClip_ ? &clip_ : nullptr; }

    std::unique_ptr<ZRFbitmap> MakeShadowBitmap(const ZRFbitmap* source, int radius, int opacity, int mode);
    void DrawShadow(int x, int y, const ZRFbitmap* source, int radius, int offsetMode, int mode);
    void DrawRectShadow(int x, int y, int w, int h, int radius, int offsetMode, int alpha);

    // Blurs one byte channel of 4-byte pixels: data points at the channel's byte of pixel 0,
    // work is a second buffer of the same size; the result ends in work.
    static void GaussianBlur(uint8_t* data, uint8_t* work, int x, int y, int w, int h, int sigma, int stride);
    // The three box widths the blur uses for sigma (exposed for tests).
    static void BlurBoxes(int sigma, int boxes[3]);

  private:
    void Rebuild();
    ZRFbitmap* target_ = nullptr;
    std::unique_ptr<platform::gfx::Canvas> canvas_;
    platform::gfx::Region clip_;
    bool hasClip_ = false;
    const platform::gfx::Font* font_ = nullptr;
    platform::gfx::Rgb textColour_;
    bool bkTransparent_ = true;
    platform::gfx::Rgb bkColour_{255, 255, 255};
};
