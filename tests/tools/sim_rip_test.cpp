/*
 * Checks the simulated RIP's raster helpers and, over loopback TCP, that its job frames are
 * rebuilt unchanged by a simulated controller.
 */
#include "tools/simpeers/sim_controller.h"
#include "tools/simpeers/sim_rip.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

TEST(SimRip, BytesPerLineFollowsDotsPerPixel) {
    struct Case {
        int32_t width;
        uint8_t dpd;
        int32_t bpl;
    } cases[] = {{64, 2, 16}, {65, 2, 17}, {3, 1, 1}, {64, 4, 32}, {65, 4, 33}, {0, 2, 0}};
    for (const auto& c : cases) EXPECT_EQ(sim::bytes_per_line(c.width, c.dpd), c.bpl) << c.width << "/" << int(c.dpd);
}

TEST(SimRip, GeneratedJobKeepsPaddingZeroAndBlankLines) {
    sim::JobSpec s;
    s.width = 10;  // 3 bytes a line, 2 pad pixels
    s.height = 6;
    s.blank_every = 3;
    s.channels = 0x81;
    auto job = sim::make_job(s);
    ASSERT_EQ(job.rows.size(), 6u);
    // With blank_every 3, every third line (indices 2 and 5) has no channel data.
    EXPECT_TRUE(job.rows[2].empty());
    EXPECT_TRUE(job.rows[5].empty());
    for (size_t y : {0u, 1u, 3u, 4u}) {
        // Channels 0x81 has bits 0 and 7 set, so each non-blank row holds two channel entries, 7
        // among them.
        ASSERT_EQ(job.rows[y].size(), 2u);
        EXPECT_EQ(job.rows[y].at(7).size(), 3u);
        // Two pad pixels at two bits each fill the last byte's low four bits, which must stay
        // zero.
        EXPECT_EQ(job.rows[y].at(7)[2] & 0x0F, 0);
    }
    EXPECT_EQ(sim::make_job(s).rows, job.rows);  // same seed, same raster
}

// The RIP's job frames are the controller's frame format too: the simulated controller must
// rebuild exactly what the simulated RIP generated.
TEST(SimRip, ControllerRebuildsWhatRipSent) {
    sim::SimController ctl({});
    ASSERT_TRUE(ctl.start());
    sim::SimRip rip("127.0.0.1", ctl.port_base(), 0, 0, 0);
    sim::JobSpec s;
    s.name = "roundtrip";
    s.width = 37;
    s.height = 9;
    s.channels = 0x25;
    s.blank_every = 4;
    auto sent = rip.sendJob(s);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(ctl.waitPrints(1, 5s));
    auto p = ctl.prints().at(0);
    EXPECT_TRUE(p.answered);
    ASSERT_EQ(p.jobs.size(), 1u);
    EXPECT_EQ(p.jobs[0].name, "roundtrip");
    // The rows the controller rebuilt equal the rows sendJob returned, blank lines included.
    EXPECT_EQ(p.jobs[0].rows, sent->rows);
    EXPECT_EQ(p.levels, (std::vector<uint8_t>{2, 1, 2}));
}

}  // namespace
