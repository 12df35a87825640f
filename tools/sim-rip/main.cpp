// sim-rip: sends generated raster jobs to a print server, for the demo and by hand.
//
//   sim-rip [--host 127.0.0.1] [--port 9100] [--jobs N] [--width PX] [--height LINES]
//           [--dpd N] [--channels MASK] [--flags F] [--name PREFIX] [--letter L]
//           [--data KIND] [--mode-bytes M0:DIR:M3] [--res X:Y] [--key KEY]
//   sim-rip [--host 127.0.0.1] [--port 9100] [--key KEY] --work NAME
//
// Flags: 1 add the image to a layout, 2 queue it, 3 both and print.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "tools/simpeers/args.h"
#include "tools/simpeers/sim_rip.h"
#include "tools/simpeers/wire.h"

namespace {
// Printed as is for --help, and after the error text when an option lacks its value or is unknown.
const char kUsage[] =
    "usage: sim-rip [--host ADDR] [--port N] [--jobs N] [--width PX] [--height LINES]\n"
    "               [--dpd N] [--channels MASK] [--flags F] [--name PREFIX] [--letter L]\n"
    "               [--data KIND] [--mode-bytes M0:DIR:M3] [--res X:Y] [--key KEY]\n"
    "  --host      the print server's address (default 127.0.0.1)\n"
    "  --port      its data port; status and discovery are N+1, control N+2 (default 9100)\n"
    "  --jobs      how many jobs to send (default 1)\n"
    "  --width     pixels a line (default 512); --height lines (default 256)\n"
    "  --dpd       dots per pixel, 1 to 15 (default 2)\n"
    "  --channels  bit mask of the channels that carry data, 1 to 0xFF (default 0x0F)\n"
    "  --flags     1 add each image to a layout, 2 queue it, 3 both (default 0)\n"
    "  --name      job name prefix (default demo); --letter the print-mode letter (default A)\n"
    "  --data      raster kind: random, halftone, dither or flat (default random)\n"
    "  --mode-bytes  the mode byte 0, direction and mode byte 3 sent, each 0 to 255 (default 0:0:0)\n"
    "  --res       horizontal and vertical resolution in dpi (default 600:600)\n"
    "  --key       the handshake key, 22 characters (default the built-in one); a site that set\n"
    "              its own in varnolt_keys.json gives its \"handshake_key\" here\n"
    "  --work      send no job: a work request for the stored job of that name, and say the\n"
    "              answer (1: it is printed again, 0: not found; exit status 1 when none came)\n";
}  // namespace

