// A test context for the RIP-facing servers: temporary job store, the two queues, recorded panel
// posts and log lines, a status link to a simulated controller, and the four servers listening
// on loopback ports of their own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "printserver/jobstore/queue_dbase.h"
#include "printserver/rip/control_channel.h"
#include "printserver/rip/data_receiver.h"
#include "printserver/rip/network_responder.h"
#include "printserver/rip/rip_context.h"
#include "printserver/rip/status_reporter.h"
#include "tools/simpeers/sim_controller.h"
#include "tools/simpeers/sim_rip.h"

struct Posted {
    int command = 0;
    int value = 0;
    std::string storedName;  // image commands only
};

struct EndedJob {
    uint8_t state = 0;
    std::string message;
    std::string storedName;
};

class TestContext : public rip::RipContext {
  public:
    QueueDbase receiving{nullptr, true, true};
    std::unique_ptr<QueueDbase> source;

    QueueDbase& ReceivingQueue() override { return receiving; }
    QueueDbase& SourceQueue() override { return *source; }
    void PostCommand(int command, int value) override;
    void PostImageCommand(int command, int index, const std::string& storedName) override;
    bool SourceViewBusy() override;
    void EndUiLoop(int code) override;
    std::string ControllerAddress() override { return "127.0.0.1"; }
    int PortBase() override { return portBase.load(); }
    std::string RipFacingAddress() override;
    std::optional<std::vector<uint8_t>> StatusRequest(uint8_t code) override;
    std::string HandshakeKey() override { return std::string(sim::kDefaultHandshakeKey); }
    std::string PassThroughKey() override { return std::string(sim::kDefaultPassThroughKey); }
    bool IsEmbedded() override { return embedded.load(); }
    void SetSystemClock(const rip::SystemTimeRecord& utc) override;
    std::string UpdatePackagePath() override { return updatePath; }
    bool CommitFile(const std::string& path) override;
    rip::Timeouts GetTimeouts() override { return timeouts; }
    void Log(rip::LogChannel channel, const char* text) override;
    void JobEnded(const ImageJob& job) override;

    // Connects the status link to a controller's status port (no link: every request fails).
    bool ConnectStatus(int port);

    // ---- recorded ----
    std::vector<Posted> Posts();
    std::vector<std::string> Logs();
    bool HasLog(const std::string& line);
    bool HasLogPrefix(const std::string& prefix);
    std::vector<EndedJob> Ended();
    std::vector<int> UiEnds();
    std::vector<std::string> Commits();
    std::vector<rip::SystemTimeRecord> Clocks();
    // Waits until the source-image view was asked at least n times whether it is busy.
    bool WaitBusyPolls(int n);
    void Clear();

    std::atomic<int> portBase{0};
    std::atomic<bool> busy{false};
    std::atomic<bool> embedded{false};
    std::atomic<bool> commitFails{false};  // the write filter refuses every commit
    void SetRipAddress(const std::string& address);
    std::string updatePath;
    rip::Timeouts timeouts;

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Posted> posts_;
    std::vector<std::string> logs_;
    std::vector<EndedJob> ended_;
    std::vector<int> uiEnds_;
    std::vector<std::string> commits_;
    std::vector<rip::SystemTimeRecord> clocks_;
    int busyPolls_ = 0;
    std::string ripAddress_;
    std::mutex linkMu_;
    std::unique_ptr<ZRFsocket> link_;
};

class RipTest : public ::testing::Test {
  public:
    // A job description that matches print mode 'A' (2 bits a pixel) of the test table.
    static sim::JobSpec JobOrder(const std::string& name, int32_t width = 64, int32_t height = 8);
    // Frames of a job's header part (J S R P G) for print mode 'A'.
    static std::vector<uint8_t> HeaderFrames(int32_t width, int32_t height, char letter = 'A',
                                             uint8_t dpd = 2);
    static std::vector<uint8_t> Frame(char letter, std::vector<uint8_t> payload);
    static std::vector<uint8_t> LineFrame(uint8_t channel, const std::vector<uint8_t>& data);
    static std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts);

  protected:
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path dir_;
    // Set by a fixture's constructor: the time-outs the servers start with.
    std::optional<rip::Timeouts> timeouts_;
    TestContext ctx_;
    DataReceiver data_;
    StatusReporter status_;
    ControlChannel control_;
    NetworkResponder responder_;
    std::unique_ptr<sim::SimController> controller_;
    std::unique_ptr<sim::SimRip> rip_;
};
