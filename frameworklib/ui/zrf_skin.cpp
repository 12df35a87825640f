/*
 * Finds, loads, recolours, composes and caches skin images, and reads the skin fonts into the
 * process-wide ZRFskin. Parse splits an image name into a base and an optional box size, colour
 * and offset. ZRFfindImageFile turns the base into a file path, and LoadOne loads the file, scales
 * it and recolours it. ZRFloadImage adds the name-keyed cache and "+" compositions on top. The
 * cache is guarded by g_cacheMutex and capped at ZRF_IMAGE_CACHE_MAX. ZRFloadFonts registers the
 * skin's private font files, then applies Fonts.txt through ZRFparseFontsTxt.
 */
#include "frameworklib/ui/zrf_skin.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/gfx/canvas.h"
#include "platform/gfx/image_io.h"

namespace fs = std::filesystem;
using platform::gfx::Bitmap;
using platform::gfx::Canvas;

namespace {

// Every read and write of g_cache takes this lock.
std::mutex g_cacheMutex;
// The values are shared pointers, so clearing the cache drops only its own reference; callers keep
// their bitmaps.
std::map<std::string, ZRFimage> g_cache;  // sorted by name, byte-wise

// Joins two path parts with one '/'; '\' in either part counts as a separator.
std::string Join(std::string a, std::string b) {
    std::replace(a.begin(), a.end(), '\\', '/');
    std::replace(b.begin(), b.end(), '\\', '/');
    // Join("Skins\\Default", "/a.png") gives "Skins/Default/a.png"; Join("", "x") gives "x", with
    // no leading slash.
    if (a.empty()) return b;
    if (b.empty()) return a;
    if (a.back() == '/') a.pop_back();
    if (!b.empty() && b.front() == '/') b.erase(0, 1);
    return a + "/" + b;
}

// Parsed parts of an image name. The has* flags tell whether a size or colour was given, and the
// offset defaults to 0,0.
struct ImageName {
    std::string base;
    bool hasSize = false;
    int w = 0, h = 0;
    bool hasColour = false;
    uint8_t a = 0, r = 0, g = 0, b = 0;
    int ox = 0, oy = 0;
};

// "ok[40,30]#FF00FF00(5,7)" gives base "ok", a 40x30 box, a=FF r=00 g=FF b=00, and offset 5,7.
// Each part is searched for separately, so the order of the parts in the name does not matter.
ImageName Parse(const std::string& name) {
    ImageName n;
    const size_t end = name.find_first_of("#([");
    n.base = name.substr(0, end);
    // Bases longer than ZRF_IMAGE_BASE_MAX are cut, not rejected.
    if (n.base.size() > ZRF_IMAGE_BASE_MAX) n.base.resize(ZRF_IMAGE_BASE_MAX);
    const size_t sq = name.find('[');
    // The size counts only when both numbers parse and are positive; "[0,5]" is ignored.
    if (sq != std::string::npos && std::sscanf(name.c_str() + sq + 1, "%d,%d", &n.w, &n.h) == 2 && n.w > 0 &&
        n.h > 0)
        n.hasSize = true;
    const size_t hash = name.find('#');
    unsigned a, r, g, b;
    if (hash != std::string::npos &&
        std::sscanf(name.c_str() + hash + 1, "%02X%02X%02X%02X", &a, &r, &g, &b) == 4) {
        n.hasColour = true;
        n.a = static_cast<uint8_t>(a);
        n.r = static_cast<uint8_t>(r);
        n.g = static_cast<uint8_t>(g);
        n.b = static_cast<uint8_t>(b);
    }
    const size_t par = name.find('(');
    // A partial parse keeps what sscanf stored: "(5" sets ox=5 and leaves oy at 0.
    if (par != std::string::npos) std::sscanf(name.c_str() + par + 1, "%d,%d", &n.ox, &n.oy);
    return n;
}

// Hexcone colour of hue h (0..6), saturation s and value v.
void Hexcone(double h, double s, double v, double out[3]) {
    // The integer part of h picks one of six hue sectors, and f is the position within that
    // sector. h=7.5 gives sector 1 with f=0.5. h=-0.5 gives floor -1, remainder -1, which the
    // switch shifts to sector 5.
    const int i = static_cast<int>(std::floor(h)) % 6;
    const double f = h - std::floor(h);
    const double p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
    switch (i < 0 ? i + 6 : i) {
        case 0:
            out[0] = v, out[1] = t, out[2] = p;
            break;
        case 1:
            out[0] = q, out[1] = v, out[2] = p;
            break;
        case 2:
            out[0] = p, out[1] = v, out[2] = t;
            break;
        case 3:
            out[0] = p, out[1] = q, out[2] = v;
            break;
        case 4:
            out[0] = t, out[1] = p, out[2] = v;
            break;
        default:
            out[0] = v, out[1] = p, out[2] = q;
            break;
    }
}

ZRFimage LoadOne(const std::string& name, bool optional) {
    const ImageName n = Parse(name);
    const std::string file = ZRFfindImageFile(n.base);
    // Only optional loads return null. A required load goes on with an empty bitmap, so the caller
    // always gets an image object.
    if (file.empty() && optional) return nullptr;
    // Without a file the last candidate is tried, which gives no image.
    Bitmap image = file.empty() ? Bitmap() : platform::gfx::load_image(file);
    if (image.empty() && optional) return nullptr;
    ZRFimage out;
    if (n.hasSize) {
        out = std::make_shared<Bitmap>(n.w, n.h);
        if (!image.empty() && !out->empty()) {
            // Scales to fit the box while keeping the aspect ratio, and centres the result. A
            // 100x50 image in a 40x40 box gives s=min(0.4,0.8)=0.4, so it is drawn as 40x20 at
            // (0,10).
            const double s =
                std::min(static_cast<double>(n.w) / image.width(), static_cast<double>(n.h) / image.height());
            const int dw = static_cast<int>(s * image.width()), dh = static_cast<int>(s * image.height());
            Canvas c(*out);
            c.blend({(n.w - dw) / 2, (n.h - dh) / 2, dw, dh}, image, image.rect(), 255, true);
        }
        out->set_dimension({n.w, n.h});
    } else {
        // Without a box, the loaded bitmap itself is used, which may be empty for a required load.
        out = std::make_shared<Bitmap>(std::move(image));
    }
    // The recolouring works on the scaled result, after any box fitting.
    if (n.hasColour) ZRFrecolour(*out, n.a, n.r, n.g, n.b);
    return out;
}

void CachePut(const std::string& name, const ZRFimage& image) {
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    // A full cache keeps what it has; the image is still returned to the caller.
    if (g_cache.size() >= ZRF_IMAGE_CACHE_MAX && !g_cache.count(name)) return;
    g_cache[name] = image;
}

}  // namespace

