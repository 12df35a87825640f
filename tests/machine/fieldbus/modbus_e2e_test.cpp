// The Modbus TCP PLC end to end: the driver and its device against libmodbus on loopback (the
// real protocol stack as the PLC), and the reply thread against a scripted server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/log/zrf_log.h"
#include "machine/acc_dev_modbus.h"
#include "machine/plc_driver.h"
#include "machine_fixture.h"
#include "modbus_fixture.h"

namespace mctest {
namespace {

using namespace std::chrono_literals;
using Requests = std::vector<ModbusServer::Request>;

constexpr uint64_t kLife = ACC_DEV_MODBUS::kLifeBit;

// Fields the reply thread writes.
template <typename T>
T Load(T& v) {
    return std::atomic_ref<T>(v).load();
}

// Runs cycles (send, then receive) until pred holds, at most limit.
template <typename Pred>
bool CycleUntil(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        Acc.SendPdos();
        Acc.ReceivePdos();
        if (pred()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return pred();
}

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class ModbusTest : public MachineTest {
  protected:
    void TearDown() override {
        Acc.Disconnect();
        Acc.RemoveDevices();
        plc_.reset();
        SchneiderPLC::SetNetwork(nullptr, 0);
        MachineTest::TearDown();
    }
    // A PLC driver (board 0, node 1: 127.0.0.1) on the port; connects the field bus.
    bool Connect(int port) {
        SchneiderPLC::SetNetwork("127.0", port);
        plc_ = std::make_unique<SchneiderPLC>("PLC", "modbus:1", "NetAddress:0");
        dev_ = static_cast<ACC_DEV_MODBUS*>(plc_->device);
        return dev_ != nullptr && Acc.Connect(nullptr);
    }
    // Polls of every receive PDO go far apart, so only writes go out.
    void StopPolling() {
        const uint32_t never = 1000000;
        for (int n = 0; n < 3; ++n) dev_->SendSDO(0x1800 + n, 5, 4, &never);
        for (ACC_TIMER& t : dev_->pollTimer) t.Restart();
    }
    std::unique_ptr<SchneiderPLC> plc_;
    ACC_DEV_MODBUS* dev_ = nullptr;
};

TEST_F(ModbusTest, DiagnosticsPollingAndReplies) {
    ModbusServer server;
    ASSERT_TRUE(server.Start());
    for (int i = 0; i < 18; ++i) server.SetRegister(12 + i, static_cast<uint16_t>(0x0100 + i % 10));
    const uint16_t in[12] = {0x0001, 0x0203, 0x0405, 0x0607, 0x1111, 0x2222, 0x3333, 0x4444, 9, 8, 7, 6};
    for (int i = 0; i < 12; ++i) server.SetRegister(i, in[i]);
    ASSERT_TRUE(Connect(server.Port()));

    char text[100] = {};
    ASSERT_TRUE(plc_->GetVariable("IO_Alarms", text, 0));
    EXPECT_STREQ(text, "012345678901234567");
    const Requests first = server.Requests();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].transaction, 0xD0D0);
    EXPECT_EQ(first[0].unit, 0xFF);
    EXPECT_EQ(first[0].function, 3);
    EXPECT_EQ(first[0].first, 12);
    EXPECT_EQ(first[0].count, 18);

