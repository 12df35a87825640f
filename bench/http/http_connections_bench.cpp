// Requests per second of the framework's HTTP server over 256 keep-alive connections from one
// client address (the server lets one address hold 256, as -http_per_address:256 does), beside
// the same over 16 connections from that address, measured in the same run: "vs_16" is the rate
// of 256 over the rate of 16 (the bound: 256 connections serve at least as many requests as 16).
//
// Each connection has a client thread of its own that asks for a 1 KiB static file and reads
// the whole answer before it asks again; the answers of a one-second window are counted once
// every connection has been served once.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/http/zrf_http.h"

namespace {

constexpr int kPerAddress = 256;
constexpr std::chrono::seconds kWindow{1};
const std::string kRequest = "GET /varnolt/small.html HTTP/1.1\r\nHost: bench\r\n\r\n";

struct Site {
    Site() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "http_conn_bench_XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        std::filesystem::create_directory(dir / "Http");
        std::ofstream page(dir / "Http" / "small.html");
        page << "<!DOCTYPE HTML>\n<html><head><title>bench</title></head><body>\n";
        for (int i = 0; i < 15; ++i)
            page << "<p>line " << i / 10 << i % 10 << " of the small static benchmark page.</p>\n";
        page << "</body></html>\n";
        page.close();
        std::filesystem::current_path(dir);  // the server's files are under the working folder
        server.SetRoot("/varnolt/");
        server.SetAddressLimit(kPerAddress);
        if (!server.Listen("HTTP", 0, true, true, false)) std::abort();
    }
    std::filesystem::path dir;
    ZRFhttp server;
};

// The server lives for the whole run; only its folder is removed at exit.
Site& TheSite() {
    static Site* s = [] {
        auto* site = new Site;
        static std::filesystem::path folder = site->dir;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        });
        return site;
    }();
    return *s;
}

int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request and its whole answer; the answer's status, 0 when the connection failed.
int Exchange(int fd, std::string& buffer) {
    if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size()))
        return 0;
    buffer.clear();
    size_t want = std::string::npos;
    char chunk[4096];
    while (buffer.size() < want) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return 0;
        buffer.append(chunk, static_cast<size_t>(n));
        const size_t head = buffer.find("\r\n\r\n");
        if (want == std::string::npos && head != std::string::npos) {
            const size_t at = buffer.find("Content-Length: ");
            want = head + 4 + (at != std::string::npos && at < head ? std::stoul(buffer.substr(at + 16)) : 0);
        }
    }
    return buffer.size() > 12 ? std::atoi(buffer.c_str() + 9) : 0;
}

// Answers per second over `connections` connections from 127.0.0.1; 0 when one failed.
double Rate(int port, int connections) {
    std::atomic<int> ready{0}, failed{0};
    std::atomic<bool> go{false}, stop{false};
    std::atomic<int64_t> answers{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < connections; ++i)
        clients.emplace_back([&] {
            std::string buffer;
            // Served once first. The connections of the last measurement may still count
            // against the address for a moment: a refused one connects again.
            int fd = -1, status = 0;
            for (int attempt = 0; attempt < 500 && status != 200; ++attempt) {
                if (fd >= 0) ::close(fd);
                if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                fd = Connect(port);
                status = fd < 0 ? 0 : Exchange(fd, buffer);
            }
            if (status != 200) ++failed;
            ++ready;
            while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            while (status == 200 && !stop) {
                if (Exchange(fd, buffer) != 200) {
                    ++failed;
                    break;
                }
                ++answers;
            }
            if (fd >= 0) ::close(fd);
        });
    while (ready < connections) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int64_t before = answers;
    const auto start = std::chrono::steady_clock::now();
    go = true;
    std::this_thread::sleep_for(kWindow);
    const int64_t counted = answers - before;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    for (auto& c : clients) c.join();
    return failed ? 0 : static_cast<double>(counted) / seconds;
}

void BM_OneAddress256Connections(benchmark::State& state) {
    const int port = TheSite().server.LocalPort();
    double bound = 0, rate = 0;
    for (auto _ : state) {
        bound = Rate(port, 16);
        rate = Rate(port, kPerAddress);
        if (bound <= 0 || rate <= 0) {
            state.SkipWithError("a connection was not served");
            return;
        }
    }
    state.counters["requests_per_s"] = rate;
    state.counters["bound_per_s"] = bound;
    state.counters["vs_16"] = rate / bound;
}
BENCHMARK(BM_OneAddress256Connections)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
