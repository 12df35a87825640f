// The raw-CAN firmware download against the simulated boot loader on the in-process bus.
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "machine/acc_dev_xat.h"
#include "machine/can_sim_boot_loader.h"
#include "machine/can_sim_bus.h"
#include "machine/vci_download.h"
#include "machine_fixture.h"

namespace {

using namespace mctest;

constexpr int kNode = 5;

class DownloadTest : public MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        SimCanBus::Instance().Reset();
        SimCanBus::Instance().Attach(&loader_);
        Acc.xatBitrate = 0;
    }
    void TearDown() override {
        SimCanBus::Instance().Reset();
        Acc.xatBitrate = 0;
        MachineTest::TearDown();
    }
    std::string File(const std::string& text) {
        const std::string path = dir_ + "/node.mhx";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    SimBootLoader loader_{kNode};
};

// The S-record lines as the node received them, the frames of a 7-character line, and the
// checksum of the end frame, computed here from the bytes sent.
TEST_F(DownloadTest, SendsEveryLineAndTheEndFrame) {
    const std::string path = File("S1ABCDE\nS0\r\n\nS9030000FC");
    ACC_DEV_XAT device("ixxat_can:5");
    EXPECT_EQ(device.UpdateFirmware(path.c_str()), 0);
    EXPECT_EQ(device.UpdateFirmware(nullptr), 1);
    const std::vector<std::string> lines = {"S1ABCDE\r\n", "S0\r\n", "\r\n", "S9030000FC\r\n"};
    EXPECT_EQ(loader_.lines, lines);
    ASSERT_GE(loader_.frames.size(), 4u);
    // 'k', 'M', then the 7-character line in two frames.
    EXPECT_EQ(loader_.frames[2], (std::vector<uint8_t>{9 + 128, 'S', '1', 'A', 'B', 'C', 'D', 'E'}));
    EXPECT_EQ(loader_.frames[3], (std::vector<uint8_t>{'\r', '\n'}));
    uint8_t sum = 0;
    for (const std::string& l : lines) {
        sum = static_cast<uint8_t>(sum + l.size() + 128);
        for (char c : l) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    }
    sum = static_cast<uint8_t>(sum + 128 + 4);
    EXPECT_EQ(loader_.endCount, 4u);
    EXPECT_EQ(loader_.endSum, sum);
    EXPECT_TRUE(loader_.restarted);
    EXPECT_FALSE(SimCanBus::Instance().IsOpen());
}

// Failures: nothing is sent for a missing file or a line too long for the length byte; a
// refused probe sends no firmware; a wrong line sum or a bus at another bit rate fail.
TEST_F(DownloadTest, Failures) {
    const std::string longLine(VciDownload::kMaxLineText + 1, 'A');
    const struct Case {
        const char* name;
        std::string text;  // empty: no file
        bool refuse, corrupt;
        int accRate;  // the manager's bit-rate code
        uint8_t busBtr0;
        int result;
        bool anythingSent;
    } cases[] = {
        {"missing file", "", false, false, 0, 0x00, -1, false},
        {"line too long", "S0\n" + longLine + "\n", false, false, 0, 0x00, -1, false},
        {"probe refused", "S0\n", true, false, 0, 0x00, 1, true},
        {"wrong line sum", "S0\n", false, true, 0, 0x00, -1, true},
        {"bus at 125 kbit/s, controller at 500", "S0\n", false, false, 0, 0x03, -1, true},
        {"bus and controller at 125 kbit/s", "S0\n", false, false, 1, 0x03, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimCanBus& bus = SimCanBus::Instance();
        bus.Reset();
        SimBootLoader loader(kNode);
        loader.refuseProbe = c.refuse;
        loader.corruptLineSum = c.corrupt;
        bus.Attach(&loader);
        bus.SetBitTiming(c.busBtr0, 0x1C);
        Acc.xatBitrate = c.accRate;
        const std::string path = c.text.empty() ? dir_ + "/absent.mhx" : File(c.text);
        EXPECT_EQ(VciDownload::Run("node", kNode, path.c_str(), 1), c.result);
        EXPECT_EQ(bus.FramesFromProgram() != 0, c.anythingSent);
        if (c.refuse) {
            EXPECT_TRUE(loader.frames.empty());
        }
        EXPECT_FALSE(bus.IsOpen());
        bus.Detach(&loader);
    }
}

// A boot loader that does not announce itself: the test sends its messages.
class QuietLoader : public SimBootLoader {
  public:
    using SimBootLoader::SimBootLoader;
    void OnIdle(SimCanBus&) override { waiting = true; }
    std::atomic<bool> waiting{false};
};

// Each wait for the boot loader's 'k' has its own 10 s: another message starts the next wait
// afresh, so a 'k' that comes more than 10 s after the first wait began is still taken.
TEST_F(DownloadTest, EachWaitForTheAnnouncementHasItsOwnLimit) {
    SimCanBus& bus = SimCanBus::Instance();
    bus.Reset();
    QuietLoader loader(kNode, true);
    bus.Attach(&loader);
    const std::string path = File("S0\n");
    std::thread node([&] {
        for (int i = 0; i < 3000 && !loader.waiting; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const uint8_t other = 'x', announce = 'k';
        std::this_thread::sleep_for(std::chrono::seconds(6));
        bus.Transmit(0x5C0 + kNode, &other, 1);
        std::this_thread::sleep_for(std::chrono::seconds(6));
        bus.Transmit(0x5C0 + kNode, &announce, 1);
    });
    EXPECT_EQ(VciDownload::Run("node", kNode, path.c_str(), 0), 0);
    node.join();
    EXPECT_TRUE(loader.restarted);
    bus.Detach(&loader);
}

}  // namespace
