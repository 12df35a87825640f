// sim-controller: a simulated printer controller on loopback, for the demo and by hand.
//
//   sim-controller [--port-base N] [--name TEXT] [--media-width MM] [--letters JUY]
//                  [--mode LETTER:NAME:XRES:YRES:DPD[:MODE0:MODE3:DIRECTION:LEVELS]]...
//                  [--busy-after-end SECONDS] [--close-after-end] [--fault-file PATH]
//                  [--key KEY] [--pass-key KEY]
//
// Prints one line per finished print connection and runs until SIGINT or SIGTERM. SIGUSR1
// flips the restart toggle (the print server starts a new boot cycle) and says so. SIGUSR2
// switches the printing after the end frame on and off (--busy-after-end seconds, 3 when not
// given) and says so; while it is on, the end frame of each print is said as it comes.
// With --fault-file, the file's first word is the fault in force (read every 20 ms, said when it
// changes). A start fault: status-silent, status-close, no-challenge, half-challenge,
// refuse-key, refuse-key-late (the refusal 800 ms after the answer, the frames after it
// unread). A cut-off, for every data connection opened while it is in force, once N lines have
// come over that connection (every copy and joined job counted): cut-close:N (an orderly close,
// nothing read after its FIN, the close 200 ms later resetting what lay unread),
// cut-shutdown:N (both ways shut down, then closed at once) or cut-reset:N (a reset); such a
// connection takes its bytes from the socket a line or so at a time, as a controller that reads
// at its printing pace, so what came after the cut lies unread in the socket and the close resets
// it. Or none (also a missing or empty file).
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "tools/simpeers/args.h"
#include "tools/simpeers/sim_controller.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_flips = 0;
volatile std::sig_atomic_t g_busy_switches = 0;
void on_busy_switch(int) {
    g_busy_switches = g_busy_switches + 1;
}
void on_signal(int) {
    g_stop = 1;
}
void on_flip(int) {
    g_flips = g_flips + 1;
}

const char kUsage[] =
    "usage: sim-controller [--port-base N] [--name TEXT] [--media-width MM] [--letters JUY]\n"
    "                      [--mode LETTER:NAME:XRES:YRES:DPD[:MODE0:MODE3:DIRECTION:LEVELS]]...\n"
    "                      [--busy-after-end SECONDS] [--close-after-end] [--fault-file PATH]\n"
    "                      [--key KEY] [--pass-key KEY]\n"
    "  --port-base    data port N, status N+1, control N+2 (default 9100)\n"
    "  --name         the printer name it reports\n"
    "  --media-width  media width in millimetres it reports\n"
    "  --letters      extended command letters it offers\n"
    "  --mode         one print mode (repeatable); default A:Standard 600x600:600:600:2\n"
    "                 the mode bytes, direction and level mask follow if given, each 0 to 255\n"
    "  --busy-after-end  after a print's end frame, report printing for this many seconds\n"
    "                    (SIGUSR2 switches it off and on)\n"
    "  --close-after-end close a print's data connection after its end frame\n"
    "  --fault-file     file whose first word is the fault in force, read every 20 ms: a start\n"
    "                   fault (status-silent, status-close, no-challenge, half-challenge,\n"
    "                   refuse-key, refuse-key-late: refused 800 ms after the answer), a cut-off\n"
    "                   of each data connection after N lines (cut-close:N: FIN, the rest unread,\n"
    "                   closed 200 ms later; cut-shutdown:N: both ways shut, closed at once;\n"
    "                   cut-reset:N: a reset) or none\n"
    "  --key          the handshake key, 22 characters (default the built-in one): varnolt_keys.json's\n"
    "                 \"handshake_key\"; --pass-key its \"pass_through_key\"\n";

// What a data connection opened under a cut-off takes from its socket at a time (bytes).
constexpr int kCutReadChunk = 256;

// The first word of the fault file ("none" when missing or empty).
std::string read_fault(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return "none";
    char word[32] = {};
    const int got = std::fscanf(f, "%31s", word);
    std::fclose(f);
    return got == 1 ? word : "none";
}

