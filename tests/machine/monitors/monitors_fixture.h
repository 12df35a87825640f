// Set-up of the monitor tests: the machine-control fixture with the headless window system, a
// scheduler that has run a cycle, drivers on virtual devices with an I/O table, and board and
// soft-PLC sources the test fills.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "frameworklib/http/zrf_http_resource.h"
#include "machine/zrf_monitor_sources.h"
#include "machine/zrf_monitors.h"
#include "machine_fixture.h"

namespace montest {

// A resource whose answer the test reads: the text from the first mark-up the writers print
// (the frame's head left out).
class Page : public ZRFhttpresource {
  public:
    std::string Text() const { return Output() ? std::string(Output(), OutputLength()) : std::string(); }
    std::string Body() const {
        const std::string t = Text();
        const size_t at = t.find("<table>");
        return at == std::string::npos ? std::string() : t.substr(at);
    }
};

class MonitorTest : public mctest::MachineTest {
  protected:
    void SetUp() override;
    void TearDown() override;
    // A scheduler that has run a cycle, with fixed statistics.
    ZRFauto& Scheduler();
    // A driver on a virtual device with a small I/O table (one RxPDO and one TxPDO column).
    mctest::TestDriver& Driver(const char* name, uint16_t kind = 0);

    std::unique_ptr<ZRFauto> scheduler_;
    std::vector<std::unique_ptr<mctest::TestDriver>> drivers_;
    std::vector<std::unique_ptr<ACC_DEV_VIRTUAL>> devices_;
    std::vector<ZRFboardView> boards_;
    std::vector<std::pair<int, int>> resets_;
    int32_t plcStats_[12] = {};
    int plcs_ = 0;
};

}  // namespace montest
