// Line engine: bit copies and clears, and composed lines against the reference compositor.
#include "printserver/jobstore/line_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "print_fixture.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/layout.h"

namespace {

// Threads of this process now.
int ThreadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return -1;
}

bool Bit(const uint8_t* p, int64_t i) {
    return (p[i / 8] >> (7 - i % 8)) & 1;
}

TEST(LineEngineBits, CopyAndClearTouchExactlyTheirBits) {
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        // The source is exactly as long as the bits asked for (plus offset): reading past it is
        // caught by the sanitizers; guard bytes on the destination catch stray writes.
        const int64_t srcBit = rng() % 16, dstBit = rng() % 16, bits = rng() % 90;
        std::vector<uint8_t> src(static_cast<std::size_t>((srcBit + bits + 7) / 8 + (bits == 0)));
        for (auto& b : src) b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> dst(24), before;
        for (auto& b : dst) b = static_cast<uint8_t>(rng());
        before = dst;
        const bool clear = round % 3 == 0;
        if (clear)
            ClearBits(dst.data(), dstBit, bits);
        else
            CopyBits(dst.data(), dstBit, src.data(), srcBit, bits);
        for (int64_t i = 0; i < int64_t(dst.size()) * 8; ++i) {
            const bool inside = i >= dstBit && i < dstBit + bits;
            const bool want = !inside ? Bit(before.data(), i)
                              : clear ? false
                                      : Bit(src.data(), srcBit + i - dstBit);
            ASSERT_EQ(Bit(dst.data(), i), want) << "round " << round << " bit " << i;
        }
    }
}

// Clearing the second half of a byte (one byte, four bits in) keeps the first half: those are
// the pixels of the tile before, and clearing the whole byte would punch a gap into them.
TEST(LineEngineBits, ClearingHalfAByteKeepsTheOtherHalf) {
    uint8_t b = 0xFF;
    ClearBits(&b, 4, 4);  // the pixels a copy at this offset would write
    EXPECT_EQ(b, 0xF0);
    b = 0xFF;
    ClearBits(&b, 0, 4);
    EXPECT_EQ(b, 0x0F);
}

class LineEngineCompose : public PrintStoreTest {
  protected:
    // Composes `lines` print lines of the layout and compares each with the reference.
    // Threaded: through the engine's workers (kLineWorkers of them, or `workers`).
    void Check(const std::vector<Placement>& placements, int64_t lines, uint8_t dpd, bool threaded = false,
               int workers = kLineWorkers) {
        const std::string name = SaveLayout(placements, 1, "compose", dpd);
        ASSERT_FALSE(name.empty());
        Layout layout(name.c_str());
        ASSERT_EQ(layout.Prepare(), kPrepareReady);
        for (std::size_t i = 0; i < layout.placements.size(); ++i)
            layout.images[i]->SetRepeat(layout.placements[i].repeatWidth, layout.placements[i].stepX);
        const int bpp = dpd >= 4 ? 4 : 2;
        if (threaded) StartLineEngine(layout, workers);
        for (int64_t l = 0; l < lines; ++l) {
            std::array<uint8_t*, kLineChannels> got =
                threaded ? layout.WaitLine(l) : layout.ComposeLine(static_cast<int>(l % kLineSlots), l);
            const auto want = Expected(placements, l, layout.height, layout.lineBytes, bpp);
            for (int c = 0; c < kLineChannels; ++c) {
                ASSERT_NE(got[c], nullptr);
                ASSERT_EQ(std::vector<uint8_t>(got[c], got[c] + 1 + layout.lineBytes), want[c])
                    << "line " << l << " channel " << c;
            }
            if (threaded) layout.ReleaseLine(l);
        }
        layout.StopEngine();
    }
};

TEST_F(LineEngineCompose, MatchesTheReferenceForRepeatsStepsTilesAndOverlaps) {
    const std::string a = StoreImage(100, 50, 2, false, 1);
    const std::string b = StoreImage(37, 23, 2, false, 2, 3);
    const std::string c = StoreImage(64, 40, 2, false, 3, 0);
    struct Case {
        const char* what;
        std::vector<Placement> placements;
        int64_t lines;
    };
    const std::vector<Case> cases = {
        {"one image, lines repeat over copies", {{a}}, 120},
        {"three tiles, the third cut at the byte after the repeat width", {{a, 0, 0, 250, 0, 0, 0}}, 60},
        {"repeat ends past the last tile's byte: blank up to the byte", {{b, 0, 0, 74, 0, 0, 0}}, 30},
        {"step y shifts each tile's line", {{a, 0, 0, 300, 0, 0, 10}}, 60},
        {"step x shifts copies along the media", {{a, 0, 0, 0, 150, 3, 0}}, 150},
        {"step x and y with a partial repeat", {{b, 0, 0, 101, 97, 7, 5}}, 97},
        {"odd widths side by side, touching", {{b, 0, 0}, {c, 40, 3}, {a, 104, 0, 0, 80}}, 80},
        {"earlier image starts inside the later: empty channels clear what lies below",
         {{b, 20, 10, 74, 0, 0, 0}, {c, 8, 0, 0, 60}},
         60},
        // Overlap marks look from the earlier placement only (the rule layouts have always been
        // printed by): a later image starting inside it keeps its empty channels out.
        {"later image starts inside the earlier: empty channels leave what lies below",
         {{c, 8, 0, 0, 60}, {b, 20, 10, 74, 0, 0, 0}},
         60},
        {"left of the media edge is cut off", {{a, -21, 4}, {b, 60, 0}}, 54},
        {"placed below the top", {{b, 0, 30, 0, 0}, {c, 4, 0}}, 53},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Check(k.placements, k.lines, 2);
    }
}

