// Gateway boards end to end over loopback against the simulated board: start-up with firmware
// downloads, cyclic PDO exchange, the error records, a missing heartbeat, function blocks, and
// the board with its blocks in the monitors.
#include <sys/prctl.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "frameworklib/log/zrf_log.h"
#include "machine/uzo_fb.h"
#include "machine/zrf_auto.h"
#include "machine/zrf_monitor_sources.h"
#include "machine/zrf_monitors.h"
#include "platform/gui/window.h"
#include "uzo_fixture.h"

namespace {

using namespace uzotest;

uint32_t Word32(const std::array<uint8_t, 64>& c, int at) {
    return static_cast<uint32_t>(c[at]) | static_cast<uint32_t>(c[at + 1]) << 8 |
           static_cast<uint32_t>(c[at + 2]) << 16 | static_cast<uint32_t>(c[at + 3]) << 24;
}

std::vector<std::array<uint8_t, 64>> CommandsOf(uzosim::Board& sim, int code) {
    std::vector<std::array<uint8_t, 64>> out;
    for (const auto& c : sim.Commands())
        if (Word32(c, 0) == static_cast<uint32_t>(code)) out.push_back(c);
    return out;
}

using UzoStartup = UzoTest;

// A board found in its boot loader gets the CPU firmware (the line count a multiple of 10
// goes in blocks of 9, the sum checked by the board) and is then started from the first
// attempt; the node is configured, its receive PDO mapped in and the lines set operational.
TEST_F(UzoStartup, BootLoaderBoardIsDownloadedAndStarted) {
    uzosim::Options o;
    o.bootLoader = true;
    o.cpuVersion = 0;
    o.cpuVersionAfterDownload = 7;
    StartBoard(o);
    sim_->AddNode(0, 5);
    WriteUpdate("UZO204M", 7, FirmwareText(20));
    ACC_DEV_UZO* dev = AddDevice("Dryer", "kelpo_uzo:1 can0:5");
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(Acc.Connect(nullptr));
    const auto downloads = sim_->Downloads();
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].startCode, 14);
    EXPECT_TRUE(downloads[0].completed);
    EXPECT_EQ(downloads[0].announcedLines, 20);
    EXPECT_EQ(downloads[0].blocks, (std::vector<int>{9, 9, 2}));
    EXPECT_EQ(downloads[0].lines.front().substr(downloads[0].lines.front().size() - 2), "\r\n");
    EXPECT_FALSE(sim_->InBootLoader());
    EXPECT_EQ(Board()->state.load(), 2);
    EXPECT_EQ(dev->connected, 1);
    const auto config = CommandsOf(*sim_, UZO_LCAN_NODE_CONFIG);
    ASSERT_EQ(config.size(), 1u);
    EXPECT_EQ(config[0][4], 0);
    EXPECT_EQ(config[0][5], 5);
    EXPECT_EQ(config[0][7], 14);
    EXPECT_EQ(config[0][8], 0x88);  // receive PDO 1 added
    const auto mapped = CommandsOf(*sim_, UZO_CONF_MAPPED_IN);
    ASSERT_EQ(mapped.size(), 1u);
    EXPECT_EQ((std::vector<int>{mapped[0][4], mapped[0][5], mapped[0][6], mapped[0][7], mapped[0][8], mapped[0][10]}),
              (std::vector<int>{1, 1, 0, 5, 1, 14}));
    EXPECT_EQ(sim_->CommandCount(UZO_LCAN_OPERATIONAL), 1);
    const auto net = CommandsOf(*sim_, UZO_LCAN_NET_CONFIG);
    ASSERT_EQ(net.size(), 1u);
    EXPECT_EQ((std::vector<int>{net[0][4], net[0][5], net[0][6] | net[0][7] << 8}), (std::vector<int>{1, 0, 500}));
}

