// Helpers shared by the fuzz targets: a scratch folder, files from input bytes, a selector
// byte, and a connection procedure fed from a buffer through one end of a socket pair.
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fuzz {

// A folder of the process's own, removed at exit; in memory where the system offers it.
inline const std::filesystem::path& ScratchFolder() {
    static const std::filesystem::path folder = [] {
        std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string tmpl = base + "/varnolt_fuzz_XXXXXX";
        if (!::mkdtemp(tmpl.data())) std::abort();
        static std::filesystem::path keep = tmpl;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(keep, ec);
        });
        return keep;
    }();
    return folder;
}

inline void WriteFile(const std::filesystem::path& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Takes the first byte of the input as a selector among count choices.
inline bool TakeSelector(const uint8_t*& data, size_t& size, unsigned count, unsigned* choice) {
    if (size < 1) return false;
    *choice = data[0] % count;
    ++data;
    --size;
    return true;
}

// Runs serve(fd) on this thread with fd one end of a stream socket pair; a helper thread writes
// the input into the other end, closes its sending side and drops what the server sends.
// serve owns fd (a ZRFsocket it is attached to closes it).
template <class Serve>
void ServeBuffer(const uint8_t* data, size_t size, Serve&& serve, int type = SOCK_STREAM) {
    int fds[2];
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    const int peer = fds[1];
    std::thread feeder([peer, data, size] {
        size_t sent = 0;
        while (sent < size) {
            const ssize_t n = ::send(peer, data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        ::shutdown(peer, SHUT_WR);
        char sink[4096];
        while (::recv(peer, sink, sizeof sink, 0) > 0) {
        }
    });
    serve(fds[0]);
    ::shutdown(peer, SHUT_RDWR);
    feeder.join();
    ::close(peer);
}

}  // namespace fuzz