// Pieces of the print window far smaller than the image: the pages ahead are mapped in, those
// behind dropped, and a new copy starts the window again; no line changes.
TEST_F(LineEngineCompose, ASmallPrintWindowMovesOverTheImageWithoutChangingALine) {
    const int before = ImageJob::windowShift.load();
    ImageJob::windowShift.store(10);  // 1 KiB pieces
    const std::string a = StoreImage(400, 90, 2, false, 8);
    const std::string b = StoreImage(37, 23, 2, false, 9, 3);
    Check({{a}}, 200, 2, true);
    Check({{a, 0, 0, 900, 0, 5, 7}, {b, 30, 40}}, 200, 2, true);
    ImageJob::windowShift.store(before);
}

TEST_F(LineEngineCompose, FourBitPixels) {
    const std::string a = StoreImage(51, 20, 4, false, 4);
    const std::string b = StoreImage(30, 11, 4, false, 5, 2);
    Check({{a, 0, 0, 130, 0, 5, 3}, {b, 20, 4}}, 40, 4);
}

TEST_F(LineEngineCompose, StepYTilesShowEarlierLines) {
    // h = 100, step y 10: tile 1 of image line 0 is stored line 90, tile 2 line 80.
    const std::string a = StoreImage(8, 100, 2, false, 6, 0);
    const std::string name = SaveLayout({{a, 0, 0, 24, 0, 0, 10}}, 1);
    Layout layout(name.c_str());
    ASSERT_EQ(layout.Prepare(), kPrepareReady);
    layout.images[0]->SetRepeat(24, 0);
    auto got = layout.ComposeLine(0, 0);
    const Raster& r = rasters_.at(a);
    EXPECT_EQ(std::vector<uint8_t>(got[1] + 1, got[1] + 3), *r.lines[0][1]);
    EXPECT_EQ(std::vector<uint8_t>(got[1] + 3, got[1] + 5), *r.lines[90][1]);
    EXPECT_EQ(std::vector<uint8_t>(got[1] + 5, got[1] + 7), *r.lines[80][1]);
}

TEST_F(LineEngineCompose, MoreThanSixtyFourTilesAreLeftOut) {
    const std::string a = StoreImage(4, 3, 2, false, 7, 0);
    const std::string b = StoreImage(8, 3, 2, false, 8, 0);
    Check({{a, 0, 0, 4 * 65, 0, 0, 0}, {b, 300, 0}}, 6, 2);
}

TEST_F(LineEngineCompose, WorkersDeliverEveryLineInOrder) {
    const std::string a = StoreImage(100, 50, 2, false, 9);
    const std::string b = StoreImage(37, 23, 2, false, 10, 3);
    // More lines than the ring holds, so every slot is reused.
    Check({{a, 0, 0, 250, 0, 3, 7}, {b, 100, 5, 0, 0}}, 300, 2, true);
    // Worker counts that do not divide the ring: a worker may take a line a whole ring ahead
    // of one still being composed in the same slot, and must wait until that one is sent.
    for (int workers : {1, 3, 5, 64}) {
        SCOPED_TRACE(workers);
        Check({{a, 0, 0, 250, 0, 3, 7}, {b, 100, 5, 0, 0}}, 300, 2, true, workers);
    }
}

TEST_F(LineEngineCompose, StoppingJoinsWorkersWaitingForFreeSlots) {
    const std::string a = StoreImage(40, 10, 2, false, 11);
    const std::string name = SaveLayout({{a}}, 1);
    auto layout = std::make_unique<Layout>(name.c_str());
    ASSERT_EQ(layout->Prepare(), kPrepareReady);
    layout->images[0]->SetRepeat(0, 0);
    const int threadsBefore = ThreadCount();
    layout->StartEngine();
    ASSERT_GT(ThreadCount(), threadsBefore);
    // The ring fills up and every worker waits for a free slot; the destructor must wake and
    // join them before the images go. A destructor that does not wake them would block: the
    // wait for it has a limit.
    layout->WaitLine(0);
    std::promise<void> destroyed;
    auto done = destroyed.get_future();
    std::thread destroyer([&] {
        layout.reset();
        destroyed.set_value();
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "workers not woken";
    destroyer.join();
    EXPECT_EQ(ThreadCount(), threadsBefore) << "workers left running";
}

}  // namespace
