// Set-up of the layout-editor tests: a job store on drive D: in a work folder, the nine queues,
// a print-mode table, complete images made to measure, and a host that records what the
// editor asks of the panel.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "operator/layout_editor.h"
#include "printserver/jobstore/job_header.h"

namespace etest {

std::filesystem::path Store();

// Header of a 600 dpi image of w x h dots, mode 'A', no origin.
JobHeader Header(int32_t w, int32_t h, const char* name = "img");
// Writes the files of a complete image and returns its stored name.
std::string MakeImage(const JobHeader& h);

class RecordingHost : public LayoutHost {
  public:
    int MediaWidthMm() const override { return media; }
    int SpacingXMm() const override { return sx; }
    int SpacingYMm() const override { return sy; }
    bool SkipOrigin() const override { return skipOrigin; }
    void Redraw() override { ++redraws; }
    void Refresh() override { ++refreshes; }
    void Refuse(const char* text) override { refused.emplace_back(text); }
    void LayoutModeChanged(int l, int lv, const ImageJob*, const Layout*) override {
        modes.push_back(l);
        (void)lv;
    }
    int media = 1000, sx = 10, sy = 10;
    bool skipOrigin = false;
    int redraws = 0, refreshes = 0;
    std::vector<std::string> refused;
    std::vector<int> modes;
};

class EditorTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // An editor of the media width in px: one px is one mm.
    void Geometry(int widthPx = 1000, int heightPx = 900);

    RecordingHost host_;
    LayoutEditor ed_{&host_};
};

}  // namespace etest