// The cut-off a word names ("cut-close:N", "cut-shutdown:N", "cut-reset:N", N from 1), if any.
std::optional<std::pair<int, sim::SimController::Cut>> parse_cut(const std::string& word) {
    using Cut = sim::SimController::Cut;
    static const std::pair<const char*, Cut> kWays[] = {
        {"cut-close:", Cut::kClose}, {"cut-shutdown:", Cut::kShutdown}, {"cut-reset:", Cut::kReset}};
    for (const auto& [prefix, how] : kWays) {
        const std::string p = prefix;
        if (word.compare(0, p.size(), p) != 0) continue;
        const std::string n = word.substr(p.size());
        if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        const int lines = std::stoi(n);
        if (lines < 1) return std::nullopt;
        return std::make_pair(lines, how);
    }
    return std::nullopt;
}

// Puts that fault in force (every other one ends); false for an unknown word.
bool apply_fault(sim::SimController& ctl, const std::string& fault) {
    const auto cut = parse_cut(fault);
    const bool known = cut || fault == "none" || fault == "status-silent" || fault == "status-close" ||
                       fault == "no-challenge" || fault == "half-challenge" || fault == "refuse-key" ||
                       fault == "refuse-key-late";
    if (!known) return false;
    ctl.holdStatusReplies(1, fault == "status-silent" ? 1 << 30 : 0, std::chrono::milliseconds(-1));
    ctl.setStatusSilent(fault == "status-close");
    ctl.setChallengeBytes(fault == "no-challenge" ? 0 : fault == "half-challenge" ? 16 : 32);
    ctl.setRefuseAnswers(fault == "refuse-key" || fault == "refuse-key-late");
    ctl.setRefuseDelay(std::chrono::milliseconds(fault == "refuse-key-late" ? 800 : 0));
    if (cut)
        ctl.setDataCutAfterLines(cut->first, cut->second);
    else
        ctl.setDataCutAfterLines(0, sim::SimController::Cut::kClose);
    ctl.setDataReadChunk(cut ? kCutReadChunk : 0);
    return true;
}

bool parse_mode(const std::string& s, sim::PrintModeRecord& m) {
    char letter = 0, name[40] = {};
    unsigned xres = 0, yres = 0, dpd = 0;
    unsigned mode0 = 0, mode3 = 0, direction = 0, levels = 0;
    char extra = 0;
    const int got = std::sscanf(s.c_str(), "%c:%39[^:]:%u:%u:%u:%u:%u:%u:%u%c", &letter, name, &xres, &yres,
                                &dpd, &mode0, &mode3, &direction, &levels, &extra);
    if (got != 5 && got != 9) return false;
    if (xres == 0 || xres > 65535 || yres == 0 || yres > 65535 || dpd == 0 || dpd > 15) return false;
    if (mode0 > 255 || mode3 > 255 || direction > 255 || levels > 255) return false;
    m.mode0 = uint8_t(mode0);
    m.mode3 = uint8_t(mode3);
    m.direction = uint8_t(direction);
    m.levels = uint8_t(levels);
    m.letter = letter;
    m.name = name;
    m.xres = uint16_t(xres);
    m.yres = uint16_t(yres);
    m.dpd = uint8_t(dpd);
    return true;
}
}  // namespace

