// Helpers shared by the fuzz targets: a scratch folder, files from input bytes, a selector
// byte, a working folder for one input, and a connection procedure fed from a buffer through
// one end of a socket pair.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <mutex>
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

// Makes a folder the working folder while it lives (readers of files named relative to it),
// then returns to the one before, so that the fuzzer's own paths keep working.
class InFolder {
  public:
    explicit InFolder(const std::filesystem::path& folder) : m_old(::open(".", O_RDONLY | O_CLOEXEC)) {
        if (m_old < 0 || ::chdir(folder.c_str()) != 0) std::abort();
    }
    ~InFolder() {
        if (::fchdir(m_old) != 0) std::abort();
        ::close(m_old);
    }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

  private:
    int m_old;
};

// Takes the first byte of the input as a selector among count choices.
inline bool TakeSelector(const uint8_t*& data, size_t& size, unsigned count, unsigned* choice) {
    if (size < 1) return false;
    *choice = data[0] % count;
    ++data;
    --size;
    return true;
}

// A thread that lives for the whole run and does one job at a time for the input being run,
// so that no input pays for starting a thread.
class Helper {
  public:
    // Helper 0 feeds the connections of ServeBuffer; targets may use the others.
    static Helper& Get(int index = 0) {
        static Helper* helpers[4] = {};
        static std::mutex mutex;
        std::lock_guard<std::mutex> lock(mutex);
        if (!helpers[index]) helpers[index] = new Helper();
        return *helpers[index];
    }
    void Start(std::function<void()> job) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_job = std::move(job);
        m_busy = true;
        m_cv.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return !m_busy; });
    }

  private:
    Helper() {
        std::thread([this] {
            std::unique_lock<std::mutex> lock(m_mutex);
            for (;;) {
                m_cv.wait(lock, [this] { return m_busy; });
                std::function<void()> job = std::move(m_job);
                lock.unlock();
                job();
                lock.lock();
                m_busy = false;
                m_cv.notify_all();
            }
        }).detach();
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::function<void()> m_job;
    bool m_busy = false;
};

// A listening TCP socket on a free loopback port of this process; its port goes to `port`.
// Aborts when the system gives none (a fuzz run cannot go on without it).
inline int LoopbackListener(int backlog, int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        std::abort();
    *port = ntohs(addr.sin_port);
    return fd;
}

// Writes all bytes (or until the peer is gone).
inline void SendAll(int fd, const uint8_t* data, size_t size) {
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
}

// Reads and drops until the stream ends.
inline void Drain(int fd) {
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
}

// Runs serve(fd) on this thread with fd one end of a stream socket pair; the helper writes the
// input into the other end, closes its sending side and drops what the server sends. serve
// owns fd (a ZRFsocket it is attached to closes it).
template <class Serve>
void ServeBuffer(const uint8_t* data, size_t size, Serve&& serve) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    const int peer = fds[1];
    Helper& helper = Helper::Get();
    helper.Start([peer, data, size] {
        SendAll(peer, data, size);
        ::shutdown(peer, SHUT_WR);
        Drain(peer);
    });
    serve(fds[0]);
    ::shutdown(peer, SHUT_RDWR);
    helper.Wait();
    ::close(peer);
}

}  // namespace fuzz