// Exit status 2 means a rejected argument, 1 a job that could not be sent or a work request with
// no answer, and 0 success.
int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 9100, jobs = 1;
    sim::JobSpec order;
    order.name = "demo";
    order.width = 512;
    order.height = 256;
    std::optional<std::string> work;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // Every option except --help takes the next argument as its value, so a trailing option
        // alone stops the run.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "sim-rip: %s needs a value\n%s", a.c_str(), kUsage);
            return 2;
        }
        std::string v = argv[++i];
        // Range-checks the value for the option in a; an empty result is caught by the check after
        // the option chain and ends the run with status 2.
        auto num = [&](long lo, long hi, bool hex = false) {
            return sim::parse_number("sim-rip", a, v, lo, hi, hex);
        };
        std::optional<long> n;
        // Handled before the chain and left with continue, because n is never set here and the
        // final check would otherwise reject it.
        if (a == "--key") {
            if (v.size() != 22) {
                std::fprintf(stderr, "sim-rip: --key: a key has 22 characters, this one %zu\n", v.size());
                return 2;
            }
            order.key = v;
            continue;
        }
        if (a == "--host")
            host = v;
        else if (a == "--port") {
            // The upper bound leaves room for the neighbouring ports: 65533 gives status and
            // discovery on 65534 and control on 65535, all within uint16_t.
            if ((n = num(1, 65533))) port = int(*n);
        } else if (a == "--jobs") {
            if ((n = num(1, 100000))) jobs = int(*n);
        } else if (a == "--width") {
            if ((n = num(1, 1 << 20))) order.width = int32_t(*n);
        } else if (a == "--height") {
            if ((n = num(1, 1 << 23))) order.height = int32_t(*n);
        } else if (a == "--dpd") {
            if ((n = num(1, 15))) order.dpd = uint8_t(*n);
        } else if (a == "--channels") {
            // The hex flag is passed only here, for the channel bit mask.
            if ((n = num(1, 0xFF, true))) order.channels = uint8_t(*n);
        } else if (a == "--flags") {
            if ((n = num(0, 3))) order.flags = uint8_t(*n);
        } else if (a == "--name")
            order.name = v;
        else if (a == "--work")
            work = v;
        else if (a == "--letter") {
            if (v.size() != 1) {
                std::fprintf(stderr, "sim-rip: --letter %s: one character is needed\n", v.c_str());
                return 2;
            }
            order.letter = v[0];
        } else if (a == "--data") {
            auto kind = sim::parse_data_kind(v);
            if (!kind) {
                std::fprintf(stderr, "sim-rip: --data %s: expected random, halftone, dither or flat\n",
                             v.c_str());
                return 2;
            }
            order.data = *kind;
            continue;
        } else if (a == "--mode-bytes") {
            unsigned m0 = 0, dir = 0, m3 = 0;
            char extra = 0;
            // The trailing %c makes sscanf count any text after the third number: "1:2:3x" yields
            // 4 and "1:2" yields 2, and both are rejected.
            if (std::sscanf(v.c_str(), "%u:%u:%u%c", &m0, &dir, &m3, &extra) != 3 || m0 > 255 || dir > 255 ||
                m3 > 255) {
                std::fprintf(stderr, "sim-rip: --mode-bytes %s: expected M0:DIR:M3, each 0 to 255\n",
                             v.c_str());
                return 2;
            }
            order.mode0 = uint8_t(m0);
            order.direction = uint8_t(dir);
            order.mode3 = uint8_t(m3);
            continue;
        } else if (a == "--res") {
            unsigned x = 0, y = 0;
            char extra = 0;
            // Same pattern as --mode-bytes; a zero resolution is rejected as well as one above
            // 65535.
            if (std::sscanf(v.c_str(), "%u:%u%c", &x, &y, &extra) != 2 || x == 0 || y == 0 || x > 65535 ||
                y > 65535) {
                std::fprintf(stderr, "sim-rip: --res %s: expected X:Y, each 1 to 65535\n", v.c_str());
                return 2;
            }
            order.xres = uint16_t(x);
            order.yres = uint16_t(y);
            continue;
        } else {
            std::fprintf(stderr, "sim-rip: unknown argument %s\n%s", a.c_str(), kUsage);
            return 2;
        }
        // Options read through num leave n empty when their value was rejected. --host, --name and
        // --work store strings and never set n, so they are excluded here.
        if ((a != "--host" && a != "--name" && a != "--work") && !n) return 2;
    }
    // port+1 is passed twice and port+2 once, matching the usage text: status and discovery share
    // N+1, and control is N+2.
    sim::SimRip rip(host, uint16_t(port), uint16_t(port + 1), uint16_t(port + 2), uint16_t(port + 1));
    if (work) {
        // A negative answer means no reply came; any other value is printed as received (1 printed
        // again, 0 not found).
        const int answer = rip.workRequest(*work, order.key);
        if (answer < 0) {
            std::fprintf(stderr, "sim-rip: work request \"%s\" to %s:%d got no answer\n", work->c_str(),
                         host.c_str(), port);
            return 1;
        }
        std::printf("sim-rip: work request \"%s\" answered %d\n", work->c_str(), answer);
        std::fflush(stdout);
        return 0;
    }
    // Kept apart because order.name is rewritten for each job below.
    const std::string prefix = order.name;
    for (int j = 0; j < jobs; ++j) {
        // With --jobs 3 --name demo the names are demo-1, demo-2 and demo-3; a single job keeps
        // the prefix unchanged.
        order.name = jobs > 1 ? prefix + "-" + std::to_string(j + 1) : prefix;
        // Each job gets its own seed, starting at 1, so jobs in one run carry different generated
        // data.
        order.seed = uint32_t(j + 1);
        auto sent = rip.sendJob(order);
        if (!sent) {
            // Why: a connection refused (nothing listens there yet), or one the server ended.
            std::string why = rip.lastEndedWithReset() ? "the server reset the connection: the job was not stored"
                                                       : "the connection ended before the job was stored";
            // A fresh connection to the data port tells the two cases apart. If it fails, errno's
            // text replaces the reason. If it succeeds, the probe is closed and the reset or ended
            // reason is kept.
            int probe = sim::connect_tcp(host, static_cast<uint16_t>(port));
            if (probe < 0)
                why = std::strerror(errno);
            else
                sim::close_fd(probe);
            std::fprintf(stderr, "sim-rip: cannot send job \"%s\" to %s:%d: %s\n", order.name.c_str(),
                         host.c_str(), port, why.c_str());
            return 1;
        }
        std::printf("sim-rip: sent job \"%s\" %d x %d, %d bytes a line, flags %u\n", order.name.c_str(),
                    order.width, order.height, sent->bytes_per_line, order.flags);
        // Printed once per job after sendJob returns, so a reader sees progress as each job
        // completes.
        std::fflush(stdout);  // a reader on a pipe learns of each job as the RIP does
    }
    return 0;
}
