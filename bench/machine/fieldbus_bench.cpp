// The field-bus transports of the PLCs.
//
// Modbus: latency from a change of a transmit variable to the register write seen by a
// libmodbus server on loopback (the loop's cycles every 100 us until the write is seen: the
// device's send, the peer's parse), and
// as the bound the same 21-byte write frames sent on a plain socket to the same server, seen
// the same way, on the same threads.
//
// Soft PLC: PDOs per second through the shared memories (16 modules of 8 transmit and 8
// receive PDOs: the loop's send into the command memory, the runtime's copy into the status
// memory, the loop's receive), and as the bound memcpy of the same bytes the same way.
//
// The ratios (ours / bound, in time per unit) are printed last.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/app/zrf_app.h"
#include "machine/acc.h"
#include "machine/acc_dev_modbus.h"
#include "machine/plc_driver.h"
#include "machine/soft_plc.h"
#include "platform/os/clock.h"
#include "platform/os/services.h"
#include "platform/os/shared_memory.h"
#include "tools/sim-softplc/sim_softplc.h"

namespace {

using Clock = std::chrono::steady_clock;

// Per-unit times each benchmark stores for the summary that main prints after the runs; a zero
// means that benchmark did not reach its end.
struct Results {
    double modbusUs = 0, rawUs = 0;  // per change
    double plcNsPerPdo = 0, copyNsPerPdo = 0;
} g;

class BenchApp : public ZRFapp {};

// A libmodbus server that reports every write it parses.
class Server {
  public:
    // Binds port 0 on loopback and reads the port the kernel chose back with getsockname, so the
    // device and the raw socket both connect to whatever port this run got.
    bool Start() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        port = ntohs(a.sin_port);
        ctx_ = modbus_new_tcp("127.0.0.1", port);
        // 200 holding registers, so a four-register write starting at address 104 fits in the map.
        map_ = modbus_mapping_new(0, 0, 200, 0);
        // The server thread handles one client at a time, so the Modbus device and the raw socket
        // cannot be connected at once.
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    void Stop() {
        stop_ = true;
        // Shutting down the open client makes modbus_receive fail and leave its loop; without it
        // join would wait for a client that never closes.
        if (int c = client_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        modbus_free(ctx_);
        modbus_mapping_free(map_);
    }
    // Waits until register 104 holds the value, at most the time given.
    bool WaitFor(uint16_t value, std::chrono::microseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        // The predicate guards against spurious wakes and against a notification that came before
        // the wait began. Values start at 1 and skip 0, so a fresh value never equals the starting
        // last_ of 0.
        return cv_.wait_for(lock, limit, [&] { return last_ == value; });
    }
    int port = 0;

  private:
    void Run() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // The 50 ms poll timeout lets the loop see stop_ even while no client connects.
            if (::poll(&p, 1, 50) != 1) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            client_ = fd;
            modbus_set_socket(ctx_, fd);
            uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
            for (;;) {
                const int n = modbus_receive(ctx_, q);
                if (n < 0) break;
                if (n == 0) continue;
                modbus_reply(ctx_, q, n, map_);
                // In the Modbus TCP frame, byte 7 is the function code (16 writes multiple
                // registers) and bytes 8–9 are the start address, of which only the low byte is
                // compared here. Bytes 13–14 hold the first register's value, high byte first.
                if (q[7] == 16 && q[9] == 104) {
                    std::lock_guard lock(mutex_);
                    last_ = static_cast<uint16_t>(q[13] << 8 | q[14]);
                    cv_.notify_all();
                }
            }
            client_ = -1;
            ::close(fd);
        }
    }
    int listener_ = -1;
    std::atomic<int> client_{-1};
    std::atomic<bool> stop_{false};
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* map_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    uint16_t last_ = 0;
};

Server* g_server = nullptr;

