// The CAN programming interface the firmware download opens directly (device enumerator,
// device, controller, channel with its queues), one operation per entry of the interface
// vendor's library. These machines have no CAN sockets, so the interface in use is the
// in-process simulated bus (can_sim_bus.h) unless another one is installed.
#pragma once

#include <cstddef>
#include <cstdint>

// One CAN message as the interface queues it.
struct VciMessage {
    uint32_t timestamp = 0;
    uint32_t id = 0;     // 11-bit standard identifier
    uint32_t flags = 0;  // bits 0-7 type, bits 16-19 data length, bits 20-23 see below
    uint8_t data[8] = {};
};

constexpr uint32_t kVciTypeData = 0;
constexpr uint32_t kVciTypeError = 2;
constexpr uint32_t kVciFlagOverrun = 1u << 20;
constexpr uint32_t kVciFlagSelf = 1u << 21;
constexpr uint32_t kVciFlagRemote = 1u << 22;
constexpr uint32_t kVciFlagExtended = 1u << 23;
constexpr uint32_t kVciUnusable = kVciFlagOverrun | kVciFlagSelf | kVciFlagRemote | kVciFlagExtended;

inline uint32_t VciType(const VciMessage& m) {
    return m.flags & 0xFF;
}
inline int VciLength(const VciMessage& m) {
    const int n = static_cast<int>((m.flags >> 16) & 0xF);
    return n > 8 ? 8 : n;
}

// Result codes of the interface (0 is success).
constexpr uint32_t kVciQueueEmpty = 0xE0010012;
constexpr uint32_t kVciQueueFull = 0xE0010013;
constexpr uint32_t kVciTimeout = 0xE0010014;
constexpr uint32_t kVciNoDevice = 0xE0010015;
constexpr uint32_t kVciInvalidHandle = 0xE0010016;
constexpr uint32_t kVciInvalidState = 0xE0010017;
constexpr uint32_t kVciAccessDenied = 0xE0010018;

struct VciDeviceInfo {
    uint64_t deviceId = 0;
    char description[64] = {};
};

class VciLibrary {
  public:
    virtual ~VciLibrary() = default;
    virtual uint32_t Initialize() = 0;
    // The code's text, cut to size (with its terminator).
    virtual void FormatError(uint32_t code, char* buffer, size_t size) = 0;
    virtual uint32_t OpenEnumerator(uintptr_t* enumerator) = 0;
    virtual uint32_t NextDevice(uintptr_t enumerator, VciDeviceInfo* info) = 0;
    virtual uint32_t CloseEnumerator(uintptr_t enumerator) = 0;
    virtual uint32_t OpenDevice(uint64_t deviceId, uintptr_t* device) = 0;
    virtual uint32_t CloseDevice(uintptr_t device) = 0;
    virtual uint32_t OpenController(uintptr_t device, uint32_t number, uintptr_t* controller) = 0;
    virtual uint32_t CloseController(uintptr_t controller) = 0;
    virtual uint32_t InitController(uintptr_t controller, uint8_t mode, uint8_t btr0, uint8_t btr1) = 0;
    virtual uint32_t StartController(uintptr_t controller, int start) = 0;
    // Accept only messages whose (identifier << 1 | remote bit) matches code under mask.
    virtual uint32_t SetAccFilter(uintptr_t controller, int extended, uint32_t code, uint32_t mask) = 0;
    virtual uint32_t OpenChannel(uintptr_t device, uint32_t number, int exclusive, uintptr_t* channel) = 0;
    virtual uint32_t CloseChannel(uintptr_t channel) = 0;
    virtual uint32_t InitChannel(uintptr_t channel, uint16_t rxSize, uint16_t rxThreshold, uint16_t txSize,
                                 uint16_t txThreshold) = 0;
    virtual uint32_t ActivateChannel(uintptr_t channel, int on) = 0;
    // Non-blocking: kVciQueueEmpty / kVciQueueFull when nothing can be taken / put.
    virtual uint32_t ReadMessage(uintptr_t channel, VciMessage* message) = 0;
    virtual uint32_t PostMessage(uintptr_t channel, const VciMessage* message) = 0;
    // Block until the receive queue holds a message / the transmit queue has room, or the time
    // passes (kVciTimeout).
    virtual uint32_t WaitRxEvent(uintptr_t channel, uint32_t timeoutMs) = 0;
    virtual uint32_t WaitTxEvent(uintptr_t channel, uint32_t timeoutMs) = 0;
};

// The interface the download uses (the simulated bus unless one was installed).
VciLibrary* VciInstance();
// Installs another interface; nullptr returns to the simulated bus.
void VciInstall(VciLibrary* library);