int main(int argc, char** argv) {
    sim::SimController::Options opt;
    std::chrono::seconds busyAfterEnd{0};
    bool closeAfterEnd = false;
    std::string faultFile;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "sim-controller: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--port-base") {
            auto n = sim::parse_number("sim-controller", a, next(), 1, 65533);
            if (!n) return 2;
            opt.port_base = uint16_t(*n);
        } else if (a == "--key" || a == "--pass-key") {
            const std::string v = next();
            if (v.size() != 22) {
                std::fprintf(stderr, "sim-controller: %s: a key has 22 characters, this one %zu\n", a.c_str(),
                             v.size());
                return 2;
            }
            (a == "--key" ? opt.key : opt.pass_key) = v;
        } else if (a == "--name")
            opt.info.printer_name = next();
        else if (a == "--media-width") {
            auto n = sim::parse_number("sim-controller", a, next(), 0, 65535);
            if (!n) return 2;
            opt.info.media_width_mm = uint16_t(*n);
        } else if (a == "--busy-after-end") {
            auto n = sim::parse_number("sim-controller", a, next(), 0, 3600);
            if (!n) return 2;
            busyAfterEnd = std::chrono::seconds(*n);
        } else if (a == "--close-after-end") {
            closeAfterEnd = true;
        } else if (a == "--fault-file") {
            faultFile = next();
        } else if (a == "--letters")
            opt.letters = next();
        else if (a == "--mode") {
            sim::PrintModeRecord m;
            if (!parse_mode(next(), m)) {
                std::fprintf(stderr,
                             "sim-controller: --mode %s: expected "
                             "LETTER:NAME:XRES:YRES:DPD[:MODE0:MODE3:DIRECTION:LEVELS]\n",
                             argv[i]);
                return 2;
            }
            opt.modes.push_back(m);
        } else {
            std::fprintf(stderr, "sim-controller: unknown argument %s\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    if (opt.modes.empty()) {
        sim::PrintModeRecord m;
        m.letter = 'A';
        m.name = "Standard 600x600";
        opt.modes.push_back(m);
    }

    sim::SimController ctl(opt);
    bool busy = busyAfterEnd.count() > 0;
    if (!busy) busyAfterEnd = std::chrono::seconds(3);  // what SIGUSR2 switches on
    ctl.setBusyAfterEnd(busy ? busyAfterEnd : std::chrono::seconds(0));
    ctl.setCloseAfterEnd(closeAfterEnd);
    if (!ctl.start()) {
        std::fprintf(stderr,
                     "sim-controller: cannot listen on port base %u (ports %u to %u): %s; "
                     "give another base with --port-base\n",
                     opt.port_base, opt.port_base, opt.port_base + 2u,
                     errno != 0 ? std::strerror(errno) : "a port is taken");
        return 1;
    }
    std::printf("sim-controller: listening on 127.0.0.1 ports %u (data), %u (status), %u (control)\n",
                ctl.port_base(), ctl.port_base() + 1, ctl.port_base() + 2);
    std::fflush(stdout);

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGUSR1, on_flip);
    std::signal(SIGUSR2, on_busy_switch);
    size_t reported = 0, ends_said = 0;
    std::sig_atomic_t flipped = 0, switched = 0;
    std::string fault = "none";
    while (!g_stop) {
        ctl.waitPrints(reported + 1, std::chrono::milliseconds(20));
        if (!faultFile.empty()) {
            const std::string now = read_fault(faultFile);
            if (now != fault) {
                fault = now;
                if (apply_fault(ctl, fault))
                    std::printf("sim-controller: %s fault %s\n", parse_cut(fault) ? "cut-off" : "start",
                                fault.c_str());
                else
                    std::fprintf(stderr, "sim-controller: %s: unknown fault %s\n", faultFile.c_str(),
                                 fault.c_str());
                std::fflush(stdout);
            }
        }
        for (; flipped != g_flips; ++flipped) {
            ctl.flipToggle();
            std::printf("sim-controller: restart toggle flipped\n");
            std::fflush(stdout);
        }
        for (; switched != g_busy_switches; ++switched) {
            busy = !busy;
            ctl.setBusyAfterEnd(busy ? busyAfterEnd : std::chrono::seconds(0));
            std::printf("sim-controller: busy after end %s\n", busy ? "on" : "off");
            std::fflush(stdout);
        }
        auto prints = ctl.prints();
        for (; ends_said < prints.size() && (prints[ends_said].end >= 0 || prints[ends_said].closed);
             ++ends_said)
            if (busy && prints[ends_said].end >= 0 && !prints[ends_said].closed) {
                std::printf("sim-controller: print %zu end frame, end=%d, printing for %lld s\n",
                            ends_said + 1, prints[ends_said].end,
                            static_cast<long long>(busyAfterEnd.count()));
                std::fflush(stdout);
            }
        for (; reported < prints.size() && prints[reported].closed; ++reported) {
            const auto& p = prints[reported];
            std::printf(
                "sim-controller: print %zu %s, end=%d, %llu line bytes\n", reported + 1,
                p.answered ? (p.pass_through ? "(pass-through)" : "accepted") : "refused (bad answer)", p.end,
                static_cast<unsigned long long>(p.data_bytes));
            for (const auto& j : p.jobs)
                std::printf("sim-controller:   job \"%s\" %d px x %d lines, copies %u, %zu lines received\n",
                            j.name.c_str(), j.width, j.lines, j.copies, j.rows.size());
            std::fflush(stdout);
        }
    }
    ctl.stop();
    return 0;
}
