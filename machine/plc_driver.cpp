// The Modbus TCP PLC driver (design notes in plc_driver.h).
#include "machine/plc_driver.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/log/zrf_log.h"
#include "machine/acc_dev_modbus.h"
#include "machine/zrf_machine_internal.h"
#include "machine/zrf_sync.h"

namespace {

// Used only when neither SetNetwork nor ZR_MODBUS_NET gives a prefix; Address appends board and
// node, so the default gives 192.168.<board>.<node>.
constexpr const char* kDefaultNetwork = "192.168";
// The standard Modbus TCP port, used when neither SetNetwork nor ZR_MODBUS_PORT gives a value in 1
// to 65535.
constexpr int kDefaultPort = 502;
// The time given to one connection attempt; Connect repeats attempts until kConnectGiveUpMs have
// passed.
constexpr int kConnectTimeoutSeconds = 1;
// The first holding register of the analog I/O diagnostics Init reads, one register per diagnostic
// character.
constexpr int kDiagnosticsRegister = 12;
// SendCmd reads exactly this many bytes before the data: header[7] is the answer's function and
// header[8] its data byte count.
constexpr int kReplyHeader = 9;  // MBAP header (7), function, byte count
// Sizes SendCmd's local data buffer, so any count the one-byte field can carry fits in it.
constexpr int kMaxAnswer = 255;  // a byte count never exceeds this

// Guards networkSetting and portSetting, which every driver instance shares and which SetNetwork
// can change while another thread builds an address.
std::mutex networkMutex;
// Empty means not set: NetworkPrefix then falls back to the environment and the default.
std::string networkSetting;
// Zero or less means not set.
int portSetting = 0;

// The PLC's PDO configuration: communication rows {kind, PDO, COB id, transmission type,
// inhibit time, event time (the polling period)} and mapping rows whose first mapped word
// carries {function, unit 0xFF, 0, mapping index} and the second {register count, first
// register}.
constexpr ACC_PDO_COMM kComm[] = {
    {2, 1, 0x180, 255, 0, 500}, {2, 2, 0x280, 255, 0, 700}, {2, 3, 0x380, 255, 0, 800}, {0, 0, 0, 0, 0, 0}};

// Packs a mapping row's first word: the function in the low byte, 0xFF in the second, the mapping
// index in the top byte. MapWord(16, 0xF1) gives 0xF100FF10.
constexpr uint32_t MapWord(uint8_t function, uint8_t index) {
    return static_cast<uint32_t>(function) | 0xFFu << 8 | static_cast<uint32_t>(index) << 24;
}
// Packs the second word: the register count in the low half and the first register in the high
// half. RegWord(4, 100) gives 0x00640004.
constexpr uint32_t RegWord(uint16_t count, uint16_t first) {
    return static_cast<uint32_t>(count) | static_cast<uint32_t>(first) << 16;
}
// Rows of kind 1 use function 16 (write multiple registers) on registers 100-103, 104-107 and
// 108-111. Rows of kind 2 use function 3 (read holding registers) on 0-3, 4-7 and 8-11. Four
// 16-bit registers fill one 64-bit image, which matches rxImages and txImages. The zero row ends
// the table.
constexpr ACC_PDO_MAP kMapping[] = {{1, 1, {MapWord(16, 0xF1), RegWord(4, 100)}},
                                    {1, 2, {MapWord(16, 0xF2), RegWord(4, 104)}},
                                    {1, 3, {MapWord(16, 0xF3), RegWord(4, 108)}},
                                    {2, 1, {MapWord(3, 0xE1), RegWord(4, 0)}},
                                    {2, 2, {MapWord(3, 0xE2), RegWord(4, 4)}},
                                    {2, 3, {MapWord(3, 0xE3), RegWord(4, 8)}},
                                    {0, 0, {}}};

// Expands to eight one-bit rows whose names join the prefix and each suffix by literal
// concatenation, so BITS("D.IN:", "1", ...) yields "D.IN:1" to "D.IN:8". The braces around the
// last row are the same row written another way.
#define BITS(prefix, a, b, c, d, e, f, g, h)                                                                 \
    {1, prefix a}, {1, prefix b}, {1, prefix c}, {1, prefix d}, {1, prefix e}, {1, prefix f}, {1, prefix g}, \
    {                                                                                                        \
        1, prefix h                                                                                          \
    }

// Passed to SetIOTable with its size in bytes; the {0, nullptr} row ends it.
const ACC_IO_ENTRY kIOTable[] = {
    {100, "Inputs"},
    {101, nullptr},
    BITS("D.IN:", "1", "2", "3", "4", "5", "6", "7", "8"),
    {1, "D.IN:9"},
    {7, nullptr},
    {16, "A.IN:1"},
    {16, "A.IN:2"},
    BITS("D.IN:1:", "1", "2", "3", "4", "5", "6", "7", "8"),
    BITS("D.IN:1:", "9", "10", "11", "12", "13", "14", "15", "16"),
    {102, nullptr},
    {16, "A.IN:3:1"},
    {16, "A.IN:3:2"},
    {16, "A.IN:3:3"},
    {16, "A.IN:3:4"},
    {103, nullptr},
    {16, "A.IN:4:1"},
    {16, "A.IN:4:2"},
    {16, "A.IN:4:3"},
    {16, "A.IN:4:4"},
    {100, "Outputs"},
    {111, nullptr},
    BITS("D.OUT:", "1", "2", "3", "4", "5", "6", "7", "8"),
    {8, nullptr},
    {16, "A.OUT:1"},
    {16, "A.OUT:2"},
    BITS("D.OUT:2:", "1", "2", "3", "4", "5", "6", "7", "8"),
    BITS("D.OUT:2:", "9", "10", "11", "12", "13", "14", "15", "16"),
    {112, nullptr},
    {16, "A.OUT:5:1"},
    {16, "A.OUT:5:2"},
    {16, "A.OUT:5:3"},
    {16, "A.OUT:5:4"},
    {113, nullptr},
    {16, "A.OUT:6:1"},
    {16, "A.OUT:6:2"},
    {16, "A.OUT:6:3"},
    {16, "A.OUT:6:4"},
    {0, nullptr},
};
#undef BITS

// Returns the decimal number right after key in text. Text "NetAddress:3" gives 3. Text
// "NetAddress:x", a missing key or a null text gives fallback. Only the first occurrence of key is
// looked at.
int NumberAfter(const char* text, const char* key, int fallback) {
    const char* at = text != nullptr ? std::strstr(text, key) : nullptr;
    if (at == nullptr) return fallback;
    at += std::strlen(key);
    if (*at < '0' || *at > '9') return fallback;
    return static_cast<int>(std::strtol(at, nullptr, 10));
}

// The byte the copy reads or writes, inside the image; nullptr outside it.
uint8_t* ImageByte(uint64_t* image, int from, int channel) {
    // Channels count from 1, and eight share a byte starting at byte from of the 8-byte image.
    // Module 1 channel 12 gives 6 + 11/8 = byte 7, and the callers take bit 11 % 8 = 3. Channel 17
    // would land on byte 8 and gives nullptr.
    if (channel < 1) return nullptr;
    const int at = from + (channel - 1) / 8;
    return at < 8 ? reinterpret_cast<uint8_t*>(image) + at : nullptr;
}
// Words are two bytes each from byte from, and the whole word must lie within the 8 bytes. With
// from 2, channel 3 gives byte 6, which ends at 8 and is accepted; channel 4 gives byte 8 and
// nullptr.
int16_t* ImageWord(uint64_t* image, int from, int channel) {
    if (channel < 1) return nullptr;
    const int at = from + (channel - 1) * 2;
    return at + 2 <= 8 ? reinterpret_cast<int16_t*>(reinterpret_cast<uint8_t*>(image) + at) : nullptr;
}

}  // namespace

