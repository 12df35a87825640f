/*
 * Resolves a FontDesc to a scalable font file through fontconfig, opens it with FreeType under one
 * mutex and wraps it in a cairo face and scaled font whose rounded-up extents give the ascent and
 * descent canvases use as line height. If no file matches or FreeType fails, a cairo sans-serif
 * toy face is used. Private font files can be added to or cleared from fontconfig's current
 * configuration.
 */
#include "platform/gfx/font.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <cmath>
#include <mutex>

#include "platform/gfx/font_impl.h"

namespace platform::gfx {
namespace {

// FreeType's library object is not thread-safe for face creation; one lock covers it.
std::mutex g_ft_mutex;
// Created on first use by ft_library, which is called with g_ft_mutex held.
FT_Library g_ft = nullptr;
const cairo_user_data_key_t kFaceKey{};

FT_Library ft_library() {
    if (!g_ft) FT_Init_FreeType(&g_ft);
    return g_ft;
}

// Runs when cairo frees the font face, closing the FreeType face under the creation lock.
void done_face(void* p) {
    std::lock_guard<std::mutex> lock(g_ft_mutex);
    FT_Done_Face(static_cast<FT_Face>(p));
}

int fc_weight(int weight) {
    // 650 gives demibold, 250 light; 0, negatives and 301-499 give regular.
    if (weight >= 700) return FC_WEIGHT_BOLD;
    if (weight >= 600) return FC_WEIGHT_DEMIBOLD;
    if (weight >= 500) return FC_WEIGHT_MEDIUM;
    if (weight > 0 && weight <= 300) return FC_WEIGHT_LIGHT;
    return FC_WEIGHT_REGULAR;
}

}  // namespace

Font::Impl::~Impl() {
    if (scaled) cairo_scaled_font_destroy(scaled);
    if (face) cairo_font_face_destroy(face);
}

Font::Font(const FontDesc& desc) : desc_(desc), impl_(std::make_unique<Impl>()) {
    FcInit();
    FcPattern* pat = FcPatternCreate();
    FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(desc.face.c_str()));
    FcPatternAddInteger(pat, FC_WEIGHT, fc_weight(desc.weight));
    FcPatternAddInteger(pat, FC_SLANT, desc.italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
    FcConfigSubstitute(nullptr, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult res;
    FcPattern* match = FcFontMatch(nullptr, pat, &res);
    int index = 0;
    if (match) {
        FcChar8* file = nullptr;
        if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file)
            file_ = reinterpret_cast<const char*>(file);
        FcPatternGetInteger(match, FC_INDEX, 0, &index);
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pat);

    // 0 means 16; a negative height is the em itself, a positive one the cell height converted
    // below.
    int height = desc.height == 0 ? 16 : desc.height;
    double em = std::abs(height);
    FT_Face ft = nullptr;
    if (!file_.empty()) {
        std::lock_guard<std::mutex> lock(g_ft_mutex);
        if (FT_New_Face(ft_library(), file_.c_str(), index, &ft) != 0) ft = nullptr;
    }
    if (ft) {
        auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(ft, FT_SFNT_OS2));
        const double upem = ft->units_per_EM ? ft->units_per_EM : 2048;
        double cell = 0;
        // The cell is the OS/2 Windows ascent plus descent, else ascender minus the negative
        // descender, in font units.
        if (os2 && os2->version != 0xFFFF) cell = os2->usWinAscent + os2->usWinDescent;
        if (cell <= 0) cell = ft->ascender - ft->descender;
        // A positive height is the cell height: the em is the matching fraction of it.
        if (height > 0 && cell > 0) em = height * upem / cell;
        // Stretches x so the average character is width pixels: width 8 against 1000 units at em
        // 16 (7.8125 pixels) gives sx 1.024.
        if (desc.width > 0 && os2 && os2->xAvgCharWidth > 0)
            impl_->sx = desc.width / (os2->xAvgCharWidth * em / upem);
        // Synthetic bold/italic where the file lacks them is left to cairo's defaults.
        impl_->face = cairo_ft_font_face_create_for_ft_face(ft, 0);
        // The cairo face now owns the FreeType face and calls done_face when destroyed.
        cairo_font_face_set_user_data(impl_->face, &kFaceKey, ft, done_face);
    } else {
        impl_->face = cairo_toy_font_face_create(
            "sans-serif", desc.italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
            desc.weight >= 600 ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    }
    pixel_size_ = em;
    cairo_matrix_t fm, ctm;
    cairo_matrix_init_scale(&fm, em * impl_->sx, em);
    cairo_matrix_init_identity(&ctm);
    cairo_font_options_t* opt = cairo_font_options_create();
    cairo_font_options_set_antialias(opt, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_metrics(opt, CAIRO_HINT_METRICS_ON);
    impl_->scaled = cairo_scaled_font_create(impl_->face, &fm, &ctm, opt);
    cairo_font_options_destroy(opt);
    cairo_font_extents_t fe;
    cairo_scaled_font_extents(impl_->scaled, &fe);
    // Rounding up keeps ascent plus descent from undercutting the font's extents.
    impl_->ascent = static_cast<int>(std::ceil(fe.ascent));
    impl_->descent = static_cast<int>(std::ceil(fe.descent));
}

Font::~Font() = default;

int Font::ascent() const {
    return impl_->ascent;
}
int Font::descent() const {
    return impl_->descent;
}

std::string Font::family() const {
    return file_.empty() ? std::string("sans-serif") : font_file_family(file_);
}

bool add_private_font(const std::string& path) {
    FcInit();
    return FcConfigAppFontAddFile(FcConfigGetCurrent(), reinterpret_cast<const FcChar8*>(path.c_str())) ==
           FcTrue;
}

void clear_private_fonts() {
    FcInit();
    FcConfigAppFontClear(FcConfigGetCurrent());
}

std::string font_file_family(const std::string& path) {
    std::string out;
    // Face 0 of the file; an unreadable file gives an empty family.
    FcPattern* p = FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(path.c_str()), 0, nullptr, nullptr);
    if (p) {
        FcChar8* fam = nullptr;
        if (FcPatternGetString(p, FC_FAMILY, 0, &fam) == FcResultMatch && fam)
            out = reinterpret_cast<const char*>(fam);
        FcPatternDestroy(p);
    }
    return out;
}

}  // namespace platform::gfx
