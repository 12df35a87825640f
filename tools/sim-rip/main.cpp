// sim-rip: sends generated raster jobs to a print server, for the demo and by hand.
//
//   sim-rip [--host 127.0.0.1] [--port 9100] [--jobs N] [--width PX] [--height LINES]
//           [--dpd N] [--channels MASK] [--flags F] [--name PREFIX] [--letter L]
//
// Flags: 1 add the image to a layout, 2 queue it, 3 both and print.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/simpeers/sim_rip.h"

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 9100, jobs = 1;
    sim::JobSpec order;
    order.name = "demo";
    order.width = 512;
    order.height = 256;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "sim-rip: %s needs a value\n", a.c_str());
            return 2;
        }
        std::string v = argv[++i];
        if (a == "--host") host = v;
        else if (a == "--port") port = std::atoi(v.c_str());
        else if (a == "--jobs") jobs = std::atoi(v.c_str());
        else if (a == "--width") order.width = std::atoi(v.c_str());
        else if (a == "--height") order.height = std::atoi(v.c_str());
        else if (a == "--dpd") order.dpd = uint8_t(std::atoi(v.c_str()));
        else if (a == "--channels") order.channels = uint8_t(std::strtoul(v.c_str(), nullptr, 0));
        else if (a == "--flags") order.flags = uint8_t(std::atoi(v.c_str()));
        else if (a == "--name") order.name = v;
        else if (a == "--letter") order.letter = v.empty() ? 'A' : v[0];
        else {
            std::fprintf(stderr, "sim-rip: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    sim::SimRip rip(host, uint16_t(port), uint16_t(port + 1), uint16_t(port + 2), uint16_t(port + 1));
    const std::string prefix = order.name;
    for (int j = 0; j < jobs; ++j) {
        order.name = jobs > 1 ? prefix + "-" + std::to_string(j + 1) : prefix;
        order.seed = uint32_t(j + 1);
        auto sent = rip.sendJob(order);
        if (!sent) {
            std::fprintf(stderr, "sim-rip: cannot send job \"%s\" to %s:%d\n", order.name.c_str(), host.c_str(), port);
            return 1;
        }
        std::printf("sim-rip: sent job \"%s\" %d x %d, %d bytes a line, flags %u\n", order.name.c_str(), order.width,
                    order.height, sent->bytes_per_line, order.flags);
    }
    return 0;
}