// ---- settings ----

void SchneiderPLC::SetNetwork(const char* prefix, int port) {
    // The lock keeps prefix and port consistent for NetworkPrefix and Port. A nullptr prefix
    // clears the prefix, and a port of 0 or less clears the port.
    std::lock_guard lock(networkMutex);
    networkSetting = prefix != nullptr ? prefix : "";
    portSetting = port;
}

// Precedence is a prefix from SetNetwork, then a non-empty ZR_MODBUS_NET, then 192.168. The
// environment is read again on each call.
std::string SchneiderPLC::NetworkPrefix() {
    std::lock_guard lock(networkMutex);
    if (!networkSetting.empty()) return networkSetting;
    const char* env = std::getenv("ZR_MODBUS_NET");
    return env != nullptr && *env != 0 ? env : kDefaultNetwork;
}

// The same precedence holds for the port. An environment value outside 1 to 65535 falls back to
// 502, and so does text that atoi turns into 0; ZR_MODBUS_PORT=70000 gives 502.
int SchneiderPLC::Port() {
    std::lock_guard lock(networkMutex);
    if (portSetting > 0) return portSetting;
    const char* env = std::getenv("ZR_MODBUS_PORT");
    const int p = env != nullptr ? std::atoi(env) : 0;
    return p > 0 && p < 65536 ? p : kDefaultPort;
}