// Function-local static, so it is built on first use.
ZRFskin& ZRFgetSkin() {
    static ZRFskin skin;
    return skin;
}

std::string ZRFfindImageFile(const std::string& base) {
    const ZRFskin& skin = ZRFgetSkin();
    std::vector<std::string> roots{""};
    if (!skin.embedded && !skin.dataFolder.empty()) roots.push_back(skin.dataFolder);
    static const char* const kExtensions[] = {".png", ".jpg", ".tif"};
    for (const std::string& root : roots)
        for (const std::string& folder : {skin.skinFolder, skin.defaultSkinFolder, std::string()})
            for (const char* ext : kExtensions) {
                const std::string candidate = Join(Join(root, folder), base + ext);
                std::error_code ec;
                if (fs::is_regular_file(candidate, ec)) return candidate;
            }
    return {};
}

void ZRFrecolour(Bitmap& bitmap, uint8_t A, uint8_t R, uint8_t G, uint8_t B) {
    uint8_t* p = bitmap.bits();
    const size_t n = static_cast<size_t>(bitmap.width()) * bitmap.height();
    // With alpha zero, every pixel takes the plain colour scaled by its own alpha, and alpha stays
    // unchanged. R=255 on a pixel of alpha 128 gives red 128.
    if (A == 0) {
        for (size_t i = 0; i < n; ++i, p += 4) {
            const int a = p[3];
            p[0] = static_cast<uint8_t>(B * a / 255);
            p[1] = static_cast<uint8_t>(G * a / 255);
            p[2] = static_cast<uint8_t>(R * a / 255);
        }
        return;
    }
    // Hue (0..6), saturation and value of the target colour. R=255, G=128, B=0 gives mx=r=1,
    // H≈0.502, S=1, V=1.
    const double r = R / 255.0, g = G / 255.0, b = B / 255.0;
    const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
    double H = 0;
    if (mx > mn) {
        const double d = mx - mn;
        if (mx == r)
            H = std::fmod((g - b) / d + 6.0, 6.0);
        else if (mx == g)
            H = 2.0 + (b - r) / d;
        else
            H = 4.0 + (r - g) / d;
    }
    const double S = mx > 0 ? (mx - mn) / mx : 0;
    const double V = mx;
    for (size_t i = 0; i < n; ++i, p += 4) {
        const int a = p[3];
        // Channels in red-green-blue order, scaled to 0..1 and multiplied once more by the pixel's
        // alpha.
        const double c[3] = {p[2] * a / 255.0 / 255.0, p[1] * a / 255.0 / 255.0, p[0] * a / 255.0 / 255.0};
        const double cmax = std::max({c[0], c[1], c[2]}), cmin = std::min({c[0], c[1], c[2]});
        // The pixel's own saturation times the target's gives the new saturation, so grey pixels
        // stay grey. Colour comes from the target hue at the target value times the pixel's
        // brightest channel.
        const double s = cmax > 0 ? (cmax - cmin) / cmax : 0;
        const double ns = s * S;
        double out[3];
        if (ns != 0) {
            Hexcone(H, ns, V * cmax, out);
        } else {
            // Grey pixels become grey at twice V times the mean channel, capped at 0.9; V=1 with a
            // mean of 0.3 gives 0.6.
            const double grey = std::min(0.9, 2.0 * V * (c[0] + c[1] + c[2]) / 3.0);
            out[0] = out[1] = out[2] = grey;
        }
        // The new alpha is the old one scaled by A: A=128 on alpha 255 gives 128.
        const int na = A * a / 255;
        // Colour never exceeds alpha: a premultiplied pixel above it would overflow blends.
        auto byte = [&](double comp) {
            return static_cast<uint8_t>(std::min(static_cast<int>(comp * A), na));
        };
        p[2] = byte(out[0]);
        p[1] = byte(out[1]);
        p[0] = byte(out[2]);
        p[3] = static_cast<uint8_t>(na);
    }
}