void BM_ModbusChangeToRegister(benchmark::State& state) {
    SchneiderPLC::SetNetwork("127.0", g_server->port);
    auto plc = std::make_unique<SchneiderPLC>("PLC", "modbus:1", "NetAddress:0");
    auto* dev = static_cast<ACC_DEV_MODBUS*>(plc->device);
    if (dev == nullptr || !Acc.Connect(nullptr)) {
        state.SkipWithError("connect failed");
        return;
    }
    // Writes 100000000 to subindex 5 of objects 0x1800–0x1802, so those PDOs are sent because of a
    // change and not because a timer ran out.
    const uint32_t never = 100000000;
    for (int n = 0; n < 3; ++n) dev->SendSDO(0x1800 + n, 5, 4, &never);
    for (ACC_TIMER& t : dev->pollTimer) t.Restart();
    // A few cycles before the timed loop send the start-up images, so the first change measured is
    // not mixed with that traffic.
    for (int i = 0; i < 5; ++i) Acc.SendPdos();
    uint16_t v = 1;
    double seconds = 0;
    int64_t changes = 0;
    for (auto _ : state) {
        // Wraps from 0xFFFF back to 1, never 0, so every change differs from what the register
        // held before.
        v = static_cast<uint16_t>(v == 0xFFFF ? 1 : v + 1);
        const auto t0 = Clock::now();
        plc->txImages[1] = v;
        // Cycles run until the write arrives (the rotation may reach the PDO one cycle later).
        const auto end = t0 + std::chrono::seconds(5);
        // Each pass runs one send cycle and then waits at most 100 us. The measured time therefore
        // covers the cycles and the peer's parse, in steps of about one wait, until the register
        // shows v or 5 s have passed.
        do Acc.SendPdos();
        while (!g_server->WaitFor(v, std::chrono::microseconds(100)) && Clock::now() < end);
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        ++changes;
    }
    // Mean microseconds per change. For example, 2 s over 10000 changes gives 200 us.
    g.modbusUs = seconds * 1e6 / static_cast<double>(changes);
    state.counters["us/change"] = g.modbusUs;
    Acc.Disconnect();
    Acc.RemoveDevices();
}

void BM_RawWriteFrames(benchmark::State& state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(g_server->port));
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    uint16_t v = 1;
    double seconds = 0;
    int64_t changes = 0;
    for (auto _ : state) {
        v = static_cast<uint16_t>(v == 0xFFFF ? 1 : v + 1);
        const auto t0 = Clock::now();
        // MBAP header: transaction 0xF200, protocol 0, length 15 (unit, function, address,
        // quantity, byte count and 8 data bytes), unit 0xFF. Then function 16 at address 104 for 4
        // registers, 8 bytes. Only the first register is set; the other 6 bytes stay zero.
        const uint8_t frame[21] = {0xF2,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0x0F,
                                   0xFF,
                                   16,
                                   0,
                                   104,
                                   0,
                                   4,
                                   8,
                                   static_cast<uint8_t>(v >> 8),
                                   static_cast<uint8_t>(v)};
        (void)!::send(fd, frame, sizeof(frame), MSG_NOSIGNAL);
        g_server->WaitFor(v);
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        ++changes;
        // The 12-byte reply (7-byte header, function, address, quantity) is read after the clock
        // stops, so the next frame does not queue behind an unread answer.
        uint8_t reply[12];
        (void)!::recv(fd, reply, sizeof(reply), MSG_WAITALL);
    }
    ::close(fd);
    g.rawUs = seconds * 1e6 / static_cast<double>(changes);
    state.counters["us/change"] = g.rawUs;
}

constexpr int kModules = 16;
constexpr int kPdos = 8;

void BM_SoftPlcPdos(benchmark::State& state) {
    simplc::SoftPlcSim sim;
    if (!sim.Start()) {
        state.SkipWithError("simulator failed");
        return;
    }
    std::vector<ACC_DEV*> devs;
    char address[16];
    for (int m = 0; m < kModules; ++m) {
        // The ten node addresses repeat, so modules 10–15 share addresses with modules 0–5.
        std::snprintf(address, sizeof(address), "shm:1:n%d", m % 10);
        ACC_DEV* d = Acc.CreateDevice("M", address, nullptr);
        for (int p = 0; p < kPdos; ++p) {
            d->AddRxPdo(nullptr, 0, ACC_PDO_DIRECT);
            d->AddTxPdo(nullptr, 0);
        }
        devs.push_back(d);
    }
    if (!Acc.Connect(nullptr)) {
        state.SkipWithError("connect failed");
        return;
    }
    sim.SetMirror(false);  // the runtime's copy is done here, in the measured thread
    PLC* plc = Acc.plcBoards[1];
    uint8_t* cmd = plc->Memory(PLC::Cmd);
    uint8_t* status = plc->Memory(PLC::Status);
    // The copy below moves the whole command memory, so the status memory must be at least that
    // large.
    const size_t bytes = plc->MemorySize(PLC::Cmd);
    uint64_t v = 1;
    double seconds = 0;
    int64_t pdos = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (ACC_DEV* d : devs)
            for (int p = 0; p < kPdos; ++p) *d->tx[p].variable = ++v;
        Acc.SendPdos();
        std::memcpy(status, cmd, bytes);
        Acc.ReceivePdos();
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        // Each pass counts 16 × 8 transmit plus 16 × 8 receive PDOs, 256 in all.
        pdos += 2 * kModules * kPdos;
        benchmark::DoNotOptimize(*devs.back()->rx[kPdos - 1].variable);
    }
    g.plcNsPerPdo = seconds * 1e9 / static_cast<double>(pdos);
    // The per-PDO time turned back into a rate: 50 ns per PDO gives 2e7 PDO/s.
    state.counters["PDO/s"] = 1e9 / g.plcNsPerPdo;
    Acc.Disconnect();
    Acc.RemoveDevices();
    sim.Stop();
}

