// The in-process simulated CAN bus behind the download's CAN interface, with nodes attached.
//
// One device with one controller and one channel (exclusive). A message the program posts is
// put on the bus at once when the channel is active and the controller started: every attached
// node sees it, on the posting thread, unless the controller's bit timing differs from the
// bus's, in which case no node can read it and the channel receives a CAN error message
// instead. A node's message reaches the channel's receive queue when it passes the acceptance
// filter; the queue holds the number of messages the channel was initialised with (a message
// beyond it is dropped and the next one delivered carries the overrun flag).
//
// While the program waits on an empty receive queue, every node is given a turn (OnIdle) to send
// what it would send by itself (a boot loader announcing itself), so the simulation needs no
// thread of its own. All state is under one mutex; nodes are called without it held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "machine/can_vci.h"

class SimCanBus;

class SimCanNode {
  public:
    virtual ~SimCanNode() = default;
    virtual void OnFrame(SimCanBus& bus, const VciMessage& message) = 0;
    virtual void OnIdle(SimCanBus& bus) {}
};

class SimCanBus : public VciLibrary {
  public:
    static SimCanBus& Instance();

    // The bus's own bit timing (500 kbit/s: 0x00, 0x1C at start).
    void SetBitTiming(uint8_t btr0, uint8_t btr1);
    void Attach(SimCanNode* node);
    void Detach(SimCanNode* node);
    // Back to the state at start: closed, no nodes, 500 kbit/s, counters cleared.
    void Reset();
    // A node sends a data message (up to 8 bytes).
    void Transmit(uint32_t id, const uint8_t* data, int length);
    // Messages the program put on the bus, and whether the interface is open.
    uint64_t FramesFromProgram();
    bool IsOpen();

    uint32_t Initialize() override;
    void FormatError(uint32_t code, char* buffer, size_t size) override;
    uint32_t OpenEnumerator(uintptr_t* enumerator) override;
    uint32_t NextDevice(uintptr_t enumerator, VciDeviceInfo* info) override;
    uint32_t CloseEnumerator(uintptr_t enumerator) override;
    uint32_t OpenDevice(uint64_t deviceId, uintptr_t* device) override;
    uint32_t CloseDevice(uintptr_t device) override;
    uint32_t OpenController(uintptr_t device, uint32_t number, uintptr_t* controller) override;
    uint32_t CloseController(uintptr_t controller) override;
    uint32_t InitController(uintptr_t controller, uint8_t mode, uint8_t btr0, uint8_t btr1) override;
    uint32_t StartController(uintptr_t controller, int start) override;
    uint32_t SetAccFilter(uintptr_t controller, int extended, uint32_t code, uint32_t mask) override;
    uint32_t OpenChannel(uintptr_t device, uint32_t number, int exclusive, uintptr_t* channel) override;
    uint32_t CloseChannel(uintptr_t channel) override;
    uint32_t InitChannel(uintptr_t channel, uint16_t rxSize, uint16_t rxThreshold, uint16_t txSize,
                         uint16_t txThreshold) override;
    uint32_t ActivateChannel(uintptr_t channel, int on) override;
    uint32_t ReadMessage(uintptr_t channel, VciMessage* message) override;
    uint32_t PostMessage(uintptr_t channel, const VciMessage* message) override;
    uint32_t WaitRxEvent(uintptr_t channel, uint32_t timeoutMs) override;
    uint32_t WaitTxEvent(uintptr_t channel, uint32_t timeoutMs) override;

  private:
    static constexpr uintptr_t kEnumerator = 0x10, kDevice = 0x20, kController = 0x30, kChannel = 0x40;

    void Queue(const VciMessage& m);  // mutex held
    std::vector<SimCanNode*> Nodes();

    std::mutex mutex_;
    std::condition_variable received_;
    std::vector<SimCanNode*> nodes_;
    uint8_t busBtr0_ = 0x00, busBtr1_ = 0x1C;
    bool enumeratorOpen_ = false, deviceOpen_ = false, controllerOpen_ = false, channelOpen_ = false;
    bool controllerInit_ = false, controllerStarted_ = false, channelInit_ = false, channelActive_ = false;
    int enumeratorNext_ = 0;
    uint8_t btr0_ = 0, btr1_ = 0;
    uint32_t filterCode_ = 0, filterMask_ = 0;  // mask 0: all pass
    size_t rxCapacity_ = 0;
    bool overrun_ = false;
    std::deque<VciMessage> rx_;
    uint64_t fromProgram_ = 0;
    uint32_t clock_ = 0;
};
