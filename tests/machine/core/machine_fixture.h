// Shared helpers of the machine-control tests: a temporary working folder, an application
// object whose posts are recorded, a driver with a virtual device, and a device that records
// its SDO traffic and answers reads from a small object dictionary.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "frameworklib/app/zrf_app.h"
#include "machine/acc.h"
#include "machine/zrf_auto.h"
#include "machine/zrf_drv.h"

namespace mctest {

// One post to the panel: a command or an error record's code text.
struct Post {
    uint32_t message;
    int64_t w, l;
    std::string code;  // error records: the code text ("#412,1,2")
};

class TestApp : public ZRFapp {};

// A device that records every SDO write and reads from its dictionary.
class RecordingDevice : public ACC_DEV_VIRTUAL {
  public:
    struct Sdo {
        int index, sub, size;
        std::vector<uint8_t> bytes;
        bool operator==(const Sdo&) const = default;
    };
    explicit RecordingDevice(const char* address = "virtual:can0:5") : ACC_DEV_VIRTUAL(address) {}
    bool SendSDO(int index, int sub, int size, const void* data) override;
    int ReadSDO(int index, int sub, int size, void* buffer, bool report) override;
    bool Disconnect() override {
        ++disconnects;
        connected = 0;
        return true;
    }

    std::vector<Sdo> writes;
    std::vector<std::pair<int, int>> reads;
    std::map<std::pair<int, int>, std::vector<uint8_t>> dictionary;
    bool failWrites = false;
    int disconnects = 0;
};

// A driver over a device; counts its cycle calls and unloads.
class TestDriver : public ZRFdrv {
  public:
    explicit TestDriver(const char* driverName, ACC_DEV* dev = nullptr);
    void CycleExecute() override { ++executes; }
    void unload() override { ++unloads; }
    bool Move(int axis, int mode, int32_t target, int32_t p1, int32_t p2, int32_t p3, int32_t p4) override {
        const bool r = ZRFdrv::Move(axis, mode, target, p1, p2, p3, p4);
        ++moves;
        return r;
    }
    int Init() override { return initResult; }
    bool GetVariable(const char* variable, char* text, int index) override;
    bool WriteObject(int index, int subindex, int size, const void* data) override;
    int ReadObject(int index, int subindex, int size, void* buffer) override;

    std::atomic<int> executes{0};
    std::atomic<int> unloads{0};
    std::atomic<int> moves{0};
    int initResult = 0;
    std::string errorText;
    std::vector<RecordingDevice::Sdo> objectWrites;
};

// Runs each test in a folder of its own with an application object and a clean manager.
class MachineTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // The posts so far (copied under the lock).
    std::vector<Post> Posts();
    // The error codes posted so far, as code texts.
    std::vector<std::string> ErrorCodes();
    static void ResetManager();

    std::unique_ptr<TestApp> app_;
    std::string dir_, old_;
};

}  // namespace mctest