void BM_CopySameBytes(benchmark::State& state) {
    // 16 × 8 PDOs of 8 bytes, 1024 bytes per copy.
    const size_t bytes = kModules * kPdos * 8;
    std::vector<uint64_t> vars(kModules * kPdos), cmd(kModules * kPdos), status(kModules * kPdos),
        rx(kModules * kPdos);
    uint64_t v = 1;
    double seconds = 0;
    int64_t pdos = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (uint64_t& x : vars) x = ++v;
        // Three copies stand in for the loop's send, the runtime's mirror and the loop's receive,
        // matching the soft PLC pass step for step.
        std::memcpy(cmd.data(), vars.data(), bytes);
        std::memcpy(status.data(), cmd.data(), bytes);
        std::memcpy(rx.data(), status.data(), bytes);
        benchmark::ClobberMemory();
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        pdos += 2 * kModules * kPdos;
        benchmark::DoNotOptimize(rx.back());
    }
    g.copyNsPerPdo = seconds * 1e9 / static_cast<double>(pdos);
    state.counters["PDO/s"] = 1e9 / g.copyNsPerPdo;
}

}  // namespace

// Both Modbus benchmarks use the one server in main, whose single client slot is freed between
// them.
BENCHMARK(BM_RawWriteFrames)->UseRealTime();
BENCHMARK(BM_ModbusChangeToRegister)->UseRealTime();
BENCHMARK(BM_CopySameBytes)->UseRealTime();
BENCHMARK(BM_SoftPlcPdos)->UseRealTime();

int main(int argc, char** argv) {
    // The folder name carries the process id, so runs at the same time do not share a services
    // table.
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("varnolt-bench-fieldbus-" + std::to_string(::getpid())))
            .string();
    std::filesystem::create_directories(dir);
    BenchApp app;
    // Entering the PLC service as running in this run's own table lets code that consults the
    // table find it without a real service.
    platform::services::set_table_path(dir + "/services.tbl");
    platform::services::Service s;
    s.name = PLC::kServiceName;
    s.state = platform::services::kRunning;
    platform::services::put(s);
    // A per-process prefix keeps this run's shared memories apart from those of other runs.
    platform::set_shm_prefix("vnbench" + std::to_string(::getpid()) + "_");
    // Every sleep the framework asks for is cut to at most 10 ms, so waits do not stretch the
    // benchmarks.
    platform::set_sleep_hook(
        [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms < 10 ? ms : 10)); });
    Acc.reconnectPauseMs = 0;
    Server server;
    if (!server.Start()) {
        std::fprintf(stderr, "bench_fieldbus: no loopback listener: %s\n", std::strerror(errno));
        return 1;
    }
    g_server = &server;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The server stops only after every benchmark, since both Modbus ones use it.
    server.Stop();
    simplc::SoftPlcSim::RemoveMemories();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::printf("modbus change to register: %.1f us; raw write frame to register: %.1f us\n", g.modbusUs,
                g.rawUs);
    std::printf("soft PLC: %.1f ns/PDO; memcpy of the same bytes: %.2f ns/PDO\n", g.plcNsPerPdo,
                g.copyNsPerPdo);
    // The ratios are printed only when their bound ran, which also avoids a division by zero.
    if (g.rawUs > 0) std::printf("modbus latency / raw frame latency: %.3f\n", g.modbusUs / g.rawUs);
    if (g.copyNsPerPdo > 0)
        std::printf("soft PLC time per PDO / memcpy time per PDO: %.3f\n", g.plcNsPerPdo / g.copyNsPerPdo);
    return 0;
}