// Prefix 192.168, board 1 and node 5 give 192.168.1.5. NetworkPrefix takes networkMutex, so this
// must not be called with that mutex held.
std::string SchneiderPLC::Address() const {
    return NetworkPrefix() + "." + std::to_string(boardNumber) + "." + std::to_string(nodeNumber);
}

// ---- construction ----

ZRFdrv* SchneiderPLC::Create(const char* name, const char*, const char* address, const char* options) {
    // The second argument is ignored.
    return new SchneiderPLC(name, address, options);
}

SchneiderPLC::SchneiderPLC(const char* driverName, const char* address, const char* options) {
    std::snprintf(name, sizeof(name), "%s", driverName != nullptr ? driverName : "");
    unit = 0;
    // The board comes from the digits after NetAddress: in the options, 1 when they are missing.
    // The node comes from the address text from its eighth character, which atoi reads up to the
    // first non-digit; a shorter address gives 0.
    boardNumber = NumberAfter(options, "NetAddress:", 1);
    nodeNumber = address != nullptr && std::strlen(address) > 7 ? std::atoi(address + 7) : 0;
    // Each driver gets its own copy of the communication table, so Init can change inhibit times
    // without touching kComm or other instances.
    std::memcpy(comm, kComm, sizeof(comm));
    axes[0].done = new ZRFevent(true, true);
    device = Acc.CreateDevice(name, address, this);
    if (device != nullptr) {
        // The received images are registered under the same COB ids as the three kComm rows.
        device->AddRxPdo(&rxImages[0], 0x180, ACC_PDO_DIRECT);
        device->AddRxPdo(&rxImages[1], 0x280, ACC_PDO_DIRECT);
        device->AddRxPdo(&rxImages[2], 0x380, ACC_PDO_DIRECT);
        device->AddTxPdo(&txImages[0], 0x200);
        device->AddTxPdo(&txImages[1], 0x300);
        device->AddTxPdo(&txImages[2], 0x400);
        SetIOTable(kIOTable, sizeof(kIOTable));
    }
    RegisterDriverErrors();
}

SchneiderPLC::~SchneiderPLC() {
    if (socket.IsConnected()) Disconnect();
    if (device != nullptr && device->owner == this) device->owner = nullptr;  // the manager keeps the device
}

// Unit error 500 with sub-codes 3 to 6 is what ReportError raises with its sub-code. Nothing is
// registered when no application exists.
void SchneiderPLC::RegisterDriverErrors() {
    ZRFapp* app = theApp;
    if (app == nullptr) return;
    app->RegisterUnitError(this, 500, "$u|<Driver error>", 0);
    app->RegisterUnitError(this, 500, 3, "$u|ModBus Unable to create the socket", 18);
    app->RegisterUnitError(this, 500, 4, "$u|ModBus not connect", 18);
    app->RegisterUnitError(this, 500, 5, "$u|ModBus timeout", 18);
    app->RegisterUnitError(this, 500, 6, "$u|digital/analog out sending Error", 18);
    RegisterModbusAlarms();
}