    // Every receive PDO arrives in its image, register 0 as the lowest 16 bits.
    ASSERT_TRUE(CycleUntil(
        [&] {
            return plc_->rxImages[0] == 0x0607040502030001ull && plc_->rxImages[1] == 0x4444333322221111ull &&
                   plc_->rxImages[2] == 0x0006000700080009ull;
        },
        5000ms));
    EXPECT_EQ(Acc.ErrorCode(), 0);
    for (const auto& r : server.Requests()) {
        if (r.transaction == 0xD0D0) continue;
        const int pdo = (r.transaction >> 8) & 0x0F;
        EXPECT_EQ(r.transaction & 0xFF, 0);
        EXPECT_EQ(r.unit, 0xFF);
        EXPECT_EQ(r.count, 4);
        if (r.function == 3) {
            EXPECT_EQ(r.transaction >> 12, 0xE);
            EXPECT_EQ(r.first, 4 * (pdo - 1));
        } else {
            EXPECT_EQ(r.function, 16);
            EXPECT_EQ(r.transaction >> 12, 0xF);
            EXPECT_EQ(r.first, 100 + 4 * (pdo - 1));
        }
    }
    EXPECT_GT(dev_->rxCount.load(), 3);
}

TEST_F(ModbusTest, OneRequestPerCycleFirstDuePollFirst) {
    ModbusServer server;
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(Connect(server.Port()));
    // Let the connect's writes of all three transmit PDOs go out.
    ASSERT_TRUE(
        CycleUntil([&] { return dev_->nextTx == 0 && dev_->tx[2].value == plc_->txImages[2]; }, 2000ms));
    // PDO 1 and 3 due at every cycle, PDO 2 never: each cycle polls PDO 1 only.
    const uint32_t always = 0, never = 1000000;
    dev_->SendSDO(0x1800, 5, 4, &always);
    dev_->SendSDO(0x1801, 5, 4, &never);
    dev_->SendSDO(0x1802, 5, 4, &always);
    dev_->pollTimer[1].Restart();
    // The connect's requests (diagnostics, three writes) have all arrived.
    ASSERT_TRUE(server.WaitFor([](const Requests& r) { return r.size() >= 4; }, 2000ms));
    const size_t before = server.RequestCount();
    constexpr int kCycles = 20;
    for (int i = 0; i < kCycles; ++i) {
        const size_t expected = before + static_cast<size_t>(i) + 1;
        ASSERT_TRUE(dev_->SendPdos());
        ASSERT_TRUE(server.WaitFor([&](const Requests& r) { return r.size() >= expected; }, 2000ms)) << i;
    }
    std::this_thread::sleep_for(50ms);  // nothing further may arrive
    const Requests all = server.Requests();
    ASSERT_EQ(all.size(), before + kCycles);
    for (size_t i = before; i < all.size(); ++i) {
        const auto& r = all[i];
        if (r.function == 16) {  // a keep-alive write of PDO 1 may take one cycle
            EXPECT_EQ(r.first, 100);
            continue;
        }
        EXPECT_EQ(r.first, 0) << "request " << i;
    }
}

TEST_F(ModbusTest, WritesOnChangeAndKeepAliveWithLifeBit) {
    ModbusServer server;
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(Connect(server.Port()));
    StopPolling();
    ASSERT_TRUE(
        CycleUntil([&] { return dev_->nextTx == 0 && dev_->tx[2].value == plc_->txImages[2]; }, 2000ms));
    ASSERT_TRUE(server.WaitFor([](const Requests& r) { return r.size() >= 4; }, 2000ms));

    // A change goes out once, in its registers, lowest 16 bits first.
    const size_t before = server.RequestCount();
    plc_->txImages[1] = 0x0004000300020001ull;
    Acc.SendPdos();
    ASSERT_TRUE(server.WaitFor([&](const Requests& r) { return r.size() > before; }, 2000ms));
    EXPECT_EQ(server.Requests()[before].first, 104);
    EXPECT_EQ(server.Register(104), 1);
    EXPECT_EQ(server.Register(105), 2);
    EXPECT_EQ(server.Register(106), 3);
    EXPECT_EQ(server.Register(107), 4);

    // Nothing changed: PDO 1 is written again at the keep-alive, its life bit set each time.
    plc_->txImages[0] |= 0x1234ull << 16;
    ASSERT_TRUE(CycleUntil([&] { return server.Register(101) == 0x1234; }, 2000ms));
    EXPECT_EQ(server.Register(100) & kLife, kLife);
    const size_t writes = server.RequestCount();
    ASSERT_TRUE(CycleUntil([&] { return server.RequestCount() > writes; }, 3000ms));
    const Requests all = server.Requests();
    EXPECT_EQ(all.size(), writes + 1);
    EXPECT_EQ(all.back().function, 16);
    EXPECT_EQ(all.back().first, 100);
    EXPECT_EQ(all.back().values.at(1), 0x1234);
    EXPECT_EQ(all.back().values.at(0) & kLife, kLife);
    ASSERT_TRUE(CycleUntil([&] { return server.RequestCount() > writes + 1; }, 3000ms));
    EXPECT_EQ(server.Requests().back().values.at(0) & kLife, kLife);
}

// A disconnect closes the connection under the reply thread: that is no read error, no
// retried read and no lost reply stream.
TEST_F(ModbusTest, DisconnectLogsNoReadError) {
    ModbusServer server;
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(Connect(server.Port()));
    ASSERT_TRUE(CycleUntil([&] { return dev_->rxCount.load() > 1; }, 5000ms));
    ZRFlog* log = ZRFlog::Instance();
    const uint64_t from = log->WriteCount();
    Acc.Disconnect();
    std::vector<std::string> errors;
    for (uint64_t w = from; w < log->WriteCount(); ++w) {
        ZRFlogEntry e{};
        if (!log->GetEntry(w, &e)) continue;
        for (const char* wrong : {"Read error code", "Read timeout", "Ritentativi=",
                                  "Ritentattivi maggiore di 5", "4- Callback", "6- Callback", "8- Callback"})
            if (std::string(e.text).find(wrong) != std::string::npos) errors.push_back(e.text);
    }
    EXPECT_EQ(errors, std::vector<std::string>{});
}

TEST_F(ModbusTest, ExceptionReplyBecomesTheEmergencyRecord) {
    ModbusServer server(30);  // registers 0-29: the writes to 100 and up are refused
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(Connect(server.Port()));
    ASSERT_TRUE(CycleUntil([&] { return Load(dev_->emergency.code) == 0x90; }, 3000ms));
    EXPECT_EQ(Load(dev_->emergency.errorRegister), 2);  // illegal data address
    EXPECT_EQ(Load(dev_->connected), 1);
    EXPECT_EQ(Acc.ErrorCode(), 0);
}

TEST_F(ModbusTest, ServerGoneLatchesThenConnectGivesUpAfterTenSeconds) {
    auto server = std::make_unique<ModbusServer>();
    ASSERT_TRUE(server->Start());
    ASSERT_TRUE(Connect(server->Port()));
    server->Stop();
    ASSERT_TRUE(WaitUntil([&] { return Acc.ErrorCode() == 460; }, 20000ms));
    int code = 0, v1 = 0, v2 = 0;
    Acc.GetError(&code, &v1, &v2, nullptr, nullptr);
    EXPECT_EQ(v1, 1);
    EXPECT_EQ(v2, 91);
    EXPECT_EQ(Load(dev_->connected), 0);  // no silent freeze: the device is off the bus

    Acc.Disconnect();
    EXPECT_FALSE(Acc.Connect(nullptr));  // nothing listens any more
    Acc.GetError(&code, &v1, &v2, nullptr, nullptr);
    EXPECT_EQ(code, 461);
    EXPECT_EQ(v1, 1);
}

// ---- malformed replies ----

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
std::vector<uint8_t> Times(int n, const std::vector<uint8_t>& v) {
    std::vector<uint8_t> out;
    for (int i = 0; i < n; ++i) out = out + v;
    return out;
}

TEST_F(ModbusTest, MalformedRepliesTable) {
    const std::vector<uint8_t> written = {0xF1, 0, 0, 0, 0, 6, 0xFF, 0x10, 0, 100, 0, 4};
    const std::vector<uint8_t> badProtocol = {0xE1, 0, 0, 1, 0, 3, 0x11, 0x03, 0};
    std::vector<uint8_t> oversize = {0xE1, 0, 0, 0, 0x07, 0xD0, 0xFF, 0x10};
    oversize.resize(6 + 2000, 0);
    const struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool ends;      // the reply thread ends (460 latched, device off the bus)
        int replies;    // else: replies counted
        uint64_t pdo2;  // else: value of receive PDO 2 (0: not checked)
        int unknown = 0;  // replies for PDOs the device does not have (dropped and counted)
    } cases[] = {
        {"bad start byte skipped", std::vector<uint8_t>{0x12, 0, 0x31} + written, false, 1, 0},
        {"five bad protocol ids", Times(5, badProtocol) + written, false, 1, 0},
        {"six bad protocol ids", Times(6, badProtocol), true, 0, 0},
        {"unit not 255", {0xF1, 0, 0, 0, 0, 6, 0x01, 0x10, 0, 100, 0, 4}, true, 0, 0},
        {"unknown function", {0xF1, 0, 0, 0, 0, 3, 0xFF, 0x04, 0}, true, 0, 0},
        {"length 0", {0xF1, 0, 0, 0, 0, 0}, true, 0, 0},
        {"body cut short", {0xE1, 0, 0, 0, 0, 11, 0xFF, 0x03}, true, 0, 0},
        {"oversize body dropped", oversize + written, false, 2, 0},
        {"PDO number 0 ignored",
         std::vector<uint8_t>{0xE0, 0, 0, 0, 0, 11, 0xFF, 3, 8, 1, 2, 3, 4, 5, 6, 7, 8} + written, false, 2,
         0, 1},
        {"PDO 2 value",
         {0xE2, 0, 0, 0, 0, 11, 0xFF, 3, 8, 0, 1, 0, 2, 0, 3, 0, 4},
         false,
         1,
         0x0004000300020001ull},
        {"count beyond the body", {0xE2, 0, 0, 0, 0, 5, 0xFF, 3, 8, 0x12, 0x34}, true, 0, 0},
        {"no byte count", {0xE2, 0, 0, 0, 0, 2, 0xFF, 3}, true, 0, 0},
        {"PDO 4 of three dropped",
         std::vector<uint8_t>{0xE4, 0, 0, 0, 0, 11, 0xFF, 3, 8, 1, 2, 3, 4, 5, 6, 7, 8} + written, false, 2,
         0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.Script(c.bytes);
        ASSERT_TRUE(server.Start());
        ASSERT_TRUE(Connect(server.Port()));
        StopPolling();
        if (c.ends) {
            EXPECT_TRUE(
                WaitUntil([&] { return Acc.ErrorCode() == 460 && Load(dev_->connected) == 0; }, 10000ms));
        } else {
            EXPECT_TRUE(WaitUntil([&] { return dev_->rxCount.load() >= c.replies; }, 5000ms));
            EXPECT_EQ(Acc.ErrorCode(), 0);
            EXPECT_EQ(Load(dev_->connected), 1);
            if (c.pdo2 != 0) {
                EXPECT_EQ(std::atomic_ref<uint64_t>(dev_->rx[1].value).load(), c.pdo2);
            }
            EXPECT_EQ(dev_->rxUnknown.load(), c.unknown);
        }
        Acc.Disconnect();
        Acc.RemoveDevices();
        plc_.reset();
        server.Stop();
        ResetManager();
    }
}

// A failed diagnostics read leaves the text empty and shows 465, yet the PLC is connected and
// its inputs are polled.
TEST_F(ModbusTest, DiagnosticsReadFailuresShow465AndThePlcRuns) {
    std::vector<uint8_t> tooLong = {0xD0, 0xD0, 0, 0, 0, 63, 0xFF, 3, 60};
    tooLong.resize(tooLong.size() + 60, 0x31);
    const struct {
        const char* name;
        std::vector<uint8_t> reply;
    } cases[] = {
        {"exception reply", {0xD0, 0xD0, 0, 0, 0, 3, 0xFF, 0x83, 2}},
        {"more bytes than asked for", tooLong},
        {"reply cut short", {0xD0, 0xD0, 0, 0, 0, 39, 0xFF, 3, 36, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.DiagnosticsReply(c.reply);
        ASSERT_TRUE(server.Start());
        EXPECT_TRUE(Connect(server.Port()));
        EXPECT_EQ(Acc.ErrorCode(), 465);
        EXPECT_EQ(plc_->diagnostics[0], 0);
        EXPECT_EQ(Load(dev_->connected), 1);
        Acc.Disconnect();
        Acc.RemoveDevices();
        plc_.reset();
        server.Stop();
        ResetManager();
    }
    // A PLC that has only the registers of its inputs.
    ModbusServer server(12);
    ASSERT_TRUE(server.Start());
    server.SetRegister(0, 0x0042);
    ASSERT_TRUE(Connect(server.Port()));
    EXPECT_EQ(Acc.ErrorCode(), 465);
    char text[100] = {'x'};
    ASSERT_TRUE(plc_->GetVariable("IO_Alarms", text, 0));
    EXPECT_STREQ(text, "");
    EXPECT_TRUE(CycleUntil([&] { return (plc_->rxImages[0] & 0xFFFF) == 0x0042; }, 5000ms));
}

}  // namespace
}  // namespace mctest
