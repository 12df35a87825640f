// sim-softplc: runs the simulated soft-PLC runtime until SIGINT or SIGTERM.
//   sim-softplc [--prefix P] [--version N] [--status S] [--no-alive]
// The memories are named with the prefix (default: ZR_SHM_PREFIX); the machine status follows
// the usual ramp unless --status fixes it.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/os/shared_memory.h"
#include "tools/sim-softplc/sim_softplc.h"

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void OnSignal(int) {
    stopRequested = 1;
}
}  // namespace

int main(int argc, char** argv) {
    simplc::Settings settings;
    int status = -1;
    bool alive = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--prefix" && hasValue) {
            platform::set_shm_prefix(argv[++i]);
        } else if (a == "--version" && hasValue) {
            settings.structureVersion = static_cast<uint16_t>(std::atoi(argv[++i]));
        } else if (a == "--status" && hasValue) {
            status = std::atoi(argv[++i]);
        } else if (a == "--no-alive") {
            alive = false;
        } else {
            std::fprintf(stderr, "sim-softplc: unknown argument '%s'\n", a.c_str());
            std::fprintf(stderr, "usage: sim-softplc [--prefix P] [--version N] [--status S] [--no-alive]\n");
            return 2;
        }
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    simplc::SoftPlcSim sim(settings);
    sim.SetStatus(status);
    sim.SetAlive(alive);
    if (!sim.Start()) {
        std::fprintf(stderr, "sim-softplc: cannot create the shared memories with prefix '%s': %s\n",
                     platform::shm_prefix().c_str(), std::strerror(errno));
        return 1;
    }
    while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sim.Stop();
    simplc::SoftPlcSim::RemoveMemories();
    return 0;
}
