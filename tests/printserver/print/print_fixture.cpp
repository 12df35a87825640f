/*
 * Sets up the print tests: each test gets a fresh temporary folder mapped as drive D, with the
 * store folders and two print modes. StoreImage writes random images through ImageJob and keeps
 * their rasters in rasters_, keyed by stored name. SaveLayout saves placements as a layout.
 * Expected recomputes any print line from rasters_ alone, pixel by pixel, so tests can compare it
 * with the engine's output; it can only look up images that StoreImage stored in the same test.
 */
#include "print_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "platform/os/paths.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/job_header.h"
#include "printserver/jobstore/job_store_env.h"
#include "printserver/jobstore/layout.h"
#include "printserver/jobstore/store_paths.h"

// Returns an empty path when mkdtemp fails, which callers check. mkdtemp rewrites the six X's in
// place, so the template lives in a writable std::string.
std::filesystem::path MakeTempDir(const char* tag) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string("varnolt-") + tag + "-XXXXXX")).string();
    char* made = ::mkdtemp(tmpl.data());
    return made ? std::filesystem::path(made) : std::filesystem::path();
}

namespace {

// Runs the whole test program in a folder of its own (logs, key file).
struct WorkingFolder : ::testing::Environment {
    void SetUp() override {
        dir = MakeTempDir("print-cwd");
        std::filesystem::current_path(dir);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
};

// Registering during static initialization makes gtest run SetUp once before the first test; gtest
// owns the environment object.
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new WorkingFolder);

// Pixels are packed most significant first: for bpp 2 and i 5, bit 10 is in byte 1 with shift
// 8-2-2 = 4, so the pixel is bits 5 and 4 of that byte.
int GetPixel(const uint8_t* bytes, int64_t i, int bpp) {
    const int64_t bit = i * bpp;
    return (bytes[bit / 8] >> (8 - bpp - bit % 8)) & ((1 << bpp) - 1);
}

// Only the pixel's own bits are cleared before v, masked to bpp bits, is written, so neighbours in
// the same byte survive.
void SetPixel(uint8_t* bytes, int64_t i, int bpp, int v) {
    const int64_t bit = i * bpp;
    const int shift = static_cast<int>(8 - bpp - bit % 8);
    const int mask = ((1 << bpp) - 1) << shift;
    bytes[bit / 8] = static_cast<uint8_t>((bytes[bit / 8] & ~mask) | ((v << shift) & mask));
}

// The result lies in [0, m) for positive m even when a is negative: a = -10, m = 100 gives 90,
// where % alone gives -10.
int64_t FloorMod(int64_t a, int64_t m) {
    return ((a % m) + m) % m;
}

}  // namespace

PrintMode TestMode(char letter, uint16_t res, uint8_t dpd) {
    PrintMode m;
    m.letter = letter;
    std::snprintf(m.name, sizeof m.name, "%c: mode %d", letter, res);
    m.xResolution = res;
    m.yResolution = res;
    m.dotsPerPixel = dpd;
    m.modeByte0 = 1;
    return m;
}

void PrintStoreTest::SetUp() {
    drive_ = MakeTempDir("print");
    ASSERT_FALSE(drive_.empty());
    platform::set_drive_root('D', drive_.string());
    ASSERT_TRUE(CreateStoreFolders());
    // Modes A (600, dpd 2) and B (1200, dpd 4) are the ones StoreImage and SaveLayout choose by
    // dpd.
    SetCurrentPrintModes({TestMode('A', 600, 2), TestMode('B', 1200, 4)});
    JobStoreEnv::SetDumpSource(false);
    JobStoreEnv::SetMemoryCheck(false);
    JobStoreEnv::SetImagePreloadMiB(0);
}

void PrintStoreTest::TearDown() {
    platform::set_drive_root('D', "");
    std::error_code ec;
    std::filesystem::remove_all(drive_, ec);
}

