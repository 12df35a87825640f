/*
 * Support for the gateway-board tests: WaitFor polls a condition, FirmwareText and WriteUpdate
 * produce S-record update files, and UzoTest prepares each test. SetUp resets the board settings
 * to short waits, StartBoard starts the simulated board and points the settings at its ports, and
 * AddDevice registers devices whose drivers the fixture keeps. TearDown disconnects, stops the
 * simulator and restores the settings from the environment.
 */
#include "uzo_fixture.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace uzotest {

bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        // The condition is checked before the deadline, so one already true returns true even with
        // a zero timeout; otherwise it polls every 2 ms.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string FirmwareText(int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) {
        const bool last = i == lines - 1;
        // S1: count, 16-bit address, four data bytes; S7: count and a 32-bit address.
        std::vector<int> bytes = last ? std::vector<int>{5, 0, 0, 0, 0} : std::vector<int>{7, i >> 8, i & 0xFF, i, 1, 2, 3};
        int sum = 0;
        // Room for two hex digits and the terminator.
        char hex[4];
        text += last ? "S7" : "S1";
        for (int b : bytes) {
            std::snprintf(hex, sizeof(hex), "%02X", b & 0xFF);
            text += hex;
            sum += b & 0xFF;
        }
        // The checksum is the ones' complement of the low byte of the sum of count, address and
        // data.
        std::snprintf(hex, sizeof(hex), "%02X", ~sum & 0xFF);
        text += hex;
        text += "\n";
    }
    return text;
}

std::string WriteUpdate(const std::string& name, int number, const std::string& text) {
    std::filesystem::create_directories("Updates");
    const std::string path = "Updates/" + name + "-" + std::to_string(number) + ".mhx";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

void UzoTest::SetUp() {
    MachineTest::SetUp();
    UzoSettings& c = UzoConfig();
    // The whole struct is reset first, so no earlier test's setting carries over.
    c = UzoSettings{};
    c.prefix = "127.0.0";
    c.connectWindowMs = 200;
    c.connectPauseMs = 0;
    c.startupCommandTimeoutMs = 2000;
    c.commandTimeoutMs = 2000;
    c.resetWaitMs = 0;
    c.restartWaitMs = 0;
    c.nodeFirmwareWaitMs = 0;
    c.scanWaitMs = 0;
    c.statusPollMs = 0;
    c.settleMs = 0;
    c.heartbeatPeriodMs = 50;
    c.eventTimeoutMs = 750;
    c.downloadTimeoutMs = 2000;
    c.arpPauseMs = 0;
}

void UzoTest::TearDown() {
    Acc.Disconnect();
    MachineTest::TearDown();
    drivers_.clear();
    if (sim_) sim_->Stop();
    // Undoes SetUp's short waits for whatever runs next.
    UzoConfig() = UzoSettings::FromEnvironment();
    std::memset(Acc.scanListSet, 0, sizeof(Acc.scanListSet));
    Acc.recovery = 0;
    UZO_BOARD::forceCpuUpdate = false;
    UZO_BOARD::forceCanUpdate = false;
}

void UzoTest::StartBoard(uzosim::Options options) {
    // Port 0 lets the simulator choose free ports, which are read back into the settings once it
    // has started.
    options.address = "127.0.0." + std::to_string(kBoard);
    options.commandPort = 0;
    options.eventPort = 0;
    sim_ = std::make_unique<uzosim::Board>(options);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
    UzoConfig().commandPort = sim_->CommandPort();
    UzoConfig().eventPort = sim_->EventPort();
}

ACC_DEV_UZO* UzoTest::AddDevice(const char* name, const char* address, mctest::TestDriver** driver) {
    auto d = std::make_unique<mctest::TestDriver>(name);
    ACC_DEV* dev = Acc.CreateDevice(name, address, d.get());
    // On failure the driver is destroyed with d, and nothing is registered.
    if (dev == nullptr) return nullptr;
    d->device = dev;
    dev->AddRxPdo(&rx_, 0, 0);
    dev->AddTxPdo(&tx_, 0);
    // The pointer stays valid until drivers_ is cleared in TearDown or Restart.
    if (driver != nullptr) *driver = d.get();
    drivers_.push_back(std::move(d));
    return static_cast<ACC_DEV_UZO*>(dev);
}

void UzoTest::Restart() {
    Acc.Disconnect();
    ResetManager();
    drivers_.clear();
}

}  // namespace uzotest