// Alarms 460 to 465 are keyed by the node number, so PLCs on different nodes have separate
// entries. Connect raises 461 through Acc.SetError.
void SchneiderPLC::RegisterModbusAlarms() {
    ZRFapp* app = theApp;
    if (app == nullptr) return;
    app->RegisterError(460, nodeNumber, "<Modbus connection with PLC lost>", 18);
    app->RegisterError(461, nodeNumber, "<Modbus connection with PLC failed>", 18);
    app->RegisterError(462, nodeNumber, "<Unknown Modbus error>", 18);
    app->RegisterError(463, nodeNumber, "<Not connected with modbus PLC>", 18);
    app->RegisterError(464, nodeNumber, "<PDO write failure on PLC modbus>", 18);
    app->RegisterError(465, nodeNumber, "<sDO read failure on PLC modbus>", 18);
}

// ---- parameters and variables ----

int SchneiderPLC::SetParameter(const char* parameter, const char* value) {
    // Accepts Inhibit Time 1 to Inhibit Time 8 in any letter case, with nothing after the number.
    // Inhibit Time 2 with value 50 stores 50 in inhibitTimes[2], which Init copies into comm[1]. A
    // malformed name or an index out of range stores nothing. A non-numeric value stores 0, which
    // Init treats as not set. The result is 1 in every case.
    static constexpr char kPrefix[] = "Inhibit Time ";
    constexpr size_t n = sizeof(kPrefix) - 1;
    if (parameter == nullptr || value == nullptr || strncasecmp(parameter, kPrefix, n) != 0) return 1;
    char* end = nullptr;
    const long index = std::strtol(parameter + n, &end, 10);
    if (end == parameter + n || *end != 0 || index < 1 || index > kInhibitTimes) return 1;
    inhibitTimes[index] = static_cast<int32_t>(std::strtol(value, nullptr, 10));
    return 1;
}

// Only IO_Alarms is answered, in any letter case, with the text Init built; that text is empty
// before Init and after a failed read. The index argument is not used.
bool SchneiderPLC::GetVariable(const char* variable, char* text, int) {
    if (variable == nullptr || text == nullptr || strcasecmp(variable, "IO_Alarms") != 0) return false;
    std::snprintf(text, 100, "%s", diagnostics);
    return true;
}

// ---- I/O mapping ----

void SchneiderPLC::MapDigitalInput(int module, int channel, uint8_t* variable) {
    // Module 0's bits start at byte 0 and module 1's at byte 6 of the first received image; other
    // modules map nothing. A channel outside the image is ignored without a message.
    const int from = module == 0 ? 0 : module == 1 ? 6 : -1;
    if (from < 0) return;
    if (const uint8_t* b = ImageByte(&rxImages[0], from, channel))
        AddDigitalInputCopy(variable, b, (channel - 1) % 8);
}

// The same layout on the first transmitted image, with module 2 in place of module 1 at byte 6.
void SchneiderPLC::MapDigitalOutput(int module, int channel, uint8_t* variable) {
    const int from = module == 0 ? 0 : module == 2 ? 6 : -1;
    if (from < 0) return;
    if (uint8_t* b = ImageByte(&txImages[0], from, channel))
        AddDigitalOutputCopy(b, variable, (channel - 1) % 8);
}

// Module 0 words start at byte 2 of the first received image, which leaves room for channels 1 to
// 3. Modules 3 and 4 fill the second and third images from byte 0, channels 1 to 4.
void SchneiderPLC::MapAnalogInput(int module, int channel, int16_t* variable) {
    int16_t* w = module == 0   ? ImageWord(&rxImages[0], 2, channel)
                 : module == 3 ? ImageWord(&rxImages[1], 0, channel)
                 : module == 4 ? ImageWord(&rxImages[2], 0, channel)
                               : nullptr;
    if (w != nullptr) AddAnalogInputCopy(variable, w);
}

