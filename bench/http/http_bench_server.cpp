// Serves a folder's "Http" files with the framework's HTTP server until SIGINT or SIGTERM.
//   bench_http_server <folder> [port] [per-address]
// (port 0 or absent: a free port; per-address: connections one client address may hold, the
// server's default when absent)
// Prints "port <n>" once it listens.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "frameworklib/http/zrf_http.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder> [port]\n", argv[0]);
        return 2;
    }
    if (::chdir(argv[1]) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    const int port = argc > 2 ? std::atoi(argv[2]) : 0;
    const int perAddress = argc > 3 ? std::atoi(argv[3]) : 0;

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // every thread made from here on too

    ZRFhttp server;
    server.SetRoot("/varnolt/");
    if (perAddress > 0) server.SetAddressLimit(perAddress);
    if (!server.Listen("HTTP", port, true, true, false)) {
        std::fprintf(stderr, "cannot listen on port %d\n", port);
        return 1;
    }
    std::printf("port %d\n", server.LocalPort());
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    server.Disconnect();
    return 0;
}
