// The two queue lists attached to the headless panel of the panel tests, with their view-mode
// parameters, and touches sent straight to the panel's touch entry points.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frameworklib/parameters/zrf_parm.h"
#include "operator/queue_load.h"
#include "operator/queue_views.h"
#include "panel_fixture.h"
#include "printserver/jobstore/queue_dbase.h"

namespace qtest {

// Names and states of a queue file as stored on disk.
struct Stored {
    std::vector<std::string> names;
    std::vector<int> states;
};
Stored ReadQueueFile(QueueDbase* q);
std::filesystem::path LayoutFile(const std::string& name);
void MakeLayoutFile(const std::string& name);
void Fill(QueueDbase* q, const std::vector<std::string>& names, uint8_t state = 1);
void Mark(QueueDbase* q, const std::vector<std::string>& names);
// True when another thread can take the queue's lock within a second.
bool LockFree(QueueDbase* q);
// True when another thread takes both queues' locks together (as the print and the job receiver
// do) within three seconds; else `release` is called (ending what holds them, without drawing) first.
bool PairFree(QueueDbase* a, QueueDbase* b, const std::function<void()>& release);

class Queues : public ptest::PanelTest {
  protected:
    void SetUp() override;
    void TearDown() override;
    void SetMode(int outMode, int sourceMode);
    // Touches through the panel's entry points.
    void Down(int x, int y, bool isDouble = false);
    void MoveTo(int x, int y);
    void Up(int x, int y);
    void Swipe(int x, int y, int dx);
    // Centre of output row r / source row r (current pitch and scroll).
    int OutRowY(int r) const;
    int SrcRowY(int r) const;
    int OutX() const { return OutQ.listRect[0] + 150; }
    int SrcX() const { return SourceQ.listRect[0] + 150; }
    std::vector<std::unique_ptr<ZRFparm>> parms_;
};

}  // namespace qtest
