// The two floating pages of the layout editor: "ImageProperties" (repeat, tiling and step of
// the image a double touch selected) and "Settings" (media width, nesting spacings, repeat
// unit). The page arithmetic lives in ImagePropertiesForm so it runs without a window; the
// pages move its values to and from their parameters.
//
// Threads: the user-interface thread only.
#pragma once

#include <cstdint>

#include "frameworklib/ui/zrf_page.h"
#include "operator/layout_editor.h"

// The values of the image-properties page (parameters 60 to 67) and their rules.
struct ImagePropertiesForm {
    static constexpr int kMaxFraction = 8;  // "<Other>"

    // What the page shows.
    double repeatX = 0, repeatY = 0;  // in the repeat unit (mm, m or inch)
    int32_t stepX = 0, stepY = 0;     // dots
    double tilesX = 0, tilesY = 0;
    int fractionX = 0, fractionY = 0;  // index into "0", "1/2" ... "1/8", "<Other>"
    double repeatXMax = 0;

    // The image and the editor it is read against.
    double u = 1;  // the repeat unit's size in mm
    bool metres = false;
    double scale = 1;
    int32_t editorWidth = 0, imageX = 0;
    int32_t widthPx = 1, heightPx = 1;
    double widthMm = 0, lengthMm = 0;
    int32_t widthDots = 0, heightDots = 0;

    static double Unit(int layoutUnit, int repeatUnit);
    // The fraction shown for a step over an image of `dots`.
    static int Fraction(int32_t dots, int32_t step);

    void Open(const LayoutEditor& editor, const PlacedImage& e);
    // One field changed by the operator (the page's widget id); `choice` is the index chosen
    // for 66 and 67, the new repeat unit (0 mm, 1 m) for 80.
    void Changed(int id, int choice = 0);
    // Writes the values into the entry; true when anything differs from before.
    bool Apply(PlacedImage& e) const;
};

class UI_PAGE_ImageProperties : public ZRFpage {
  public:
    UI_PAGE_ImageProperties();
    void Update(bool) override {}
    bool Command(int id, bool async) override;
    void Describe(ZRFpage* target, bool offscreen) override;
    void Shown() override;

    ImagePropertiesForm form;
    PlacedImage before;  // the entry when the page opened
    int index = -1;      // -1: no image selected

  private:
    void ToParameters();
    void FromParameters();
};

class UI_PAGE_Settings : public ZRFpage {
  public:
    UI_PAGE_Settings();
    void Update(bool) override;
    void Shown() override;
    bool Command(int id, bool async) override;
    void Describe(ZRFpage* target, bool offscreen) override;
};

// Registers "ImageProperties" and "Settings" (idempotent).
void RegisterLayoutPages();
UI_PAGE_ImageProperties& ImagePropertiesPage();
UI_PAGE_Settings& SettingsPage();
