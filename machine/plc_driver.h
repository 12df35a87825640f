// SchneiderPLC: the driver of a small PLC reached by Modbus TCP. It owns the TCP connection
// its Modbus device (ACC_DEV_MODBUS) polls and writes over, exchanges three received and three
// transmitted images of four 16-bit registers each, publishes a fixed table of named digital
// and analog inputs and outputs, and reads the PLC's analog I/O diagnostics at Init.
//
// Threads: the loop thread (and the scheduler's start) call Init, the Map operations and the
// request operation; the device's reply thread reads the same connection through Receive.
// SendCmd holds the driver's mutex for one request and its answer. Object reads are meant for
// the start (Init runs before the reply thread exists): once the reply thread runs, an object
// read's answer and the PDO replies share one stream.
//
// Settings: the PLC's address is <network prefix>.<board>.<node>; the prefix (default
// "192.168") and the port (default 502) are settings (ZR_MODBUS_NET and ZR_MODBUS_PORT in the
// environment, or SetNetwork), so a test can put the PLC on a loopback port of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "frameworklib/net/zrf_socket.h"
#include "machine/acc.h"
#include "machine/zrf_drv.h"

class SchneiderPLC : public ZRFdrv {
  public:
    static constexpr int M221_READ_SDO = 3;
    static constexpr int kImages = 3;
    static constexpr int kInhibitTimes = 8;
    static constexpr int kDiagnostics = 18;
    static constexpr int kConnectGiveUpMs = 10000;
    static constexpr int kReadTimeout = 10060;  // the socket error of a receive time-out

    static ZRFdrv* Create(const char* name, const char* unused, const char* address, const char* options);
    SchneiderPLC(const char* name, const char* address, const char* options);
    ~SchneiderPLC() override;

    int SetParameter(const char* name, const char* value) override;
    bool GetVariable(const char* name, char* text, int index) override;
    void MapDigitalInput(int module, int channel, uint8_t* variable) override;
    void MapDigitalOutput(int module, int channel, uint8_t* variable) override;
    void MapAnalogInput(int module, int channel, int16_t* variable) override;
    void MapAnalogOutput(int module, int channel, int16_t* variable) override;
    int Init() override;

    bool Connect();
    void Disconnect();
    // Bytes of the answer's data, 0 on failure. For M221_READ_SDO: first register, byte count,
    // destination (at least byte count bytes).
    int SendCmd(void* answer, int command, int first, int count, void* destination);
    // Reads exactly length bytes: length, 0 on a time-out ("Read timeout"), -1 on an error or
    // a closed connection.
    int Receive(ZRFsocket* from, void* buffer, int length);
    void RegisterModbusAlarms();
    void ReportError(const char* text, int subCode, const char* file, int line);

    // The address the PLC is reached at ("<prefix>.<board>.<node>").
    std::string Address() const;
    static void SetNetwork(const char* prefix, int port);  // nullptr / 0: back to the environment's
    static std::string NetworkPrefix();
    static int Port();

    ZRFsocket socket;
    // Set while this side ends the connection: a read failing then fails because of that (a
    // reset the peer answers the shutdown with included), not with a read error of its own.
    std::atomic<bool> closing{false};
    int32_t boardNumber = 1;
    int32_t nodeNumber = 0;
    std::mutex mutex;
    int32_t socketLogChannel = 0;
    uint64_t rxImages[kImages] = {};
    uint64_t txImages[kImages] = {};
    int32_t inhibitTimes[kInhibitTimes + 1] = {};  // indexes 1 to 8; 0 = not set
    char diagnostics[kDiagnostics + 1] = {};
    ACC_PDO_COMM comm[4];  // this PLC's own communication table (a zero row ends it)

  private:
    void RegisterDriverErrors();
};
