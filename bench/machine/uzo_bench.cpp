// One gateway board against the simulated board over loopback:
//   - command round trips per second through UZO_BOARD::SendCmd, against the same 64-byte
//     blocks bounced between a bare client socket and a bare echo thread;
//   - PDO records per second through the device's send, the board's buffer and the event
//     connection into the simulated board, against the same record buffers written to a bare
//     socket and read back by a bare reader thread.
// Both sides use one sending and one answering thread. The values sent change every cycle
// and come from a table larger than the caches. The ratios (board / bare) are printed last.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "machine/acc_dev_uzo.h"
#include "machine/uzo_board.h"
#include "platform/os/clock.h"
#include "tools/sim-uzo/uzo_sim.h"

namespace {

constexpr int kCommands = 20000;
constexpr int kCycles = 40000;
constexpr int kPdos = 8;
constexpr size_t kValues = 4u << 20;  // 32 MiB of 64-bit values

double Seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool ReadAll(int fd, uint8_t* p, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t r = recv(fd, p + done, n - done, 0);
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}
bool WriteAll(int fd, const uint8_t* p, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t r = send(fd, p + done, n - done, MSG_NOSIGNAL);
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// A connected loopback pair: a listener on port 0, the client connected, the server side
// accepted.
bool Pair(int* client, int* server) {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return false;
    *client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(*client, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
    *server = accept(l, nullptr, nullptr);
    close(l);
    const int one = 1;
    setsockopt(*client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(*server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return *server >= 0;
}

double BareRoundTrips() {
    int c = -1, s = -1;
    if (!Pair(&c, &s)) return 0;
    std::thread echo([s] {
        uint8_t block[64];
        while (ReadAll(s, block, 64)) {
            block[0] = 0;
            if (!WriteAll(s, block, 64)) break;
        }
    });
    UZO_CMD cmd = UZO_CMD::Make(UZO_GET_VERSION);
    uint8_t reply[64];
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCommands; ++i) {
        cmd.Put32(4, static_cast<uint32_t>(i));
        if (!WriteAll(c, cmd.bytes, 64) || !ReadAll(c, reply, 64)) break;
    }
    const double seconds = Seconds(t0);
    shutdown(c, SHUT_RDWR);
    echo.join();
    close(c);
    close(s);
    return kCommands / seconds;
}

double BareRecords(const std::vector<uint64_t>& values) {
    int c = -1, s = -1;
    if (!Pair(&c, &s)) return 0;
    const size_t total = static_cast<size_t>(kCycles) * kPdos;
    // Reads as the simulated board does: whatever chunk arrives, whole records taken.
    std::thread reader([s, total] {
        uint8_t buffer[4096];
        size_t fill = 0, n = 0;
        uint64_t sum = 0;
        while (n < total) {
            const ssize_t got = recv(s, buffer + fill, sizeof(buffer) - fill, 0);
            if (got <= 0) break;
            fill += static_cast<size_t>(got);
            const size_t whole = fill / 16 * 16;
            for (size_t at = 0; at < whole; at += 16) {
                if (buffer[at] != 0x62 || buffer[at + 1] != 14) continue;
                uint64_t v;
                std::memcpy(&v, buffer + at + 8, 8);
                sum += v;
                ++n;
            }
            std::memmove(buffer, buffer + whole, fill - whole);
            fill -= whole;
        }
        if (sum == 1) std::printf(" ");
    });
    const auto t0 = std::chrono::steady_clock::now();
    uint8_t buffer[kPdos * 16];
    size_t at = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        for (int p = 0; p < kPdos; ++p) {
            UZO_PDO_RECORD r;
            r.line = 0;
            r.node = 5;
            r.pdo = static_cast<uint8_t>(p + 1);
            r.value = values[at++ % values.size()];
            std::memcpy(buffer + p * 16, &r, 16);
        }
        if (!WriteAll(c, buffer, sizeof(buffer))) break;
    }
    reader.join();
    const double seconds = Seconds(t0);
    close(c);
    close(s);
    return static_cast<double>(total) / seconds;
}

}  // namespace

int main() {
    platform::set_sleep_hook([](uint32_t) {});  // the start-up's pauses are not measured
    std::vector<uint64_t> values(kValues);
    std::mt19937_64 random(7);
    for (uint64_t& v : values) {
        // Halftone-like: short runs of equal bytes.
        uint64_t x = 0;
        for (int b = 0; b < 8; b += 2) x |= (random() & 1 ? 0xFFFFull : 0x0000ull) << (8 * b);
        v = x ^ random();
    }

    uzosim::Options o;
    o.address = "127.0.0.1";
    o.heartbeatMs = 0;
    uzosim::Board sim(o);
    std::string error;
    if (!sim.Start(&error)) {
        std::fprintf(stderr, "uzo_bench: simulated board: %s\n", error.c_str());
        return 1;
    }
    sim.AddNode(0, 5);
    UzoSettings& cfg = UzoConfig();
    cfg.prefix = "127.0.0";
    cfg.commandPort = sim.CommandPort();
    cfg.eventPort = sim.EventPort();
    cfg.commandTimeoutMs = cfg.startupCommandTimeoutMs = 5000;
    ACC_DEV* dev = Acc.CreateDevice("bench", "kelpo_uzo:1 can0:5", nullptr);
    static uint64_t tx[kPdos];
    for (uint64_t& v : tx) dev->AddTxPdo(&v, 0);
    // No heartbeat thread: the command stream is the measured one alone.
    UZO_BOARD* board = Acc.boards[1];
    if (board->Init() != 5) {
        std::fprintf(stderr, "uzo_bench: the board did not start\n");
        return 1;
    }
    Acc.boardsInUse = {board};

    // Command round trips.
    UZO_CMD cmd = UZO_CMD::Make(UZO_GET_VERSION);
    UZO_CMD reply;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCommands; ++i) {
        cmd.Put32(4, static_cast<uint32_t>(i));
        if (!board->SendCmd(cmd, &reply)) {
            std::fprintf(stderr, "uzo_bench: command %d failed\n", i);
            return 1;
        }
    }
    const double boardCommands = kCommands / Seconds(t0);
    const double bareCommands = BareRoundTrips();

    // PDO records.
    sim.WaitPdos(kPdos, 5000);  // the start-up's first values
    const size_t already = sim.Pdos().size();
    size_t at = 0;
    t0 = std::chrono::steady_clock::now();
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        for (uint64_t& v : tx) v = values[at++ % values.size()];
        Acc.SendPdos();
    }
    const size_t total = static_cast<size_t>(kCycles) * kPdos;
    if (!sim.WaitPdos(already + total, 60000)) {
        std::fprintf(stderr, "uzo_bench: %zu of %zu records arrived\n", sim.Pdos().size() - already, total);
        return 1;
    }
    const double boardRecords = static_cast<double>(total) / Seconds(t0);
    const double bareRecords = BareRecords(values);

    Acc.DisconnectUzo();
    Acc.RemoveDevices();
    sim.Stop();
    std::printf("commands: %.0f round trips/s through the board; bare 64-byte ping-pong: %.0f/s\n", boardCommands,
                bareCommands);
    std::printf("PDO records: %.0f/s through the board; bare record stream: %.0f/s\n", boardRecords, bareRecords);
    std::printf("board / bare PDO records per second: %.3f\n", bareRecords > 0 ? boardRecords / bareRecords : 0);
    std::printf("board / bare command round trips per second: %.3f\n",
                bareCommands > 0 ? boardCommands / bareCommands : 0);
    return 0;
}
