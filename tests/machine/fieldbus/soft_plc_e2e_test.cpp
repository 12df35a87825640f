// The soft PLC against its runtime simulator over shared memories: connect results and their
// retry pauses, the structure version, the ready-state table, PDO exchange at the computed
// offsets, the watchdog and the log ring; and the shared-memory layer's safety rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/log/zrf_log.h"
#include "machine/soft_plc.h"
#include "machine_fixture.h"
#include "platform/os/clock.h"
#include "platform/os/services.h"
#include "platform/os/shared_memory.h"
#include "tools/sim-softplc/sim_softplc.h"

namespace mctest {
namespace {

using namespace std::chrono_literals;

// Polls pred every 5 ms and returns true as soon as it holds, or false once the limit has passed.
// pred is always called at least once, even with a zero limit, and it is checked again after each
// sleep before the deadline is tested.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The sleep hook appends to sleeps and the tests read and clear it, so every access is made under
// this mutex.
std::mutex sleepMutex;
std::vector<uint32_t> sleeps;

class SoftPlcTest : public MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        // The process id and a per-test counter give each test its own shared-memory prefix.
        // Memories from an earlier test in this process or from a concurrent run therefore never
        // share a name with this test's.
        static std::atomic<int> counter{0};
        platform::set_shm_prefix("vnt" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_");
        // Removed after the prefix is set, so only leftovers under this test's names are cleared.
        simplc::SoftPlcSim::RemoveMemories();
        platform::services::set_table_path(dir_ + "/services.tbl");
        SetService(platform::services::kRunning);
        {
            std::lock_guard lock(sleepMutex);
            sleeps.clear();
        }
        // Pauses are recorded and shortened: the simulator runs in real time.
        platform::set_sleep_hook([](uint32_t ms) {
            {
                std::lock_guard lock(sleepMutex);
                sleeps.push_back(ms);
            }
            // The requested length is recorded as asked, for example 2000 or 4000 ms, but at most
            // 10 ms is actually slept. This lets the tests check the retry pauses without waiting
            // for them.
            std::this_thread::sleep_for(std::chrono::milliseconds(ms < 10 ? ms : 10));
        });
    }
    // Disconnects before the devices are removed and drops the drivers only after that. It then
    // stops the simulator and removes its memories. connectRetries goes back to 10 because the
    // connect test lowers it to 2.
    void TearDown() override {
        Acc.Disconnect();
        Acc.RemoveDevices();
        drivers_.clear();
        if (sim_) sim_->Stop();
        simplc::SoftPlcSim::RemoveMemories();
        platform::services::set_table_path("");
        platform::set_shm_prefix("");
        Acc.connectRetries = 10;
        MachineTest::TearDown();
    }
    // ASSERT_TRUE inside this void helper only returns from the helper; the failure is still
    // recorded against the test.
    static void SetService(int32_t state) {
        platform::services::Service s;
        s.name = PLC::kServiceName;
        s.state = state;
        ASSERT_TRUE(platform::services::put(s));
    }
    // A module with rx receive and tx transmit PDOs (direct entries) on PLC 1.
    ACC_DEV* Module(const char* address, int rx, int tx) {
        // On a failed CreateDevice no driver is made and nullptr is returned, which each caller
        // asserts against.
        ACC_DEV* d = Acc.CreateDevice("M", address, nullptr);
        if (d == nullptr) return nullptr;
        // drivers_ owns one TestDriver per created device, and TearDown clears them after
        // RemoveDevices.
        drivers_.push_back(std::make_unique<TestDriver>(address, d));
        for (int i = 0; i < rx; ++i) d->AddRxPdo(nullptr, 0, ACC_PDO_DIRECT);
        for (int i = 0; i < tx; ++i) d->AddTxPdo(nullptr, 0);
        return d;
    }
    bool StartSim(simplc::Settings settings = {}) {
        sim_ = std::make_unique<simplc::SoftPlcSim>(settings);
        return sim_->Start();
    }
    static std::vector<uint32_t> Sleeps() {
        std::lock_guard lock(sleepMutex);
        return sleeps;
    }
    // GetError fills four values; the fifth output is not requested. which picks one of the four,
    // where 1 is the PLC number and 2 the detail value these tests compare.
    int ErrorValue(int which) {
        int v[4] = {};
        Acc.GetError(&v[0], &v[1], &v[2], &v[3], nullptr);
        return v[which];
    }

