// Shared pieces of the CANopen library tests: the vendor folders of the simulated libraries,
// the texts the library reports, and the control functions of a loaded simulated library.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "canopen/zr_coplib.h"
#include "tools/sim-cop/sim_cop_control.h"

namespace coptest {

using Message = std::pair<std::string, int32_t>;

// Folders of the simulated vendor libraries in the build tree.
std::string vendor_folder();                        // every generation, complete
std::string noproc_folder();                        // generation 6 without COP_GetStatus
void use_vendor_folder(const std::string& folder);  // empty: none configured

// The configuration's callback collects here (any thread).
void log_callback(const char* text, int32_t level);
std::vector<Message> messages();
void clear_messages();
std::string last_text();

// A board record whose opening words point at storage of the test, as every generation's
// COP_InitBoard needs them.
CopBoard board_record(uint16_t* handle);

// The vendor file a generation loads, as the library names it.
const char* dll_name(int generation);
// True while the simulated library of that generation is loaded in this process.
bool vendor_loaded(const std::string& folder, int generation);

// The control functions of the simulated library the CANopen library has loaded.
class SimControl {
  public:
    explicit SimControl(int generation, const std::string& folder = vendor_folder());
    ~SimControl();
    SimControl(const SimControl&) = delete;
    SimControl& operator=(const SimControl&) = delete;

    SimCopGenerationFn generation = nullptr;
    SimCopResetFn reset = nullptr;
    SimCopLastCallFn lastCall = nullptr;
    SimCopScriptResultFn scriptResult = nullptr;
    SimCopScriptReportedLengthFn scriptReportedLength = nullptr;
    SimCopNodeStateFn nodeState = nullptr;
    SimCopGetObjectFn getObject = nullptr;
    SimCopPdoValueFn pdoValue = nullptr;
    SimCopSendPdoFn sendPdo = nullptr;
    SimCopSendEmergencyFn sendEmergency = nullptr;
    SimCopSendEventFn sendEvent = nullptr;
    SimCopSendSyncFn sendSync = nullptr;

    // The recorded arguments of the procedure's last call (empty when never called).
    std::vector<uint64_t> args(const char* procedure) const;

  private:
    void* module_ = nullptr;
};

// Every test starts uninitialised with the complete vendor folder and ends with a cleanup.
class Coplib : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    int32_t init(int32_t generation, const char** libraryName = nullptr);
};

}  // namespace coptest