// Version checks: a mismatch resets the board and downloads that part, then starts again;
// 9999 skips the check; a forced update downloads with equal versions; a missing update file
// keeps the board's firmware.
TEST_F(UzoStartup, VersionChecks) {
    const struct Case {
        const char* name;
        int cpu, can;
        bool forceCpu;
        bool canFile;
        std::vector<int> downloads;
    } cases[] = {
        {"both differ", 3, 100, false, true, {14, 42}},
        {"9999 skips", 9999, 9999, false, true, {}},
        {"equal", 7, 201, false, true, {}},
        {"forced", 7, 201, true, true, {14}},
        {"no CAN file", 7, 100, false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all("Updates");
        WriteUpdate("UZO204M", 7, FirmwareText(13));
        if (c.canFile) WriteUpdate("UZO204C", 201, FirmwareText(4));
        uzosim::Options o;
        o.cpuVersion = c.cpu;
        o.canVersion = c.can;
        o.cpuVersionAfterDownload = 7;
        o.canVersionAfterDownload = 201;
        StartBoard(o);
        UZO_BOARD::forceCpuUpdate = c.forceCpu;
        sim_->AddNode(0, 5);
        AddDevice("Dryer", "kelpo_uzo:1 can0:5");
        ASSERT_TRUE(Acc.Connect(nullptr));
        std::vector<int> codes;
        for (const auto& d : sim_->Downloads()) {
            EXPECT_TRUE(d.completed);
            codes.push_back(d.startCode);
        }
        EXPECT_EQ(codes, c.downloads);
        EXPECT_EQ(sim_->CommandCount(UZO_RESET_BOARD), static_cast<int>(c.downloads.size()));
        EXPECT_FALSE(UZO_BOARD::forceCpuUpdate);
        Restart();
        sim_->Stop();
    }
}

// The start-up ends with the Part's results instead of looping: a board whose download keeps
// failing, a board that never leaves the INIT state of its network, a stalled command.
TEST_F(UzoStartup, BoundedFailures) {
    UzoConfig().maxRestarts = 2;
    UzoConfig().nodeConfigTimeoutMs = 300;
    UzoConfig().startupCommandTimeoutMs = 300;
    const struct Case {
        const char* name;
        bool bootLoader;
        bool stayInit;
        int stallCode;    // -1 none
        int result;
    } cases[] = {
        {"boot loader, no file", true, false, -1, 6},
        {"network stays INIT", false, true, -1, 7},
        {"reply stalls", false, false, UZO_LCAN_NET_CONFIG, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uzosim::Options o;
        o.bootLoader = c.bootLoader;
        o.cpuVersion = 9999;
        o.canVersion = 9999;
        StartBoard(o);
        if (c.stayInit) sim_->SetStatus(2);
        if (c.stallCode >= 0) sim_->StallCommand(c.stallCode, true);
        sim_->AddNode(0, 5);
        AddDevice("Dryer", "kelpo_uzo:1 can0:5");
        EXPECT_EQ(Board()->Init(), c.result);
        Restart();
        sim_->Stop();
    }
}

// Download checks: a file with a wrong record sum never reaches the board; a changed echo
// stops the download; a start block without answer is tried once more.
TEST_F(UzoStartup, DownloadChecks) {
    UzoConfig().downloadTimeoutMs = 300;
    std::string bad = FirmwareText(5);
    bad[bad.find('\n') - 1] ^= 1;  // the first record's sum
    const struct Case {
        const char* name;
        std::string text;
        int corruptBlock, stallStarts;
        bool result;
        size_t connections;
    } cases[] = {
        {"good", FirmwareText(25), -1, 0, true, 1},
        {"record sum", bad, -1, 0, false, 0},
        {"echo differs", FirmwareText(25), 1, 0, false, 1},
        {"start stalls once", FirmwareText(25), -1, 1, true, 2},
        {"start stalls twice", FirmwareText(25), -1, 2, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uzosim::Options o;
        o.bootLoader = true;
        StartBoard(o);
        sim_->CorruptEcho(c.corruptBlock);
        sim_->StallStartBlocks(c.stallStarts);
        const std::string path = WriteUpdate("UZO204C", 1, c.text);
        AddDevice("Dryer", "kelpo_uzo:1 can0:5");
        EXPECT_EQ(Board()->UpdateFirmware("UZO204[1] CAN", path.c_str(), 42, 0, 0, 0), c.result);
        ASSERT_TRUE(WaitFor([&] {
            const auto d = sim_->Downloads();
            return d.size() >= c.connections && (!c.result || d.back().completed);
        }));
        const auto d = sim_->Downloads();
        EXPECT_EQ(d.size(), c.connections);
        if (c.result) {
            EXPECT_TRUE(d.back().completed);
            EXPECT_EQ(d.back().blocks, (std::vector<int>{10, 10, 5}));
        }
        Restart();
        sim_->Stop();
    }
}

// A node behind the board: the start block carries line, node and mode.
TEST_F(UzoStartup, NodeDownload) {
    StartBoard();
    sim_->AddNode(1, 9);
    const std::string path = WriteUpdate("NODE", 3, FirmwareText(3));
    ACC_DEV_UZO* dev = AddDevice("Pump", "kelpo_uzo:1 can1:9");
    EXPECT_EQ(dev->UpdateFirmware(path.c_str()), 1);
    ASSERT_TRUE(WaitFor([&] { return !sim_->Downloads().empty() && sim_->Downloads()[0].completed; }));
    const auto d = sim_->Downloads()[0];
    EXPECT_EQ((std::vector<int>{d.startCode, d.line, d.node, d.mode}), (std::vector<int>{48, 1, 9, 3}));
    EXPECT_EQ(dev->UpdateFirmware("Updates/none.mhx"), -1);
}

// The network scan reads each listed node's device type; with the recovery switch a node that
// does not answer gets its firmware through the board, error 400 is latched and the start-up
// begins again (once: the switch is cleared).
TEST_F(UzoStartup, ScanWithRecovery) {
    StartBoard();
    sim_->AddNode(0, 5);
    sim_->AddNode(0, 1);
    AddDevice("Dryer", "kelpo_uzo:1 can0:5");
    ACC_DEV_UZO* pump = AddDevice("Pump", "kelpo_uzo:1 can0:6");
    std::snprintf(pump->firmware, sizeof(pump->firmware), "PUMP");
    WriteUpdate("PUMP", 2, FirmwareText(4));
    const uint8_t list[17] = {5, 0, 6, 0xFF};
    Acc.SetScanList(kBoard, 0, list);
    Acc.recovery = 1;
    ASSERT_TRUE(Acc.Connect(nullptr));
    const auto d = sim_->Downloads();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ((std::vector<int>{d[0].startCode, d[0].line, d[0].node, d[0].mode}), (std::vector<int>{48, 0, 6, 3}));
    EXPECT_TRUE(d[0].completed);
    EXPECT_EQ(Acc.recovery, 0);
    EXPECT_EQ(Acc.ErrorCode(), 400);
    EXPECT_EQ(sim_->CommandCount(UZO_RESET_BOARD), 1);
    EXPECT_EQ(pump->connected, 1);
}

using UzoCyclic = UzoTest;

// A changed variable goes out once as a 16-byte record; an unchanged cycle sends nothing; a
// record from the board lands in the device's variable; a record of length 0 ends its packet
// and the next packet is read.
TEST_F(UzoCyclic, PdoExchange) {
    StartBoard();
    sim_->AddNode(0, 5);
    AddDevice("Dryer", "kelpo_uzo:1 can0:5");
    tx_ = 0x1122;
    ASSERT_TRUE(Acc.Connect(nullptr));
    ASSERT_TRUE(sim_->WaitPdos(1, 5000));  // the start-up sends the first values
    Acc.SendPdos();                        // nothing changed
    tx_ = 0x3344;
    Acc.SendPdos();
    ASSERT_TRUE(sim_->WaitPdos(2, 5000));
    Acc.SendPdos();
    tx_ = 0x5566;
    Acc.SendPdos();
    ASSERT_TRUE(sim_->WaitPdos(3, 5000));
    const auto pdos = sim_->Pdos();
    ASSERT_EQ(pdos.size(), 3u);
    EXPECT_EQ((std::vector<int>{pdos[1].line, pdos[1].node, pdos[1].pdo}), (std::vector<int>{0, 5, 1}));
    EXPECT_EQ(pdos[1].value, 0x3344u);
    EXPECT_EQ(pdos[2].value, 0x5566u);

    auto received = [&](uint64_t v) {
        return WaitFor([&] {
            Acc.ReceivePdos();
            return rx_ == v;
        });
    };
    sim_->SendPacket(uzosim::Packet({uzosim::PdoRecordBytes(0, 5, 1, 0xABCD)}));
    EXPECT_TRUE(received(0xABCD));
    std::vector<uint8_t> zero = {97, 0};
    sim_->SendPacket(uzosim::Packet({uzosim::PdoRecordBytes(0, 5, 1, 0x1), zero, uzosim::PdoRecordBytes(0, 5, 1, 0x2)}));
    sim_->SendPacket(uzosim::Packet({uzosim::TimedPdoRecord(0, 5, 1, 0x3, 1000)}));
    EXPECT_TRUE(received(0x1));
    EXPECT_TRUE(received(0x3));
    EXPECT_EQ(Acc.lookup[UZOlookupIndex(kBoard, 0, 5)]->rxCount.load(), 3);  // 0x2 was not taken
    EXPECT_EQ(Acc.ErrorCode(), 0);
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    sim_->SendPacket(uzosim::Packet({uzosim::EmergencyRecord(0, 5, 0x8130, 0x11, data)}));
    ACC_EMERGENCY& emergency = Acc.lookup[UZOlookupIndex(kBoard, 0, 5)]->emergency;
    EXPECT_TRUE(WaitFor([&] { return std::atomic_ref<uint16_t>(emergency.code).load() == 0x8130; }));
    EXPECT_EQ(emergency.errorRegister, 0x11);  // published with the code
    EXPECT_EQ(emergency.data[4], 5);
    EXPECT_TRUE(WaitFor([&] { return Board()->Statistic("Temperature:") == 40; }));  // word 160 / 4
    EXPECT_EQ(Board()->Statistic("Can1 Max Instant.Rate:"), 99);
}

// The board stops its heartbeat records: the callback thread's read times out and the
// connection-lost error is latched.
TEST_F(UzoCyclic, MissingHeartbeat) {
    StartBoard();
    sim_->AddNode(0, 5);
    AddDevice("Dryer", "kelpo_uzo:1 can0:5");
    ASSERT_TRUE(Acc.Connect(nullptr));
    ASSERT_TRUE(sim_->WaitCommand(UZO_ETH_WATCHDOG, 2, 5000));
    sim_->SetHeartbeats(false);
    ASSERT_TRUE(WaitFor([] { return Acc.ErrorCode() != 0; }));
    int code, v1, v2;
    Acc.GetError(&code, &v1, &v2, nullptr, nullptr);
    EXPECT_EQ((std::vector<int>{code, v1, v2}), (std::vector<int>{427, kBoard, 102}));
    const auto dog = CommandsOf(*sim_, UZO_ETH_WATCHDOG);
    EXPECT_EQ((std::vector<uint32_t>{Word32(dog[0], 4), Word32(dog[0], 8), Word32(dog[0], 12)}),
              (std::vector<uint32_t>{1000, 0x21, 250}));
}

// On a machine whose every sleep overruns by up to 5 ms (a loaded machine's, made here with the
// threads' timer slack), the heartbeat keeps its period: over 4 s the board gets one every
// 250 ms, not one every 250 ms and what the sleeps between two cost.
TEST_F(UzoCyclic, TheHeartbeatKeepsItsPeriodWhenSleepsOverrun) {
    StartBoard();
    sim_->AddNode(0, 5);
    AddDevice("Dryer", "kelpo_uzo:1 can0:5");
    UzoConfig().heartbeatPeriodMs = 250;
    const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    ASSERT_EQ(prctl(PR_SET_TIMERSLACK, 5000000UL, 0, 0, 0), 0);  // the board's threads take it
    const bool connected = Acc.Connect(nullptr);
    prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack), 0, 0, 0);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(sim_->WaitCommand(UZO_ETH_WATCHDOG, 2, 5000));
    const int before = sim_->CommandCount(UZO_ETH_WATCHDOG);
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const int beats = sim_->CommandCount(UZO_ETH_WATCHDOG) - before;
    EXPECT_GE(beats, 15) << "heartbeats in 4 s (16 due; 11 when each period takes its sleeps' overrun)";
    EXPECT_LE(beats, 17);
}

// A reply that comes late, and one that never comes, after the start-up, with an SDO read
// every cycle after it: the late one costs only its command, each later read gets its own
// reply; the lost one costs the next command too, and the board is brought back in step on a
// new command connection by itself (no error latched, no reconnect); the master heartbeat goes
// on while a command waits for its reply, and the disconnect still tells the board the
// connection ends.
TEST_F(UzoCyclic, LostReplyCostsOnlyItsCommand) {
    for (const bool never : {false, true}) {
        SCOPED_TRACE(never ? "a reply that never comes" : "a late reply");
        StartBoard();
        sim_->AddNode(0, 5);
        sim_->SetObject(0, 5, 0x2000, 1, {1, 0, 0, 0});
        sim_->SetObject(0, 5, 0x2000, 2, {2, 0, 0, 0});
        AddDevice("Dryer", "kelpo_uzo:1 can0:5");
        UzoConfig().commandTimeoutMs = 400;
        ASSERT_TRUE(Acc.Connect(nullptr));
        if (never)
            sim_->StallCommand(UZO_READ_SDO, true);
        else
            sim_->DelayCommand(UZO_READ_SDO, 600);  // within the next command's wait
        const int fed = sim_->CommandCount(UZO_ETH_WATCHDOG);
        std::atomic<bool> done{false};
        int lost = -1;
        std::thread reader([&] {
            uint8_t v[4] = {};
            lost = Board()->ReadSdo(0, 5, 0x2000, 1, 4, v);
            done = true;
        });
        bool fedWhileWaiting = false;
        WaitFor([&] {
            if (done) return true;
            fedWhileWaiting = sim_->CommandCount(UZO_ETH_WATCHDOG) >= fed + 3;
            return fedWhileWaiting;
        });
        reader.join();
        // (A board that holds a late reply reads nothing meanwhile: its heartbeats wait in the
        // connection.)
        if (never) EXPECT_TRUE(fedWhileWaiting);
        EXPECT_EQ(lost, 0);
        sim_->StallCommand(UZO_READ_SDO, false);
        if (never) {
            uint8_t v[4] = {};
            EXPECT_EQ(Board()->ReadSdo(0, 5, 0x2000, 2, 4, v), 0);
            EXPECT_TRUE(WaitFor([&] { return !Board()->commandLost; }));
            EXPECT_EQ(Board()->commandReopens, 1);
            EXPECT_EQ(Acc.ErrorCode(), 0);
        }

        const int reads = sim_->CommandCount(UZO_READ_SDO);
        int failed = 0, wrong = 0;
        for (int i = 0; i < 40; ++i) {
            uint8_t v[4] = {};
            const int sub = 1 + i % 2;
            if (Board()->ReadSdo(0, 5, 0x2000, sub, 4, v) != 4)
                ++failed;
            else if (v[0] != sub)
                ++wrong;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(sim_->CommandCount(UZO_READ_SDO), reads + 40);
        EXPECT_EQ(Acc.ErrorCode(), 0);
        EXPECT_FALSE(Board()->heartbeatLost);
        Acc.Disconnect();
        EXPECT_EQ(sim_->CommandCount(UZO_STOP_CONNECTION), 1);
        Restart();
        sim_->Stop();
    }
}

// A board that cannot be reached again (its connections closed and its ports gone) while another
// error holds the latch: its connection-lost error is latched as soon as that error is cleared.
TEST_F(UzoCyclic, StoppedHeartbeatIsLatchedBehindAnEarlierError) {
    StartBoard();
    sim_->AddNode(0, 5);
    AddDevice("Dryer", "kelpo_uzo:1 can0:5");
    ASSERT_TRUE(Acc.Connect(nullptr));
    Acc.SetError(2, 413, 0, 5, 0, nullptr);
    sim_->Stop();
    ASSERT_TRUE(WaitFor([&] { return Board()->heartbeatLost.load(); }));
    EXPECT_EQ(Acc.ErrorCode(), 413);
    Acc.ClearError();
    int code, v1, v2;
    Acc.GetError(&code, &v1, &v2, nullptr, nullptr);
    // Whichever noticed the loss first: the heartbeat's write or the event connection's read.
    EXPECT_TRUE(code == 427 && v1 == kBoard && (v2 == 101 || v2 == 102)) << code << " " << v1 << " " << v2;
    EXPECT_FALSE(Acc.ClearError());
}

// Without heartbeats: a packet larger than the receive buffer is read past and the next one
// taken; a silent board is no error; a packet that stops part-way costs the event connection,
// which is opened again (no error), and the board's records come on the new one.
TEST_F(UzoCyclic, OversizedAndStalledPackets) {
    uzosim::Options o;
    o.heartbeatMs = 0;
    StartBoard(o);
    UzoConfig().packetDeadlineMs = 200;
    sim_->AddNode(0, 5);
    AddDevice("Dryer", "kelpo_uzo:1 can0:5");
    app_->SetArguments("varnolt", {"-no_heartbeat"});
    ASSERT_TRUE(Acc.Connect(nullptr));
    std::vector<uint8_t> big(2 + 5000, 0xEE);
    big[0] = 5000 & 0xFF;
    big[1] = 5000 >> 8;
    ASSERT_TRUE(sim_->SendPacket(big));
    ASSERT_TRUE(sim_->SendPacket(uzosim::Packet({uzosim::PdoRecordBytes(0, 5, 1, 0x77)})));
    EXPECT_TRUE(WaitFor([&] {
        Acc.ReceivePdos();
        return rx_ == 0x77;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // longer than the deadline
    EXPECT_EQ(Acc.ErrorCode(), 0);
    EXPECT_EQ(sim_->CommandCount(UZO_ETH_WATCHDOG), 0);  // "-no_heartbeat": no heartbeat thread
    const int reopens = Board()->commandReopens;
    ASSERT_TRUE(sim_->SendPacket({10, 0, 97, 16, 0}));
    ASSERT_TRUE(WaitFor([&] { return Board()->commandReopens > reopens && !Board()->commandLost; }));
    EXPECT_EQ(Acc.ErrorCode(), 0);
    ASSERT_TRUE(WaitFor([&] { return sim_->EventConnected(); }));
    EXPECT_TRUE(WaitFor([&] {
        sim_->SendPacket(uzosim::Packet({uzosim::PdoRecordBytes(0, 5, 1, 0x78)}));
        Acc.ReceivePdos();
        return rx_ == 0x78;
    }));
}

using UzoErrors = UzoTest;

// Event records and failed commands latch the board's errors with their values.
TEST_F(UzoErrors, RecordsAndFailedCommands) {
    const uint32_t words[11] = {};
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;             // sent by the board
        uzosim::ErrorDetails details;            // for line 0 and line 1
        std::vector<std::array<uint32_t, 3>> status;  // queued "get status" answers
        int failCode;                            // a command answered with status 1 (-1 none)
        std::vector<int> latched;                // code, value1, value2, value3
    };
    auto details = [](int32_t cls, uint32_t a, uint32_t b, uint8_t node) {
        uzosim::ErrorDetails d;
        d.errorClass = cls;
        d.flagsA = a;
        d.flagsB = b;
        d.node = node;
        return d;
    };
    const Case cases[] = {
        {"heartbeat failure", uzosim::Packet({uzosim::HeartbeatRecord(1, words, 0)}), {}, {}, -1, {427, 1, 91, 0}},
        {"line 0 lost", uzosim::Packet({uzosim::LineStateRecord(1, 0x20, 0, 0, 0)}), details(1001, 0, 0, 0), {}, -1,
         {427, 1, 94, 1}},
        {"node guarding", uzosim::Packet({uzosim::LineStateRecord(0, 0x20, 0, 0, 0)}), details(1002, 0, 1 << 6, 5),
         {}, -1, {419, 1, 0, 5}},
        {"pre-operational", uzosim::Packet({uzosim::LineStateRecord(0, 0x20, 0, 0, 0)}),
         details(1002, 0, 1 << 9, 5), {}, -1, {446, 1, 0, 5}},
        {"node failure", uzosim::Packet({uzosim::LineStateRecord(0, 0x20, 0, 0, 0)}), details(1002, 0, 0, 5), {}, -1,
         {447, 1, 0, 5}},
        {"bridge error", uzosim::Packet({uzosim::BridgeRecord(1, 0, 0)}), {}, {}, -1, {427, 1, 95, 0}},
        {"power failure", uzosim::Packet({uzosim::BridgeRecord(0, 0x80000, 0x8000)}), {}, {}, -1, {454, 1, 0, 0}},
        {"ethernet failure", uzosim::Packet({uzosim::BridgeRecord(0, 0x80000, 0)}), {}, {}, -1, {453, 1, 0, 0}},
        {"no devices", {}, details(0, 1 << 2, 0, 0), {{1, 0x20, 0}}, UZO_WRITE_SDO, {444, 1, 1, 0}},
        {"node not ready", {}, details(0, 1 << 10, 0, 5), {{1, 0x20, 0}}, UZO_WRITE_SDO, {445, 1, 0, 5}},
        {"status query fails", {}, {}, {}, UZO_LCAN_GET_STATUS, {443, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uzosim::Options o;
        o.heartbeatMs = 0;
        StartBoard(o);
        UzoConfig().heartbeatPeriodMs = 50;
        sim_->AddNode(0, 5);
        sim_->SetErrorDetails(0, c.details);
        ACC_DEV_UZO* dev = AddDevice("Dryer", "kelpo_uzo:1 can0:5");
        app_->SetArguments("varnolt", {"-no_heartbeat"});
        ASSERT_TRUE(Acc.Connect(nullptr));
        for (const auto& s : c.status) sim_->QueueStatus(static_cast<uint8_t>(s[0]), s[1], s[2]);
        if (!c.packet.empty()) sim_->SendPacket(c.packet);
        if (c.failCode == UZO_WRITE_SDO) {
            sim_->FailCommand(c.failCode, 1);
            const uint8_t v = 1;
            EXPECT_FALSE(dev->SendSDO(0x2000, 1, 1, &v));
        } else if (c.failCode == UZO_LCAN_GET_STATUS) {
            const int before = sim_->CommandCount(UZO_LCAN_GET_STATUS);
            sim_->FailCommand(c.failCode, 1);
            EXPECT_FALSE(Board()->CheckError());
            EXPECT_EQ(sim_->CommandCount(UZO_LCAN_GET_STATUS), before + 1);  // no second check
        }
        ASSERT_TRUE(WaitFor([] { return Acc.ErrorCode() != 0; }));
        int code, v1, v2, v3;
        Acc.GetError(&code, &v1, &v2, &v3, nullptr);
        EXPECT_EQ((std::vector<int>{code, v1, v2, v3}), c.latched);
        Restart();
        sim_->Stop();
    }
}

using UzoBlocks = UzoTest;

// Compute blocks made from formulas are created on the board with their instructions; a
// delta block's links become the board's mapping words; inputs go out only when changed and
// the board's output records fill the output image.
TEST_F(UzoBlocks, CreatedFromFormulas) {
    StartBoard();
    sim_->AddNode(0, 5);
    mctest::TestDriver* driver = nullptr;
    AddDevice("Dryer", "kelpo_uzo:1 can0:5", &driver);
    static const ACC_IO_ENTRY io[] = {{101, nullptr}, {32, "speed"}, {32, "torque"}, {111, nullptr}, {16, "target"},
                                      {0, nullptr}};
    driver->SetIOTable(io, sizeof(io));
    const struct Row {
        const char* formula;
        std::vector<uint32_t> words;
    } rows[] = {
        {"r1=v1+v2;", {'+' | 1u << 8 | 1u << 22}},
        {"fr2=v3*fp1;", {'*' | 1u << 8 | 1u << 10 | 2u << 16 | 2u << 20 | 0xFu << 26}},
        {"r1=v1-v2;v3/v4;", {'-' | 1u << 8 | 1u << 22, '/' | 1u << 8 | 2u << 16 | 3u << 22}},
    };
    std::vector<std::unique_ptr<UZO_FB_COMPUTE>> blocks;
    for (const Row& r : rows) {
        auto b = std::make_unique<UZO_FB_COMPUTE>();
        ASSERT_TRUE(b->Attach(&Acc, kBoard, r.formula));
        EXPECT_TRUE(b->CompileFormula(r.formula));
        blocks.push_back(std::move(b));
    }
    UZO_FB_DELTA delta;
    ASSERT_TRUE(delta.Attach(&Acc, kBoard, "delta"));
    const uint32_t speed = driver->FindSignal("speed", 2), target = driver->FindSignal("target", 1);
    ASSERT_NE(speed, 0u);
    delta.LinkInput("value2", speed);
    delta.LinkOutput(target, "result");
    EXPECT_EQ(delta.FindSignal("ALERT_DELTA"), 0u | 5u << 1 | 4u << 4 | 1u << 10 | 32u << 14 | 32u << 21);

    ASSERT_TRUE(Acc.Connect(nullptr));
    EXPECT_EQ(sim_->Blocks(), 4);
    for (size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(rows[i].formula);
        EXPECT_EQ(blocks[i]->blockNumber, static_cast<int>(i) + 1);
        for (size_t k = 0; k < rows[i].words.size(); ++k) {
            const auto o = sim_->Object(5, blocks[i]->blockNumber, 0xF003, static_cast<int>(k) + 1);
            ASSERT_EQ(o.size(), 4u);
            uint32_t w;
            std::memcpy(&w, o.data(), 4);
            EXPECT_EQ(w, rows[i].words[k]);
        }
    }
    auto object = [&](int index, int sub) {
        const auto o = sim_->Object(5, 4, index, sub);
        uint32_t w = 0;
        if (o.size() == 4) std::memcpy(&w, o.data(), 4);
        return w;
    };
    // Parameter 8 ("BELOW_MIN") default -1; the input link of "speed" (device node 5, PDO 1,
    // bits 0-31) into value2 (PDO 1 high word, byte offset 4).
    EXPECT_EQ(object(0xF001, 8), 0xFFFFFFFFu);
    EXPECT_EQ(object(0xF101, 1), 0x80000000u | 32u << 16 | (4u * 16));
    EXPECT_EQ(object(0xF102, 1), 0x85000000u | 32u << 16 | (3u * 8 + 1));
    const auto maps = CommandsOf(*sim_, UZO_PDO_TO_PDO_MAP);
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(Word32(maps[0], 12), 0xC5000000u | 16u << 16 | (3u * 8));
    EXPECT_EQ(Word32(maps[0], 16), 0xC0000000u | 16u << 16 | (4u * 16));
    EXPECT_EQ(delta.alarmPdo, 2);

    // Inputs: the first send carries every input PDO, later ones only the changed one.
    ASSERT_TRUE(sim_->WaitPdos(1, 5000));  // the device's value sent by the start-up
    const size_t before = 1;
    Acc.SendPdos();
    const size_t first = before + 3 * 4 + 3;
    ASSERT_TRUE(sim_->WaitPdos(first, 5000));
    Acc.SendPdos();
    delta.SetInputWord(0, 77);
    Acc.SendPdos();
    ASSERT_TRUE(sim_->WaitPdos(first + 1, 5000));
    const auto pdos = sim_->Pdos();
    ASSERT_EQ(pdos.size(), first + 1);
    EXPECT_EQ((std::vector<int>{pdos.back().line, pdos.back().node, pdos.back().pdo}), (std::vector<int>{5, 4, 1}));
    EXPECT_EQ(pdos.back().value & 0xFFFFFFFFu, 77u);

    const uint64_t out[4] = {11, 22, 33, 44};
    sim_->SendPacket(uzosim::Packet({uzosim::BlockRecord(4, 1, out)}));
    EXPECT_TRUE(WaitFor([&] { return delta.Output(3) == 44; }));
    // An input record changes only the linked high word of PDO 1.
    sim_->SendPacket(uzosim::Packet({uzosim::PdoRecordBytes(5, 4, 1, 0x0000000900000008ull, 0)}));
    EXPECT_TRUE(WaitFor([&] { return delta.Input(0) == 0x000000090000004Dull; }));

    // Reconnected, the blocks are made anew: the first send carries every input PDO again,
    // changed or not.
    auto blockRecords = [&] {
        size_t n = 0;
        for (const auto& p : sim_->Pdos()) n += p.line == 5;
        return n;
    };
    const size_t sentBefore = blockRecords();
    Acc.Disconnect();
    ASSERT_TRUE(Acc.Connect(nullptr));
    EXPECT_EQ(sim_->Blocks(), 8);
    Acc.SendPdos();
    EXPECT_TRUE(WaitFor([&] { return blockRecords() == sentBefore + 3 * 4 + 3; }));
}

// A hundred reconnects with four blocks against a board that keeps its blocks and mapped-in
// entries across connections (its block numbers go on) and one that forgets them: the board's
// own record finds no command or PDO record that names a block it does not have or re-points an
// entry still in use, it holds only the four blocks made last, and the entries keep their
// numbers. A block the board refuses fails the connect with an error and says so in the log.
TEST_F(UzoBlocks, ReconnectsAgreeWithBoardsThatKeepOrForgetTheirBlocks) {
    for (const bool keeps : {true, false}) {
        SCOPED_TRACE(keeps ? "a board that keeps its blocks" : "a board that forgets them");
        uzosim::Options o;
        o.keepsBlocks = keeps;
        StartBoard(o);
        sim_->AddNode(0, 5);
        AddDevice("Dryer", "kelpo_uzo:1 can0:5");
        std::vector<std::unique_ptr<UZO_FB>> blocks;
        blocks.push_back(std::make_unique<UZO_FB_DELTA>());  // with an alarm PDO
        for (int i = 1; i < 4; ++i) blocks.push_back(std::make_unique<UZO_FB_COMPUTE>());
        for (size_t i = 0; i < blocks.size(); ++i)
            ASSERT_TRUE(blocks[i]->Attach(&Acc, kBoard, ("B" + std::to_string(i)).c_str()));
        ASSERT_TRUE(Acc.Connect(nullptr));
        ASSERT_TRUE(sim_->WaitPdos(1, 5000));  // the device's value sent by the start-up
        const std::vector<uint32_t> entries = Board()->mappedIn;
        EXPECT_EQ(entries.size(), 1u + 4 * 2);
        std::set<int> numbers;
        for (int i = 0; i < 100; ++i) {
            // Each block's inputs go out once on every connection.
            const size_t before = sim_->Pdos().size();
            Acc.SendPdos();
            ASSERT_TRUE(sim_->WaitPdos(before + 3 + 3 * 4, 5000)) << "reconnect " << i;
            Acc.Disconnect();
            ASSERT_TRUE(Acc.Connect(nullptr)) << "reconnect " << i + 1;
            numbers.insert(blocks[0]->blockNumber);
        }
        if (keeps) EXPECT_GT(numbers.size(), 1u);  // the board's numbers went on
        EXPECT_EQ(sim_->Violations(), 0);
        for (const std::string& v : sim_->ViolationTexts()) ADD_FAILURE() << v;
        EXPECT_EQ(sim_->LiveBlocks(), 4);
        EXPECT_EQ(Board()->mappedIn.size(), entries.size());
        EXPECT_EQ(blocks[3]->alarmReportId, static_cast<int>(entries.size()));
        EXPECT_EQ(Acc.ErrorCode(), 0);

        if (keeps) {
            Acc.Disconnect();
            sim_->FailCommand(UZO_FB_NEW, 1);
            ZRFlog* log = ZRFlog::Instance();
            const uint64_t from = log->WriteCount();
            EXPECT_FALSE(Acc.Connect(nullptr));
            int code = 0, v1 = 0;
            Acc.GetError(&code, &v1, nullptr, nullptr, nullptr);
            EXPECT_EQ((std::vector<int>{code, v1}), (std::vector<int>{443, kBoard}));
            bool said = false;
            for (uint64_t w = from; w < log->WriteCount(); ++w) {
                ZRFlogEntry e{};
                if (log->GetEntry(w, &e) &&
                    std::string(e.text).find("Function block B0: UZO_FB_NEW failed") != std::string::npos)
                    said = true;
            }
            EXPECT_TRUE(said);
        }
        blocks.clear();
        Restart();
        sim_->Stop();
    }
}

// A board that keeps its blocks, and the program started 100 times against it without the
// board being reset (each run knowing the blocks made before only from the record file): every
// start connects, each deletes exactly the four blocks of the run before (the board's own
// count), and the board holds only the four blocks of the last run, with no command or record
// naming a block it does not have.
TEST_F(UzoBlocks, ProgramRestartsLeaveNoBlocksOnABoardThatKeepsThem) {
    uzosim::Options o;
    o.keepsBlocks = true;
    StartBoard(o);
    sim_->AddNode(0, 5);
    std::vector<std::unique_ptr<UZO_FB>> blocks;
    for (int run = 0; run < 100; ++run) {
        blocks.clear();
        Restart();
        UZO_BOARD::ForgetBlocksMade();  // a new run of the program
        AddDevice("Dryer", "kelpo_uzo:1 can0:5");
        blocks.push_back(std::make_unique<UZO_FB_DELTA>());  // with an alarm PDO
        for (int i = 1; i < 4; ++i) blocks.push_back(std::make_unique<UZO_FB_COMPUTE>());
        for (size_t i = 0; i < blocks.size(); ++i)
            ASSERT_TRUE(blocks[i]->Attach(&Acc, kBoard, ("B" + std::to_string(i)).c_str())) << "run " << run;
        ASSERT_TRUE(Acc.Connect(nullptr)) << "run " << run << ", board blocks " << sim_->LiveBlocks();
        ASSERT_EQ(sim_->LiveBlocks(), 4) << "run " << run;
        ASSERT_EQ(sim_->CommandCount(UZO_FB_DELETE), 4 * run) << "run " << run;
    }
    EXPECT_EQ(Acc.ErrorCode(), 0);
    EXPECT_EQ(sim_->Violations(), 0);
    for (const std::string& v : sim_->ViolationTexts()) ADD_FAILURE() << v;
    blocks.clear();
    Restart();
    sim_->Stop();
}

// A board that keeps its blocks, and program runs whose record of the blocks made is lost each
// time (a data folder that cannot be written, a run ended before its record was saved): the
// board fills with blocks no record names, and every start still connects. (The unrecorded
// blocks' entries are taken over by the new ones: the board's record counts that.)
TEST_F(UzoBlocks, RunsWhoseRecordIsLostNeverFillTheBoard) {
    uzosim::Options o;
    o.keepsBlocks = true;
    StartBoard(o);
    sim_->AddNode(0, 5);
    constexpr int kBlocks = 40, kRuns = 8;  // 320 blocks asked for: more than the board holds
    std::vector<std::unique_ptr<UZO_FB>> blocks;
    int connected = 0;
    for (int run = 0; run < kRuns; ++run) {
        blocks.clear();
        Restart();
        UZO_BOARD::ForgetBlocksMade();    // a new run of the program, without its record
        std::remove("UZO204Blocks.dat");  // the record's place with no data folder
        AddDevice("Dryer", "kelpo_uzo:1 can0:5");
        for (int i = 0; i < kBlocks; ++i) {
            blocks.push_back(std::make_unique<UZO_FB_COMPUTE>());
            ASSERT_TRUE(blocks.back()->Attach(&Acc, kBoard, ("B" + std::to_string(i)).c_str()));
        }
        const bool ok = Acc.Connect(nullptr);
        EXPECT_TRUE(ok) << "run " << run << ", board blocks " << sim_->LiveBlocks() << ", error "
                        << Acc.ErrorCode();
        connected += ok;
        Acc.ClearError();
    }
    EXPECT_EQ(connected, kRuns);
    EXPECT_LE(sim_->LiveBlocks(), 255);
    EXPECT_GE(sim_->LiveBlocks(), kBlocks);
    blocks.clear();
    Restart();
    sim_->Stop();
}

// A board that never answers UZO_FB_DELETE and keeps its blocks, started by program runs one
// after the other: a program with no function block sends no delete, every connect succeeds
// (each unanswered delete costs only itself), each run sends a delete for exactly the blocks
// the runs before made (the board's own count), and once the board answers again a run leaves
// it holding only its own blocks, with no command naming a block it does not have. (While the
// deletes go unanswered the earlier runs' blocks stay, and their entries are taken over by the
// new blocks: the board's record counts that.)
TEST_F(UzoBlocks, ABoardThatNeverAnswersDeletesConnectsEveryTime) {
    uzosim::Options o;
    o.keepsBlocks = true;
    StartBoard(o);
    sim_->AddNode(0, 5);
    sim_->StallCommand(UZO_FB_DELETE, true);
    UzoConfig().startupCommandTimeoutMs = 300;
    std::vector<std::unique_ptr<UZO_FB>> blocks;
    auto run = [&](int blockCount) {
        blocks.clear();
        Restart();
        UZO_BOARD::ForgetBlocksMade();  // a new run of the program
        AddDevice("Dryer", "kelpo_uzo:1 can0:5");
        for (int i = 0; i < blockCount; ++i) {
            blocks.push_back(std::make_unique<UZO_FB_COMPUTE>());
            if (!blocks.back()->Attach(&Acc, kBoard, ("B" + std::to_string(i)).c_str())) return false;
        }
        return Acc.Connect(nullptr);
    };
    EXPECT_TRUE(run(0));
    EXPECT_EQ(sim_->CommandCount(UZO_FB_DELETE), 0);
    const std::vector<int> deletesAfter = {0, 2, 6};  // the runs' blocks pile up unanswered
    for (int r = 0; r < 3; ++r) {
        EXPECT_TRUE(run(2)) << "run " << r << ", error " << Acc.ErrorCode();
        EXPECT_EQ(sim_->CommandCount(UZO_FB_DELETE), deletesAfter[static_cast<size_t>(r)]) << "run " << r;
        EXPECT_EQ(sim_->LiveBlocks(), 2 * (r + 1)) << "run " << r;
    }
    EXPECT_EQ(UZO_BOARD::BlocksMade(kBoard).size(), 6u);
    sim_->StallCommand(UZO_FB_DELETE, false);
    const int violations = sim_->Violations();
    EXPECT_TRUE(run(2));
    EXPECT_EQ(sim_->CommandCount(UZO_FB_DELETE), 6 + 6);
    EXPECT_EQ(sim_->LiveBlocks(), 2);
    EXPECT_EQ(UZO_BOARD::BlocksMade(kBoard).size(), 2u);
    EXPECT_EQ(Acc.ErrorCode(), 0);
    EXPECT_EQ(sim_->Violations(), violations);
    blocks.clear();
    Restart();
    sim_->Stop();
}

// A block window open across a plain reconnect: the block is made anew (under another number
// on a board that keeps its blocks) and its fast reports go on.
TEST_F(UzoBlocks, OpenWindowKeepsItsFastReportsAcrossAReconnect) {
    uzosim::Options o;
    o.reportMs = 20;
    StartBoard(o);
    sim_->AddNode(0, 5);
    AddDevice("Dryer", "kelpo_uzo:1 can0:5");
    UZO_FB_PID dancer;
    ASSERT_TRUE(dancer.Attach(&Acc, kBoard, "Dancer"));
    ASSERT_TRUE(Acc.Connect(nullptr));
    ZRFblockView* view = ZRFmonitorSource().block(kBoard, 0);
    ASSERT_NE(view, nullptr);
    view->SetOutputRefresh(5);
    // The board's reports count up in the first output word.
    auto reportsArrive = [&] {
        const uint64_t seen = dancer.Output(0);
        return WaitFor([&] { return dancer.Output(0) > seen + 2; }, 3000);
    };
    EXPECT_TRUE(reportsArrive());
    const int first = dancer.blockNumber;
    Acc.Disconnect();
    ASSERT_TRUE(Acc.Connect(nullptr));
    EXPECT_NE(dancer.blockNumber, first);
    EXPECT_TRUE(reportsArrive());
    view->SetOutputRefresh(0);
    EXPECT_EQ(sim_->Violations(), 0);
}

}  // namespace

namespace {

using namespace uzotest;
using UzoMonitors = UzoTest;

std::string Trimmed(const std::string& s) {
    const size_t at = s.find_first_not_of(' ');
    return at == std::string::npos ? std::string() : s.substr(at);
}

int32_t Bits(float f) {
    int32_t v;
    std::memcpy(&v, &f, sizeof(v));
    return v;
}

// A running board with two function blocks, as the monitors show it: its column and
// statistics in the gateway monitor, its rows with the blocks in the automation monitor, a
// block window that asks for fast reports while open and shows the block's words; the clicks
// on the PDO maxima clear the board's own maxima.
TEST_F(UzoMonitors, BoardAndBlocksShow) {
    if (!platform::gui::System::running())
        platform::gui::System::init(platform::gui::BackendKind::Headless, {1920, 1080});
    StartBoard();
    sim_->AddNode(0, 5);
    AddDevice("Dryer", "kelpo_uzo:1 can0:5");
    UZO_FB_PID dancer;
    UZO_FB_COMPUTE mixer;
    ASSERT_TRUE(dancer.Attach(&Acc, kBoard, "Dancer"));
    ASSERT_TRUE(mixer.Attach(&Acc, kBoard, "Mixer"));
    ASSERT_TRUE(Acc.Connect(nullptr));
    ASSERT_TRUE(WaitFor([&] { return Board()->Statistic("Temperature:") == 40; }));
    const uint64_t words[4] = {0, 0, 0, 0};
    sim_->SendPacket(uzosim::Packet({uzosim::BlockRecord(2, 1, words), uzosim::BlockRecord(2, 1, words)}));
    ASSERT_TRUE(WaitFor([&] { return Board()->maxPdoParsed >= 2; }));
    ASSERT_GT(Board()->maxPdoSent, 0);

    const std::vector<ZRFboardView> boards = ZRFmonitorSource().Boards();
    ASSERT_EQ(boards.size(), 1u);
    EXPECT_EQ(boards[0].number, kBoard);
    EXPECT_EQ(boards[0].name, "UZO204[1]");
    EXPECT_EQ(boards[0].blocks, (std::vector<std::string>{"Dancer", "Mixer"}));
    // The heartbeat's words by label (the simulator's: 160 / 4, 5000 / 500, 900, ..., 99).
    const int32_t shown[16] = {40, 10, 900, 0, Board()->maxPdoSent, Board()->maxPdoParsed, 0, 100,
                               2,  120, 77,  0, 80, 1, 88, 99};
    for (int row = 0; row < 16; ++row) {
        int32_t v = 0;
        if (ZRFgatewayMonitor::Value(boards[0].stats, row, &v)) EXPECT_EQ(v, shown[row]) << row;
    }

    ZRFauto scheduler;  // values are shown once the loop has run a cycle
    scheduler.cycleCount = 1;
    autoMonitor.Toggle();
    const auto rows = autoMonitor.Rows();
    auto find = [&](const std::string& label) {
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i].label == label) return static_cast<int>(i);
        return -1;
    };
    const int title = find("------------------------------ UZO204[1] (UZO204[1]) ------------------------------");
    ASSERT_GE(title, 0);
    EXPECT_EQ(rows[title + 1].label, "Loop time ( Current / Max ):");
    EXPECT_EQ(Trimmed(rows[title + 1].value), "10 / 900 us");
    EXPECT_EQ(Trimmed(rows[title + 3].value), "80 / 88 / 99 %");
    EXPECT_EQ(rows[title + 4].label, "Dancer:");
    EXPECT_EQ(rows[title + 5].label, "Mixer:");
    EXPECT_EQ(rows[title + 5].tag, ZRFautoMonitor::kTagBlock + kBoard * 1000 + 1);

    // The click on "Mixer" opens its window (the second block window) with fast reports.
    const int mappedIn = sim_->CommandCount(UZO_CONF_MAPPED_IN);
    const int cell = title + 5;
    autoMonitor.OnClick(0, {20, ZRF_MONITOR_TOP + cell * ZRF_MONITOR_ROW + 7});
    ASSERT_TRUE(fbMonitors[1].IsOpen());
    EXPECT_STREQ(fbMonitors[1].title, "Mixer");
    const auto refresh = CommandsOf(*sim_, UZO_CONF_MAPPED_IN);
    ASSERT_EQ(static_cast<int>(refresh.size()), mappedIn + 2);
    EXPECT_EQ(refresh.back()[12], 5);
    fbMonitors[1].Close();
    EXPECT_EQ(CommandsOf(*sim_, UZO_CONF_MAPPED_IN).back()[12], 0);

    // The PID block's words: floats where the block says so, the board's reports in the outputs.
    dancer.SetInputWord(4, Bits(1.5f));  // kp
    const uint64_t out[4] = {7u | static_cast<uint64_t>(static_cast<uint32_t>(Bits(0.25f))) << 32, 0, 0, 0};
    sim_->SendPacket(uzosim::Packet({uzosim::BlockRecord(1, 1, out)}));
    ASSERT_TRUE(WaitFor([&] { return dancer.Output(0) == out[0]; }));
    fbMonitors[0].Toggle(0, 0, ZRFmonitorSource().block(kBoard, 0));
    ASSERT_TRUE(fbMonitors[0].IsOpen());
    std::map<std::string, std::string> values;
    for (const auto& r : fbMonitors[0].Rows(true)) values[r.name] = Trimmed(r.value);
    EXPECT_EQ(values["kp:"], "1.5000");
    EXPECT_EQ(values["result:"], "7");
    EXPECT_EQ(values["error:"], "0.2500");
    EXPECT_EQ(values["min_i:"], "-100.0000");
    EXPECT_EQ(values["value_mul:"], "1");
    EXPECT_EQ(values["ffwd scaled:"], "0.0000");
    fbMonitors[0].Close();

    // Row 5 clears the board's largest PDO count per flush, row 6 per received packet.
    gatewayMonitor.Toggle();
    EXPECT_EQ(gatewayMonitor.width, ZRFgatewayMonitor::kColumnWidth);
    gatewayMonitor.OnClick(0, {20, ZRF_MONITOR_TOP + 5 * ZRF_MONITOR_ROW + 7});
    EXPECT_EQ(Board()->maxPdoSent, 0);
    EXPECT_GE(Board()->maxPdoParsed, 2);
    gatewayMonitor.OnClick(0, {20, ZRF_MONITOR_TOP + 6 * ZRF_MONITOR_ROW + 7});
    EXPECT_EQ(Board()->maxPdoParsed, 0);
    gatewayMonitor.Close();
    autoMonitor.Close();
}

// Boards made and released on another thread while the monitors read them (the gateway
// monitor open, a block's view held): every read finds a whole board or none.
TEST_F(UzoMonitors, BoardsReleasedOnAnotherThreadWhileMonitorsRead) {
    if (!platform::gui::System::running())
        platform::gui::System::init(platform::gui::BackendKind::Headless, {1920, 1080});
    gatewayMonitor.Toggle();
    ASSERT_TRUE(gatewayMonitor.IsOpen());
    int shown = 0;
    for (int i = 0; i < 300; ++i) {
        ACC_DEV_UZO* dev = AddDevice("Dryer", "kelpo_uzo:1 can0:5");
        ASSERT_NE(dev, nullptr);
        UZO_FB_PID block;
        ASSERT_TRUE(block.Attach(&Acc, kBoard, "Dancer"));
        ZRFblockView* view = ZRFmonitorSource().block(kBoard, 0);
        ASSERT_NE(view, nullptr);
        std::atomic<bool> released{false};
        std::thread other([&] {
            Acc.RemoveDevices();  // the board's last device: the board goes
            released = true;
        });
        while (!released) {
            gatewayMonitor.RefreshValues();
            for (const ZRFboardView& b : ZRFmonitorSource().Boards())
                shown += static_cast<int>(b.blocks.size());
            ZRFmonitorSource().resetBoardMaximum(kBoard, 0);
            view->Signals();
        }
        other.join();
        EXPECT_TRUE(ZRFmonitorSource().Boards().empty());
        EXPECT_EQ(view->Name(), "");
        EXPECT_TRUE(view->Signals().empty());
        drivers_.clear();
    }
    EXPECT_GE(shown, 0);
    gatewayMonitor.Close();
}

// A reload makes the board's blocks anew: a block window left open closes instead of showing
// the block that now holds its place, and asks neither block for anything.
TEST_F(UzoMonitors, BlockWindowClosesWhenItsBlockIsMadeAnew) {
    if (!platform::gui::System::running())
        platform::gui::System::init(platform::gui::BackendKind::Headless, {1920, 1080});
    StartBoard();
    sim_->AddNode(0, 5);
    AddDevice("Dryer", "kelpo_uzo:1 can0:5");
    auto first = std::make_unique<UZO_FB_PID>();
    ASSERT_TRUE(first->Attach(&Acc, kBoard, "Dancer"));
    ASSERT_TRUE(Acc.Connect(nullptr));
    ZRFfbMonitor& m = fbMonitors[0];
    m.Toggle(0, 0, ZRFmonitorSource().block(kBoard, 0));
    ASSERT_TRUE(m.IsOpen());
    m.send(platform::gui::msg::kTimer, 1);
    EXPECT_TRUE(m.IsOpen());

    Acc.Disconnect();
    first.reset();
    UZO_FB_COMPUTE mixer;
    ASSERT_TRUE(mixer.Attach(&Acc, kBoard, "Mixer"));
    ASSERT_TRUE(Acc.Connect(nullptr));
    const int mapped = sim_->CommandCount(UZO_CONF_MAPPED_IN);
    m.send(platform::gui::msg::kTimer, 1);
    EXPECT_FALSE(m.IsOpen());
    EXPECT_EQ(sim_->CommandCount(UZO_CONF_MAPPED_IN), mapped);
    m.Close();
}

}  // namespace