    std::unique_ptr<simplc::SoftPlcSim> sim_;
    std::vector<std::unique_ptr<TestDriver>> drivers_;
};

TEST_F(SoftPlcTest, ConnectResultsAndRetryPauses) {
    const struct {
        const char* name;
        int32_t service;
        bool answering;
        int result;
        uint32_t pause;
    } cases[] = {{"service stopped", platform::services::kStopped, true, PLC::kServiceNotRunning, 2000},
                 {"runtime silent", platform::services::kRunning, false, PLC::kNotAnswering, 4000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(Module("shm:1:n3", 1, 1), nullptr);
        ASSERT_TRUE(StartSim());
        sim_->SetAnswering(c.answering);
        SetService(c.service);
        // Two retries mean three connect attempts with a pause between each, so two pauses.
        Acc.connectRetries = 2;
        {
            // Cleared here so that only the sleeps made by this Connect are counted.
            std::lock_guard lock(sleepMutex);
            sleeps.clear();
        }
        EXPECT_FALSE(Acc.Connect(nullptr));
        EXPECT_EQ(Acc.ErrorCode(), 470);
        // Value 1 is the PLC number, here 1 from "shm:1:…", and value 2 is the connect result of
        // the case.
        EXPECT_EQ(ErrorValue(1), 1);
        EXPECT_EQ(ErrorValue(2), c.result);
        int pauses = 0;
        for (uint32_t ms : Sleeps()) {
            // Short sleeps are left out, so only the retry pauses of 1000 ms and more are checked
            // against the case's pause.
            if (ms >= 1000) {
                EXPECT_EQ(ms, c.pause);
                ++pauses;
            }
        }
        EXPECT_EQ(pauses, 2);  // three attempts
        Acc.Disconnect();
        Acc.RemoveDevices();
        drivers_.clear();
        sim_->Stop();
        // Each case starts from a fresh manager, so the error latched by one case does not carry
        // into the next.
        ResetManager();
    }
    // The service running and the runtime answering: connected.
    SetService(platform::services::kRunning);
    ASSERT_NE(Module("shm:1:n3", 1, 1), nullptr);
    ASSERT_TRUE(StartSim());
    EXPECT_TRUE(Acc.Connect(nullptr));
    EXPECT_EQ(Acc.plcBoards[1]->connectResult, PLC::kConnected);
    EXPECT_EQ(Acc.ErrorCode(), 0);
}

TEST_F(SoftPlcTest, WrongStructureVersionIsReportedAndTheConnectionGoesOn) {
    ASSERT_NE(Module("shm:1:n3", 1, 1), nullptr);
    simplc::Settings s;
    // A structure version other than the expected one gives error 483, yet the connection
    // completes and the device is marked connected.
    s.structureVersion = 6;
    ASSERT_TRUE(StartSim(s));
    EXPECT_TRUE(Acc.Connect(nullptr));
    EXPECT_EQ(Acc.ErrorCode(), 483);
    EXPECT_EQ(Acc.devs[0]->connected, 1);
}

TEST_F(SoftPlcTest, ReadyStateTable) {
    const struct {
        int status;
        bool connected;
        int latched;    // error latched, 0 none
        bool alarm428;  // the global alarm posted
    } cases[] = {{1, false, 0, true}, {2, false, 0, true}, {3, false, 400, false},
                 {4, true, 0, false}, {5, true, 0, false}, {9, false, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ASSERT_NE(Module("shm:1:n3", 1, 1), nullptr);
        simplc::Settings s;
        // A ramp of one step, so the runtime shows this status from the start.
        s.ramp = {{static_cast<uint16_t>(c.status), 0}};
        ASSERT_TRUE(StartSim(s));
        // Only alarms posted after this point, that is by this Connect, are looked at.
        const size_t postsBefore = ErrorCodes().size();
        EXPECT_EQ(Acc.Connect(nullptr), c.connected);
        EXPECT_EQ(Acc.ErrorCode(), c.latched);
        bool posted = false;
        const auto codes = ErrorCodes();
        // rfind with position 0 is a prefix test: a code starting with "#428".
        for (size_t i = postsBefore; i < codes.size(); ++i) posted = posted || codes[i].rfind("#428", 0) == 0;
        EXPECT_EQ(posted, c.alarm428);
        Acc.Disconnect();
        Acc.RemoveDevices();
        drivers_.clear();
        sim_->Stop();
        ResetManager();
    }
}

TEST_F(SoftPlcTest, PdosAtTheComputedOffsetsAndTheInfoBlock) {
    app_->CommandLine = "-ibrida -VAVE=2";
    app_->PlcSimulation = 1;
    ACC_DEV* a = Module("shm:1:n3", 2, 2);
    ACC_DEV* b = Module("shm:1:n4", 1, 3);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    static const uint8_t configA[] = {1, 2, 3, 4}, configB[] = {0xA, 0xB, 0xC};
    static_cast<ACC_DEV_PLC*>(a)->config = configA;
    static_cast<ACC_DEV_PLC*>(a)->configSize = 4;
    static_cast<ACC_DEV_PLC*>(b)->config = configB;
    static_cast<ACC_DEV_PLC*>(b)->configSize = 3;
    ASSERT_TRUE(StartSim());
    ASSERT_TRUE(Acc.Connect(nullptr));

    // The info block is written asynchronously after Connect, so the test waits until the
    // simulator has seen it with both modules.
    ASSERT_TRUE(WaitUntil([&] { return sim_->InfoSeen() && sim_->ModuleCount() == 2; }, 2000ms));
    const std::vector<uint8_t> info = sim_->InfoSnapshot();
    // {present, node, transmit offset, receive offset, configuration offset} per module.
    const uint8_t modules[2][8] = {{1, 3, 0, 0, 0, 0, 0, 0}, {1, 4, 16, 0, 16, 0, 4, 0}};
    // The module table starts at byte 2 of the info block.
    EXPECT_EQ(0, std::memcmp(info.data() + 2, modules, sizeof(modules)));
    EXPECT_EQ(info[242], 17);
    EXPECT_EQ(info[246], 1);
    EXPECT_EQ(info[264], 2);
    PLC* plc = Acc.plcBoards[1];
    ASSERT_NE(plc, nullptr);
    // Both configurations sit back to back in the config memory: A's 4 bytes, then B's 3 starting
    // at offset 4.
    EXPECT_EQ(0, std::memcmp(plc->Memory(PLC::Config), "\x01\x02\x03\x04\x0A\x0B\x0C", 7));
    // 5 transmit PDOs (2 from a, 3 from b) × 8 bytes = 40. The status memory holds the 3 receive
    // PDOs: 3 × 8 = 24.
    EXPECT_EQ(plc->MemorySize(PLC::Cmd), 40u);
    EXPECT_EQ(plc->MemorySize(PLC::Status), 24u);

    // Transmit PDOs reach the command memory; the simulator mirrors them into status, and the
    // cycle takes them into the receive variables.
    *a->tx[1].variable = 0x1122334455667788ull;
    *b->tx[0].variable = 0x0102030405060708ull;
    *b->tx[2].variable = 0xCAFEull;
    Acc.SendPdos();
    // SendPdos writes the command memory before returning, so the values are read back without
    // waiting. The arguments are the module and the PDO index.
    EXPECT_EQ(sim_->Command(0, 1), 0x1122334455667788ull);
    EXPECT_EQ(sim_->Command(1, 0), 0x0102030405060708ull);
    EXPECT_EQ(sim_->Command(1, 2), 0xCAFEull);
    ASSERT_TRUE(WaitUntil(
        [&] {
            // The simulator's mirroring runs on its own timing, so ReceivePdos is called again on
            // every poll until the values arrive.
            Acc.ReceivePdos();
            return *a->rx[1].variable == 0x1122334455667788ull && *b->rx[0].variable == 0x0102030405060708ull;
        },
        2000ms));
    EXPECT_GT(Acc.plcRxUpdates.load(), 0);

    // Disconnected, the runtime is told there are no modules.
    Acc.Disconnect();
    // Disconnect clears the module count in the runtime, which the simulator reports
    // asynchronously.
    EXPECT_TRUE(WaitUntil([&] { return sim_->ModuleCount() == 0; }, 2000ms));
}

TEST_F(SoftPlcTest, WatchdogTogglesAndReportsAStoppedRuntime) {
    // Uses PLC 2 so that the reported error values can be told apart from the default PLC 1.
    ASSERT_NE(Module("shm:2:n1", 1, 1), nullptr);
    ASSERT_TRUE(StartSim());
    ASSERT_TRUE(Acc.Connect(nullptr));
    // At least two toggles show that the value flips back and forth rather than being written
    // once.
    EXPECT_TRUE(WaitUntil([&] { return sim_->WatchdogToggles() >= 2; }, 3000ms));
    EXPECT_EQ(Acc.ErrorCode(), 0);
    sim_->SetAlive(false);
    // Once the simulator stops answering the watchdog, error 471 is expected within the time
    // limit.
    ASSERT_TRUE(WaitUntil([&] { return Acc.ErrorCode() == 471; }, 8000ms));
    EXPECT_EQ(ErrorValue(1), 2);  // PLC number
    EXPECT_EQ(ErrorValue(2), 1);  // running
}

TEST_F(SoftPlcTest, LogRingIsCopiedInRingOrder) {
    ASSERT_NE(Module("shm:1:n3", 1, 1), nullptr);
    ASSERT_TRUE(StartSim());
    ASSERT_TRUE(Acc.Connect(nullptr));
    ZRFlog* log = ZRFlog::Instance();
    // The channel registered under "PLC[1]" is the one the lines copied from the runtime's ring
    // carry.
    const int channel = log->RegisterChannel("PLC[1]");
    // Only log entries written from here on are searched.
    const uint64_t from = log->WriteCount();
    sim_->WriteLog(0, {"first"});
    // A pending count of zero means the simulator has seen the previous write copied.
    ASSERT_TRUE(WaitUntil([&] { return sim_->PendingLog() == 0; }, 3000ms));
    // Entries 1 to 3 and 98, 99: copied from where the last copy stopped (entry 1), round the ring.
    // Whether a watchdog pass comes between the writes or not, the order is the ring's.
    std::string overlong(300, 'x');
    sim_->WriteLog(1, {"w01", "w02", overlong});
    sim_->WriteLog(98, {"w98", "w99"});
    ASSERT_TRUE(WaitUntil([&] { return sim_->PendingLog() == 0; }, 3000ms));
    std::vector<std::string> lines;
    // Entries of other channels and lines that are not copies of the ring's texts are skipped.
    // Every copied text begins with a space.
    for (uint64_t w = from; w < log->WriteCount(); ++w) {
        ZRFlogEntry e{};
        if (!log->GetEntry(w, &e) || e.channel != channel) continue;
        std::string t(e.text);
        if (t.rfind(" first", 0) == 0 || t.rfind(" w", 0) == 0 || t.rfind(" xxx", 0) == 0) lines.push_back(t);
    }
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], " first");
    EXPECT_EQ(lines[1], " w01");
    EXPECT_EQ(lines[2], " w02");
    EXPECT_EQ(lines[3].substr(0, 4), " xxx");
    EXPECT_EQ(lines[4], " w98");
    EXPECT_EQ(lines[5], " w99");
}

TEST(SharedMemory, CreatedPrivateAndSmallObjectsGrown) {
    // A prefix of its own, so these objects cannot clash with a fixture's memories.
    platform::set_shm_prefix("vnt" + std::to_string(::getpid()) + "_shm_");
    // The prefixed name lets the raw POSIX calls below reach the same object that shm_map uses.
    const std::string full = platform::shm_full_name("grow");
    ::shm_unlink(full.c_str());
    // An object someone made too small is grown before it is mapped: no access past its end.
    const int fd = ::shm_open(full.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 10), 0);
    ::close(fd);
    platform::SharedMemory m;
    // shm_map is asked for 384 bytes on a 10-byte object. The memset of all 384 bytes and the
    // fstat check that the object was grown to at least that size.
    ASSERT_EQ(platform::shm_map("grow", 384, true, &m), 0);
    std::memset(m.view, 0x5A, 384);
    struct stat st {};
    ASSERT_EQ(::fstat(m.fd, &st), 0);
    EXPECT_GE(st.st_size, 384);
    platform::shm_unmap(&m);
    ::shm_unlink(full.c_str());

    ASSERT_EQ(platform::shm_map("fresh", 268, true, &m), 0);
    ASSERT_EQ(::fstat(m.fd, &st), 0);
    // A freshly created object has owner-only read and write permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    platform::shm_unmap(&m);
    EXPECT_EQ(platform::shm_remove("fresh"), 0);
    // Without the create flag a missing object is an error, and the view is left null.
    EXPECT_NE(platform::shm_map("absent", 8, false, &m), 0);
    EXPECT_EQ(m.view, nullptr);
    platform::set_shm_prefix("");
}

}  // namespace
}  // namespace mctest
