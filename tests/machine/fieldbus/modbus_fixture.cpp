#include "modbus_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace mctest {

namespace {

// A listener on 127.0.0.1 with a port the system picks.
int ListenLoopback(int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname then reads it back into a so the caller
    // learns it.
    a.sin_port = 0;
    socklen_t len = sizeof(a);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Accepts one client, waking every 50 ms to look at the stop flag.
int AcceptOne(int listener, const std::atomic<bool>& stop) {
    // The 50 ms poll timeout bounds how long Stop waits on this loop; -1 means stopped, and a
    // failed accept4 also yields -1.
    while (!stop) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    return -1;
}

// Reads exactly n bytes; false when the peer closes, recv fails, or stop is set before all have
// come.
bool ReadAll(int fd, uint8_t* out, size_t n, const std::atomic<bool>& stop) {
    size_t got = 0;
    while (got < n && !stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        const ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return got == n;
}

}  // namespace

// ---- libmodbus server ----

ModbusServer::ModbusServer(int registers) {
    map_ = modbus_mapping_new(0, 0, registers, 0);
}

ModbusServer::~ModbusServer() {
    Stop();
    if (map_ != nullptr) modbus_mapping_free(map_);
}

bool ModbusServer::Start() {
    listener_ = ListenLoopback(&port_);
    if (listener_ < 0) return false;
    ctx_ = modbus_new_tcp("127.0.0.1", port_);
    if (ctx_ == nullptr) return false;
    thread_ = std::thread(&ModbusServer::Run, this);
    return true;
}

void ModbusServer::Stop() {
    stop_ = true;
    const int c = client_.load();
    // Shutting the client socket makes the blocked modbus_receive fail, so Run leaves its read
    // loop and then sees stop_.
    if (c >= 0) ::shutdown(c, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    // Closed only after the join, so Run never polls a closed listener; a second call, as from the
    // destructor, finds nothing left to close.
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    if (ctx_ != nullptr) {
        modbus_close(ctx_);
        modbus_free(ctx_);
        ctx_ = nullptr;
    }
}

void ModbusServer::Run() {
    while (!stop_) {
        const int fd = AcceptOne(listener_, stop_);
        if (fd < 0) return;
        client_ = fd;
        modbus_set_socket(ctx_, fd);
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
            const int n = modbus_receive(ctx_, query);
            if (n < 0) break;
            if (n == 0) continue;
            Request r{};
            // MBAP header, big-endian: bytes 0-1 transaction, 6 unit, 7 function, 8-9 first
            // register, 10-11 count; for function 16 byte 12 is the byte count and values start at
            // 13, so a write of four registers at 100 reads first 100, count 4.
            r.transaction = static_cast<uint16_t>(query[0] << 8 | query[1]);
            r.unit = query[6];
            r.function = query[7];
            r.first = static_cast<uint16_t>(query[8] << 8 | query[9]);
            r.count = static_cast<uint16_t>(query[10] << 8 | query[11]);
            if (r.function == 16)
                for (int i = 0; i < r.count && 13 + 2 * i + 1 < n; ++i)
                    r.values.push_back(static_cast<uint16_t>(query[13 + 2 * i] << 8 | query[14 + 2 * i]));
            r.at = std::chrono::steady_clock::now();
            // Called before the lock is taken, so a callback may call SetRegister or Register
            // without deadlocking on the non-recursive mutex.
            if (onRequest) onRequest(r);
            {
                std::lock_guard lock(mutex_);
                modbus_reply(ctx_, query, n, map_);
                requests_.push_back(r);
            }
            changed_.notify_all();
        }
        client_ = -1;
        ::close(fd);
        // Detaches the closed socket so modbus_close in Stop does not close it a second time.
        modbus_set_socket(ctx_, -1);
    }
}

void ModbusServer::SetRegister(int address, uint16_t value) {
    std::lock_guard lock(mutex_);
    map_->tab_registers[address] = value;
}

uint16_t ModbusServer::Register(int address) {
    std::lock_guard lock(mutex_);
    return map_->tab_registers[address];
}

std::vector<ModbusServer::Request> ModbusServer::Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

size_t ModbusServer::RequestCount() {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

bool ModbusServer::WaitFor(const std::function<bool(const std::vector<Request>&)>& pred,
                           std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // wait_for tests pred before sleeping and once more at the timeout; pred runs with the mutex
    // held, so it must not call this server's locking methods.
    return changed_.wait_for(lock, timeout, [&] { return pred(requests_); });
}

// ---- scripted server ----

ScriptedServer::ScriptedServer() = default;

ScriptedServer::~ScriptedServer() {
    Stop();
}

void ScriptedServer::Script(std::vector<uint8_t> bytes) {
    script_ = std::move(bytes);
}

bool ScriptedServer::Start() {
    listener_ = ListenLoopback(&port_);
    if (listener_ < 0) return false;
    thread_ = std::thread(&ScriptedServer::Run, this);
    return true;
}

void ScriptedServer::Stop() {
    stop_ = true;
    const int c = client_.load();
    if (c >= 0) ::shutdown(c, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
}

void ScriptedServer::Run() {
    const int fd = AcceptOne(listener_, stop_);
    if (fd < 0) return;
    client_ = fd;
    // The diagnostics read: 12 bytes, answered with the registers asked for.
    uint8_t req[12];
    if (ReadAll(fd, req, sizeof(req), stop_) && req[0] == 0xD0) {
        // Byte 11 is the low byte of the register count: 18 registers give 36 bytes and a length
        // field of 3 + 36 = 39, for unit, function and byte count.
        const int bytes = req[11] * 2;
        std::vector<uint8_t> reply = {
            0xD0, 0xD0, 0, 0, 0, static_cast<uint8_t>(3 + bytes), 0xFF, 3, static_cast<uint8_t>(bytes)};
        // Every register reads as 0x0001: high byte 0, low byte 1.
        for (int i = 0; i < bytes; ++i) reply.push_back(static_cast<uint8_t>(i % 2 == 1 ? 1 : 0));
        if (!diagnostics_.empty()) reply = diagnostics_;
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        // The script goes out unasked, so the client reads it as the replies to its next requests.
        if (!script_.empty()) ::send(fd, script_.data(), script_.size(), MSG_NOSIGNAL);
    }
    // Requests that follow are read and dropped until the client goes.
    uint8_t sink[256];
    while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        if (::recv(fd, sink, sizeof(sink), 0) <= 0) break;
    }
    client_ = -1;
    ::close(fd);
}

}  // namespace mctest