ZRFimage ZRFloadImage(const std::string& name, bool useCache, bool optional) {
    // The cache is consulted first only when useCache is set.
    if (useCache) {
        std::lock_guard<std::mutex> lock(g_cacheMutex);
        auto it = g_cache.find(name);
        if (it != g_cache.end()) return it->second;
    }
    if (name.find('+') != std::string::npos) {
        {
            // Compositions are always cached, so a later ask finds them whatever useCache says.
            std::lock_guard<std::mutex> lock(g_cacheMutex);
            auto it = g_cache.find(name);
            if (it != g_cache.end()) return it->second;
        }
        // Splits at '+': "a+b(3,4)" gives "a" and "b(3,4)", and "a++b" gives an empty middle part.
        std::vector<std::string> parts;
        size_t start = 0;
        while (true) {
            const size_t plus = name.find('+', start);
            parts.push_back(name.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
            if (plus == std::string::npos) break;
            start = plus + 1;
        }
        // The first part is loaded as required, so it is never null. The result is a copy of it,
        // so drawing the other parts never changes the first part's bitmap.
        ZRFimage first = LoadOne(parts[0], false);
        auto result = std::make_shared<Bitmap>(*first);
        for (size_t i = 1; i < parts.size(); ++i) {
            ZRFimage part = LoadOne(parts[i], false);
            // Empty parts, and an empty base, add nothing.
            if (!part || part->empty() || result->empty()) continue;
            const ImageName n = Parse(parts[i]);
            Canvas c(*result);
            // Each part is drawn at its own "(x,y)" offset at its own size, after any box scaling
            // that part's name asks for.
            c.blend({n.ox, n.oy, part->width(), part->height()}, *part, part->rect(), 255, true);
        }
        CachePut(name, result);
        return result;
    }
    ZRFimage image = LoadOne(name, optional);
    // Null results from optional loads are not cached, so a later call looks for the file again.
    if (image && useCache) CachePut(name, image);
    return image;
}

void ZRFclearImageCache() {
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    g_cache.clear();
}

size_t ZRFimageCacheSize() {
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    return g_cache.size();
}

void ZRFparseFontsTxt(const std::string& text) {
    // The position in this table is the slot index, DEFAULT being 0 and NONE 7.
    static const char* const kKeys[UI_FONT_SLOT_COUNT] = {"DEFAULT", "TINY", "SMALL", "MEDIUM",
                                                          "BIG",     "HUGE", "BOOT",  "NONE"};
    ZRFskin& skin = ZRFgetSkin();
    size_t pos = 0;
    while (pos < text.size()) {
        // Pieces of at most 63 characters, each ending at a line end (like reading with fgets).
        size_t end = pos;
        // A line longer than the chunk is split: a 70-character line gives a 63-character piece
        // and a 7-character piece, each parsed as a line of its own.
        while (end < text.size() && end - pos < static_cast<size_t>(ZRF_FONTS_TXT_CHUNK)) {
            if (text[end++] == '\n') break;
        }
        std::string piece = text.substr(pos, end - pos);
        pos = end;
        std::vector<std::string> fields;
        size_t s = 0;
        // Takes the first three non-empty comma fields, so "BIG,,Arial,20" reads BIG, Arial and
        // 20. Any further fields are ignored.
        while (s <= piece.size() && fields.size() < 3) {
            size_t c = piece.find(',', s);
            std::string f = piece.substr(s, c == std::string::npos ? std::string::npos : c - s);
            if (!f.empty()) fields.push_back(f);
            if (c == std::string::npos) break;
            s = c + 1;
        }
        if (fields.size() < 3) continue;
        int slot = -1;
        for (int i = 0; i < UI_FONT_SLOT_COUNT; ++i)
            if (fields[0] == kKeys[i]) slot = i;
        if (slot < 0) continue;
        platform::gfx::FontDesc d;
        d.face = fields[1];
        // atoi stops at the first non-digit, so "20\n" gives 20 and text that is not a number
        // gives 0.
        d.height = std::atoi(fields[2].c_str());
        // Every font from Fonts.txt is made at weight 400.
        d.weight = 400;
        auto font = std::make_unique<platform::gfx::Font>(d);
        // Two fonts count as equal when their descriptions and resolved font files match.
        const auto same = [&font](const std::unique_ptr<platform::gfx::Font>& f) {
            const platform::gfx::FontDesc& a = f->desc();
            const platform::gfx::FontDesc& b = font->desc();
            return a.face == b.face && a.height == b.height && a.width == b.width && a.weight == b.weight &&
                   a.italic == b.italic && f->file() == font->file();
        };
        // A font in use stays where it is (widgets and open boxes hold it); a replaced one is
        // kept, never freed, and an equal kept one comes back instead of a new one.
        if (skin.fonts[slot] && same(skin.fonts[slot])) continue;
        // An equal kept font is moved back into use, and the one just made is dropped.
        const auto kept = std::find_if(skin.keptFonts.begin(), skin.keptFonts.end(), same);
        if (kept != skin.keptFonts.end()) {
            font = std::move(*kept);
            skin.keptFonts.erase(kept);
        }
        if (skin.fonts[slot]) skin.keptFonts.push_back(std::move(skin.fonts[slot]));
        skin.fonts[slot] = std::move(font);
    }
}

void ZRFloadFonts() {
    ZRFskin& skin = ZRFgetSkin();
    std::error_code ec;
    // The Fonts folder is looked up under the skin folder first, then under the data folder when
    // not embedded.
    std::string fontsFolder = Join(skin.skinFolder, "Fonts");
    if (!fs::is_directory(fontsFolder, ec) && !skin.embedded && !skin.dataFolder.empty())
        fontsFolder = Join(Join(skin.dataFolder, skin.skinFolder), "Fonts");
    // The earlier private fonts are removed before the folder is read again, so a reload does not
    // add them twice.
    skin.privateFonts.clear();
    platform::gfx::clear_private_fonts();
    if (fs::is_directory(fontsFolder, ec)) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(fontsFolder, ec)) {
            const std::string n = e.path().filename().string();
            if (n.empty() || n[0] == '.' || e.is_directory(ec)) continue;
            names.push_back(n);
        }
        // Sorting makes the choice of the first ZRF_PRIVATE_FONTS_MAX files independent of
        // directory order.
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
            if (static_cast<int>(skin.privateFonts.size()) >= ZRF_PRIVATE_FONTS_MAX) break;
            const std::string path = Join(fontsFolder, n);
            // Only files the platform accepted count toward the limit.
            if (platform::gfx::add_private_font(path)) skin.privateFonts.push_back(path);
        }
    }
    std::string fontsTxt = Join(skin.skinFolder, "Fonts.txt");
    if (!fs::is_regular_file(fontsTxt, ec) && !skin.embedded && !skin.dataFolder.empty())
        fontsTxt = Join(Join(skin.dataFolder, skin.skinFolder), "Fonts.txt");
    FILE* f = std::fopen(fontsTxt.c_str(), "r");
    // Without Fonts.txt the slots keep their current fonts, and the warm-up draws are skipped.
    if (!f) return;
    std::string text;
    char buf[4096];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
    std::fclose(f);
    ZRFparseFontsTxt(text);
    // One small draw per font so the first real text does not pay for glyph loading.
    Bitmap scratch(10, 10);
    Canvas c(scratch);
    for (const auto& font : skin.fonts) {
        if (!font) continue;
        c.set_font(font.get());
        platform::gfx::Rect r{0, 0, 10, 10};
        c.draw_text("x", r, 0);
    }
}

std::unique_ptr<platform::gfx::Font> ZRFcreatePrivateFont(const char* family, int size, const char* style) {
    const ZRFskin& skin = ZRFgetSkin();
    platform::gfx::FontDesc d;
    d.face = "Sans";
    // A negative height is passed whatever sign size has.
    d.height = -std::abs(size);
    // Only the exact style "Bold" gives weight 700; any other style gives 400.
    d.weight = (style && std::strcmp(style, "Bold") == 0) ? 700 : 400;
    // The family is used only if one of the private font files reports exactly that family;
    // otherwise the face stays "Sans".
    if (family)
        for (const std::string& file : skin.privateFonts)
            if (platform::gfx::font_file_family(file) == family) {
                d.face = family;
                break;
            }
    return std::make_unique<platform::gfx::Font>(d);
}
