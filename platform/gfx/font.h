// Fonts through fontconfig and FreeType. Heights follow the convention of the panel's font
// list: a positive height is the cell height (ascent + descent), a negative one the em size.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/gfx/bitmap.h"

namespace platform::gfx {

struct FontDesc {
    std::string face = "Sans";
    int height = 16;   // > 0 cell height, < 0 character (em) height, 0 = 16
    int width = 0;     // average character width, 0 = the face's own
    int weight = 400;  // 400 normal, 700 bold
    bool italic = false;
};

class Font {
  public:
    // Resolves the face through fontconfig (process-private font files included).
    explicit Font(const FontDesc& desc);
    ~Font();
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

    const FontDesc& desc() const { return desc_; }
    // The file fontconfig chose; empty when nothing matched (drawing then uses cairo's toy font).
    const std::string& file() const { return file_; }
    std::string family() const;
    double pixel_size() const { return pixel_size_; }
    int ascent() const;
    int descent() const;
    int line_height() const { return ascent() + descent(); }

    struct Impl;
    Impl* impl() const { return impl_.get(); }

  private:
    FontDesc desc_;
    std::string file_;
    double pixel_size_ = 16;
    std::unique_ptr<Impl> impl_;
};

// Adds a font file for this process only (other programs do not see it). False on failure.
bool add_private_font(const std::string& path);
// Forgets every private font file added so far.
void clear_private_fonts();
// Family name of a font file, or empty.
std::string font_file_family(const std::string& path);

}  // namespace platform::gfx