std::string PrintStoreTest::StoreImage(int32_t width, int32_t height, uint8_t dpd, bool byLetter, int seed,
                                       int emptyEvery) {
    ImageJob job;
    std::snprintf(job.header.name, sizeof job.header.name, "image %dx%d #%d", width, height, seed);
    job.header.width = width;
    job.header.height = height;
    job.header.xResolution = dpd >= 4 ? 1200 : 600;
    job.header.yResolution = job.header.xResolution;
    job.header.modeLetter = byLetter ? (dpd >= 4 ? 'B' : 'A') : 0;
    job.header.modeByte0 = 1;
    job.header.dotsPerPixel = dpd;
    if (!job.CreateFiles()) return {};
    Raster r;
    r.width = width;
    r.height = height;
    r.bitsPerPixel = BitsPerPixel(dpd);
    // Seeding from seed and width makes each image reproducible. Empty channels draw no random
    // bytes, so changing emptyEvery changes the pixels as well.
    std::mt19937 rng(static_cast<uint32_t>(seed * 7919 + width));
    const int32_t bpl = job.bytesPerLine;
    const int ppb = PixelsPerByte(dpd);
    for (int l = 0; l < height; ++l) {
        std::vector<std::vector<uint8_t>> ch(kLineChannels, std::vector<uint8_t>(1 + bpl, 0));
        RasterLine line;
        const uint8_t* ptrs[kLineChannels];
        for (int c = 0; c < kLineChannels; ++c) {
            ptrs[c] = ch[c].data();
            // An empty channel keeps flag byte 0 and zero bytes and leaves line[c] without a
            // value, which Expected reads as no data.
            if (emptyEvery && (l + c + seed) % emptyEvery == 0) continue;
            ch[c][0] = 1;
            for (int32_t i = 0; i < bpl; ++i) ch[c][1 + i] = static_cast<uint8_t>(rng());
            // Pixels past the width stay 0, as a RIP pads them.
            for (int64_t p = width; p < int64_t(bpl) * ppb; ++p)
                SetPixel(ch[c].data() + 1, p, r.bitsPerPixel, 0);
            line[c] = std::vector<uint8_t>(ch[c].begin() + 1, ch[c].end());
        }
        if (!job.WriteLine(ptrs)) return {};
        r.lines.push_back(std::move(line));
    }
    job.CloseFiles();
    // Only a complete job is recorded, keyed by the stored name the store gave it.
    if (job.state != kJobComplete) return {};
    rasters_[job.storedName] = std::move(r);
    return job.storedName;
}

std::string PrintStoreTest::SaveLayout(const std::vector<Placement>& placements, int32_t copies,
                                       const char* name, uint8_t dpd) {
    Layout layout;
    std::vector<std::unique_ptr<ImageJob>> images;
    for (const Placement& p : placements) {
        images.push_back(std::make_unique<ImageJob>(p.image.c_str()));
        if (!layout.AddImage(images.back().get(), p.x, p.y, p.repeatWidth, p.repeatLength, p.stepX, p.stepY))
            return {};
    }
    std::snprintf(layout.name, sizeof layout.name, "%s", name);
    layout.printMode = dpd >= 4 ? TestMode('B', 1200, 4) : TestMode('A', 600, 2);
    layout.copies = copies;
    layout.ComputeExtent();
    const bool saved = layout.Save();
    // images is declared after layout and so is destroyed first; emptying the layout's list means
    // layout holds no pointers to those jobs when it is destroyed.
    layout.images.clear();
    return saved ? std::string(layout.storedName) : std::string();
}