// The same split on the transmitted images, with modules 5 and 6 taking the second and third.
void SchneiderPLC::MapAnalogOutput(int module, int channel, int16_t* variable) {
    int16_t* w = module == 0   ? ImageWord(&txImages[0], 2, channel)
                 : module == 5 ? ImageWord(&txImages[1], 0, channel)
                 : module == 6 ? ImageWord(&txImages[2], 0, channel)
                               : nullptr;
    if (w != nullptr) AddAnalogOutputCopy(w, variable);
}

// ---- start ----

int SchneiderPLC::Init() {
    // Inhibit times 1 to 3 belong to the three rows of this PLC's own table; 4 to 8 have no row.
    for (int i = 1; i <= 3; ++i)
        if (inhibitTimes[i] > 0) comm[i - 1].inhibit = inhibitTimes[i];
    if (device == nullptr) return 0;
    // Uses this driver's comm table, after the inhibit times above were applied to it.
    Acc.ConfigurePdos(device, comm, kMapping);
    // kDiagnostics registers of two bytes each: 36 bytes starting at register 12.
    uint8_t registers[2 * kDiagnostics] = {};
    // Each diagnostic character is the low byte of its register plus '0'. Register bytes 0x00 0x02
    // give '2', and a low byte of 10 gives ':'.
    const int n = device->ReadSDO(kDiagnosticsRegister, 0, sizeof(registers), registers, true);
    if (n != static_cast<int>(sizeof(registers))) {
        // No text from a read that did not fill the buffer. The read latched 465; a PLC without
        // these registers still runs.
        diagnostics[0] = 0;
        ZRFmcLog(logChannel, "Diagnostica analog i/o M221 n.%d: read failed (%d)", nodeNumber, n);
        return 0;
    }
    // Registers arrive most significant byte first: the low byte is the second of each pair.
    for (int i = 0; i < kDiagnostics; ++i) diagnostics[i] = static_cast<char>(registers[2 * i + 1] + '0');
    diagnostics[kDiagnostics] = 0;
    if (debugLevel != 0)
        ZRFmcLog(logChannel, "Diagnostica analog i/o M221 n.%d = %s", nodeNumber, diagnostics);
    return 0;
}

// ---- the connection ----

