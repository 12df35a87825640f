// Modbus peers of the PLC tests: a libmodbus server (the real protocol stack) and a scripted
// server that answers with bytes a test chooses. Both listen on 127.0.0.1 on a port the
// system picks.
#pragma once

#include <modbus/modbus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mctest {

class ModbusServer {
  public:
    struct Request {
        uint16_t transaction;
        uint8_t unit, function;
        uint16_t first, count;
        std::vector<uint16_t> values;  // function 16
        std::chrono::steady_clock::time_point at;
    };
    // Holding registers 0 .. registers-1.
    explicit ModbusServer(int registers = 200);
    ~ModbusServer();
    bool Start();  // listens; false when no port could be had
    void Stop();   // closes the listener and the connection
    int Port() const { return port_; }

    void SetRegister(int address, uint16_t value);
    uint16_t Register(int address);
    std::vector<Request> Requests();
    size_t RequestCount();
    // Waits until pred(requests) holds, at most timeout.
    bool WaitFor(const std::function<bool(const std::vector<Request>&)>& pred,
                 std::chrono::milliseconds timeout);
    // Called (on the server thread) with each request before it is answered.
    std::function<void(const Request&)> onRequest;

  private:
    void Run();
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* map_ = nullptr;
    int listener_ = -1;
    std::atomic<int> client_{-1};
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Request> requests_;
};

// Answers every request: a diagnostics read (transaction 0xD0D0) with a valid reply of the
// size asked, any other request with the next scripted chunk (nothing when none is left).
class ScriptedServer {
  public:
    ScriptedServer();
    ~ScriptedServer();
    bool Start();
    void Stop();
    int Port() const { return port_; }
    // Bytes sent once, right after the diagnostics reply.
    void Script(std::vector<uint8_t> bytes);
    // Bytes sent in place of a valid diagnostics reply.
    void DiagnosticsReply(std::vector<uint8_t> bytes) { diagnostics_ = std::move(bytes); }

  private:
    void Run();
    int listener_ = -1;
    std::atomic<int> client_{-1};
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<uint8_t> script_;
    std::vector<uint8_t> diagnostics_;
};

}  // namespace mctest