std::array<std::vector<uint8_t>, kLineChannels> PrintStoreTest::Expected(
    const std::vector<Placement>& placements, int64_t line, int32_t layoutHeight, int32_t lineBytes,
    int bpp) const {
    std::array<std::vector<uint8_t>, kLineChannels> out;
    for (auto& o : out) o.assign(1 + static_cast<std::size_t>(lineBytes), 0);
    const int ppb = 8 / bpp;
    const int64_t linePixels = int64_t(lineBytes) * ppb;
    // A lone placement at the origin maps the print line straight to a, which then runs past h
    // over copies. Otherwise the line is folded by layoutHeight and kept only inside the
    // placement's rows.
    const bool simple = placements.size() == 1 && placements[0].x == 0 && placements[0].y == 0;
    for (std::size_t i = 0; i < placements.size(); ++i) {
        const Placement& p = placements[i];
        const Raster& r = rasters_.at(p.image);
        const int64_t w = r.width, h = r.height;
        int64_t a;
        if (simple) {
            a = line;
        } else {
            const int64_t d = line % layoutHeight;
            const int64_t rows = p.repeatLength ? p.repeatLength : h;
            if (d < p.y || d >= p.y + rows) continue;
            a = d - p.y;
        }
        const int64_t span = p.repeatWidth ? p.repeatWidth : w;
        // Tiles round up: repeatWidth 250 over width 100 gives 3. Beyond kMaxTiles the placement
        // contributes nothing.
        const int64_t tiles = p.repeatWidth ? (p.repeatWidth + w - 1) / w : 1;
        if (tiles > kMaxTiles) continue;
        // Overlap: an earlier placement's left edge or repeat end lies strictly inside a later
        // one's span; both are marked (each earlier one with its first such later one).
        auto marks = [&](std::size_t e, std::size_t l) {
            const Placement& a = placements[e];
            const Placement& b = placements[l];
            const int64_t end = b.x + (b.repeatWidth ? b.repeatWidth : rasters_.at(b.image).width);
            return (b.x < a.x && a.x < end) || (b.x < a.x + a.repeatWidth && a.x + a.repeatWidth < end);
        };
        bool overlap = false;
        // The search stops at the first earlier placement that marks any later one, and i counts
        // as overlapping only if it is in that pair.
        for (std::size_t e = 0; e < placements.size() && !overlap; ++e) {
            for (std::size_t l = e + 1; l < placements.size(); ++l) {
                if (!marks(e, l)) continue;
                overlap = e == i || l == i;
                break;
            }
        }
        auto lineOf = [&](int64_t t) {
            return p.stepY ? FloorMod(a % h - FloorMod(int64_t(p.stepY) * t, h), h) : a % h;
        };
        // Copy a/h is shifted stepX further per copy, modulo w: stepX 3, w 100 and a 150 give
        // shift 3.
        const int64_t shift = a < h ? 0 : FloorMod((a / h) * p.stepX, w);
        // x is rounded to a whole byte, truncating toward zero: x -21 with ppb 4 gives -20, and
        // pixels left of 0 are skipped below.
        const int64_t start = int64_t(p.x / ppb) * ppb;
        for (int c = 0; c < kLineChannels; ++c) {
            auto chan = [&](int64_t t) -> const std::optional<std::vector<uint8_t>>& {
                return r.lines[static_cast<std::size_t>(lineOf(t))][static_cast<std::size_t>(c)];
            };
            // An overlapping placement writes the channel even when every tile is empty, so zeros
            // cover what earlier placements left there.
            bool any = overlap;
            for (int64_t t = 0; t < tiles; ++t) any = any || chan(t).has_value();
            if (!any) continue;
            out[c][0] = 1;
            // The area ends at the byte boundary after the span; past the last tile it is blank.
            const int64_t cut = (span + ppb - 1) / ppb * ppb;
            for (int64_t X = 0; X < cut; ++X) {
                const int64_t o = start + X;
                if (o < 0 || o >= linePixels) continue;
                int64_t t, px;
                if (X < shift) {
                    // With shift 7 and ppb 4, X 0 to 6 show pixels 93 to 99 of tile 0. With shift
                    // 3 those pixels keep whatever lies below.
                    if (shift < ppb) continue;  // no leading part below a whole byte
                    t = 0;
                    px = w - shift + X;
                } else {
                    t = (X - shift) / w;
                    px = (X - shift) % w;
                }
                if (t >= tiles) {
                    SetPixel(out[c].data() + 1, o, bpp, 0);
                    continue;
                }
                const auto& src = chan(t);
                // A tile whose line has no data for this channel writes 0.
                SetPixel(out[c].data() + 1, o, bpp, src ? GetPixel(src->data(), px, bpp) : 0);
            }
        }
    }
    return out;
}
