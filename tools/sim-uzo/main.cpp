// sim-uzo: simulated gateway boards on loopback until SIGINT or SIGTERM.
//
//   sim-uzo [--prefix 127.0.0] [--boards 1,2] [--command-port 50000] [--event-port 50001]
//           [--cpu 100] [--can 200] [--boot-loader] [--heartbeat-ms 100] [--forget-blocks]
//
// With --forget-blocks a board starts every command connection without function blocks and
// mapped-in entries; by default it keeps them (its block numbers then go on).
//
// Board n listens on <prefix>.n. Port 0 takes any free port; the ports in use are printed, one
// line per board: "board <n> <address> command <port> event <port>".
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/sim-uzo/uzo_sim.h"

namespace {

// Set from the signal handler and polled by main every 50 ms; a volatile sig_atomic_t is the type
// a handler may write, so nothing else happens inside OnSignal.
volatile std::sig_atomic_t stopping = 0;
void OnSignal(int) {
    stopping = 1;
}

// Accepts only a whole decimal string within [low, high]: "" and "12x" fail because end stops
// short of the terminator, and "40" with high 32 fails the range test; on failure *value is left
// as it was.
bool Number(const char* text, long low, long high, long* value) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != 0 || v < low || v > high) return false;
    *value = v;
    return true;
}

// Returns the exit status 2 so every caller can end main with `return Usage(...)`.
int Usage(const char* why, const char* value) {
    std::fprintf(stderr, "sim-uzo: %s: %s\n", why, value != nullptr ? value : "");
    std::fprintf(stderr,
                 "usage: sim-uzo [--prefix A.B.C] [--boards n,m] [--command-port p] [--event-port p] [--cpu v] "
                 "[--can v] [--boot-loader] [--heartbeat-ms ms] [--forget-blocks]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string prefix = "127.0.0";
    std::vector<int> boards = {1};
    uzosim::Options base;
    base.commandPort = 50000;
    base.eventPort = 50001;
    // The two flags without a value are checked first; every other option takes the next argument,
    // which ++i then skips.
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        long n = 0;
        if (std::strcmp(a, "--boot-loader") == 0) {
            base.bootLoader = true;
            continue;
        }
        if (std::strcmp(a, "--forget-blocks") == 0) {
            base.keepsBlocks = false;
            continue;
        }
        if (v == nullptr) return Usage("missing value after", a);
        ++i;
        if (std::strcmp(a, "--prefix") == 0) {
            prefix = v;
        } else if (std::strcmp(a, "--boards") == 0) {
            // Splits on commas, with a piece running to the end when no comma is left: "1,2" gives
            // "1" (at 0, comma 1), then "2" (at 2, comma clamped to 3), then at becomes 4 and the
            // loop ends; an empty piece, as in "1,,2" or "1,", fails Number.
            boards.clear();
            std::string list = v;
            size_t at = 0;
            while (at <= list.size()) {
                const size_t comma = std::min(list.find(',', at), list.size());
                const std::string one = list.substr(at, comma - at);
                if (!Number(one.c_str(), 0, 32, &n)) return Usage("board numbers are 0-32", one.c_str());
                boards.push_back(static_cast<int>(n));
                at = comma + 1;
            }
        } else if (std::strcmp(a, "--command-port") == 0 && Number(v, 0, 65535, &n)) {
            base.commandPort = static_cast<uint16_t>(n);
        } else if (std::strcmp(a, "--event-port") == 0 && Number(v, 0, 65535, &n)) {
            base.eventPort = static_cast<uint16_t>(n);
        } else if (std::strcmp(a, "--cpu") == 0 && Number(v, 0, 2147483647, &n)) {
            // Both versions are set so that a simulated download leaves the announced version
            // unchanged.
            base.cpuVersion = base.cpuVersionAfterDownload = static_cast<int32_t>(n);
        } else if (std::strcmp(a, "--can") == 0 && Number(v, 0, 2147483647, &n)) {
            base.canVersion = base.canVersionAfterDownload = static_cast<int32_t>(n);
        } else if (std::strcmp(a, "--heartbeat-ms") == 0 && Number(v, 0, 60000, &n)) {
            base.heartbeatMs = static_cast<int>(n);
        } else {
            return Usage("bad option or value", (std::string(a) + " " + v).c_str());
        }
    }
    // Handlers are installed only after parsing, so a bad command line ends at once.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::vector<std::unique_ptr<uzosim::Board>> running;
    // Each board gets a copy of the shared options with its own address; if one fails to start,
    // main returns 1 and the boards already in `running` are stopped by their destructors.
    for (int b : boards) {
        uzosim::Options o = base;
        o.address = prefix + "." + std::to_string(b);
        auto board = std::make_unique<uzosim::Board>(o);
        std::string error;
        if (!board->Start(&error)) {
            std::fprintf(stderr, "sim-uzo: board %d at %s: %s\n", b, o.address.c_str(), error.c_str());
            return 1;
        }
        // The printed ports are the ones actually bound, so port 0 shows the port the system
        // chose.
        std::printf("board %d %s command %u event %u\n", b, o.address.c_str(), board->CommandPort(),
                    board->EventPort());
        running.push_back(std::move(board));
    }
    // Flushed so that a reader on a pipe sees the port lines before the long wait.
    std::fflush(stdout);
    while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (auto& b : running) b->Stop();
    return 0;
}