bool SchneiderPLC::Connect() {
    // The log channel is named after the address, so each PLC's socket traffic goes to its own
    // channel.
    const std::string address = Address();
    socketLogChannel = ZRFmcChannel(address.c_str());
    ZRFmcLog(socketLogChannel, "Connect");
    const int64_t first = ZRFtick();
    const int port = Port();
    // A failed attempt is retried at once, and errno is taken before logging or the clock read can
    // change it. Attempts go on until more than kConnectGiveUpMs - 1 ms' worth of ticks have
    // passed since the first; then alarm 461 carries the last errno and false is returned.
    while (!socket.Connect("sckModBus", address.c_str(), port, kConnectTimeoutSeconds, false)) {
        const int error = errno;
        if (ZRFtick() - first > static_cast<int64_t>(kConnectGiveUpMs - 1) * ZRF_TICK_FREQUENCY / 1000) {
            Acc.SetError(3, 461, nodeNumber, error, 0, nullptr);
            ZRFmcLog(socketLogChannel, "ACC_ERR_MODBUS_CONNECT_FAILED nella Connect(). WSAGetLastError=%d",
                     error);
            return false;
        }
    }
    socket.SetLogChannel(socketLogChannel);
    ZRFmcLog(socketLogChannel, "Connected to userproc!");
    const int on = 1;
    // TCP_NODELAY sends each short request without holding it back to join later data, and
    // SO_KEEPALIVE lets the system probe an idle connection. A failure of either is only logged,
    // and the connection still counts as made.
    if (::setsockopt(socket.Handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0 ||
        ::setsockopt(socket.Handle(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0)
        ZRFmcLog(socketLogChannel, "err2 = %u", static_cast<unsigned>(errno));
    else
        ZRFmcLog(socketLogChannel, "Socket options settate");
    return true;
}

void SchneiderPLC::Disconnect() {
    socket.Disconnect();
    ZRFmcLog(socketLogChannel, "Disconnect from %s", Address().c_str());
}

int SchneiderPLC::Receive(ZRFsocket* from, void* buffer, int length) {
    auto* out = static_cast<uint8_t*>(buffer);
    int got = 0;
    // Loops because a stream receive can return fewer bytes than asked: asking 9 and getting 4,
    // then 5, returns 9.
    while (got < length) {
        // Cleared first so a value left by earlier calls is not reported as this read's error.
        errno = 0;
        const int n = from->Receive(out + got, length - got, true);
        if (n < 0) {
            // A closed connection (a disconnect shuts it down) has no error code of its own;
            // errno then holds nothing or what a wait before the end left there.
            const int error = errno;
            if (error != 0 && error != EAGAIN && error != EWOULDBLOCK && !closing)
                ZRFmcLog(socketLogChannel, "Read error code: %d", error);
            return -1;
        }
        // Returns 0 even when part of the length had arrived before the time-out.
        if (n == 0) {
            ZRFmcLog(socketLogChannel, "Read timeout");
            return 0;
        }
        got += n;
    }
    return got;
}

int SchneiderPLC::SendCmd(void* answer, int command, int first, int count, void* destination) {
    // Only M221_READ_SDO is sent. The count is in bytes and must be 1 to 250, the 125-register
    // limit of a holding-register read. First must fit the low address byte, because the high byte
    // is sent as 0. A count of 36 from register 12 asks for 18 registers.
    if (!socket.IsConnected()) return 0;
    if (command != M221_READ_SDO || count <= 0 || count > 2 * 0x7D || first < 0 || first > 0xFF) return 0;
    // A Modbus TCP frame: two transaction id bytes, protocol id 0, then length 6 covering the unit
    // id, function 3 and the four address and quantity bytes that follow.
    const uint8_t request[12] = {
        0xD0, 0xD0, 0, 0, 0, 6, 0xFF, 3, 0, static_cast<uint8_t>(first), 0, static_cast<uint8_t>(count / 2)};
    ZRFmcLog(socketLogChannel, " SendCmd(M221_READ_SDO, board:%d, trans_id:%d, func:%d, start:%d, length:%d)",
             nodeNumber, 208, 3, first, 6);
    uint8_t header[kReplyHeader];
    uint8_t data[kMaxAnswer];
    int n = 0;
    {
        // The lock covers the send and the whole answer, so requests from two threads through
        // SendCmd cannot interleave their replies on the one stream.
        std::lock_guard lock(mutex);
        if (socket.Send(request, sizeof(request)) != static_cast<int>(sizeof(request))) return 0;
        if (Receive(&socket, header, kReplyHeader) != kReplyHeader) return 0;
        // An exception reply ends after its code; a count beyond the request would not fit the
        // destination. Either fails the request.
        if (header[7] != 3) return 0;
        const int bytes = header[8];
        if (bytes > 0) n = Receive(&socket, data, bytes);
        // A failed or short data read fails the request, and so does a byte count larger than the
        // caller's destination. A byte count of 0 returns 0 as well.
        if (n != bytes || bytes > count) return 0;
    }
    // The copies run after the lock is released, from the local buffer. When answer and
    // destination are the same pointer, the data is copied once.
    if (destination != nullptr) std::memcpy(destination, data, static_cast<size_t>(n));
    if (answer != nullptr && answer != destination) std::memcpy(answer, data, static_cast<size_t>(n));
    return n;
}

void SchneiderPLC::ReportError(const char* text, int subCode, const char* file, int line) {
    // Only the part after the last backslash of the path is logged, and a path with forward
    // slashes is logged whole. The sub-code is stored on the first axis before alarm 500 is raised
    // with it, matching the unit errors RegisterDriverErrors registered.
    const char* base = file != nullptr ? std::strrchr(file, '\\') : nullptr;
    base = base != nullptr ? base + 1 : (file != nullptr ? file : "");
    ZRFmcLog(0, "%s (File:%s, Linea:%d)", text != nullptr ? text : "", base, line);
    axes[0].errorDetail = subCode;
    RaiseAlarm(500, subCode, 0, 0);
}
