/*
 * Simulates the CAN interface library with one bus, one device, one controller and one channel,
 * each handed out under a fixed handle. VciInstance returns this singleton unless another library
 * has been installed. The program must open the device, then open, initialise and start the
 * controller and activate the channel before any frames flow. Frames the program posts go straight
 * to every attached node's OnFrame, while nodes answer through Transmit into a bounded receive
 * queue that ReadMessage drains. A node is heard only when the bus's bit timing from SetBitTiming
 * matches the one the controller was initialised with. mutex_ guards all of this state.
 */
#include "machine/can_sim_bus.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {
VciLibrary* installed = nullptr;
}

VciLibrary* VciInstance() {
    // A library installed through VciInstall replaces the simulator; installing null returns to
    // it.
    return installed != nullptr ? installed : &SimCanBus::Instance();
}

void VciInstall(VciLibrary* library) {
    installed = library;
}

SimCanBus& SimCanBus::Instance() {
    // The function-local static is created on first use and shared by every caller.
    static SimCanBus bus;
    return bus;
}

void SimCanBus::SetBitTiming(uint8_t btr0, uint8_t btr1) {
    std::lock_guard lock(mutex_);
    busBtr0_ = btr0;
    busBtr1_ = btr1;
}

void SimCanBus::Attach(SimCanNode* node) {
    std::lock_guard lock(mutex_);
    nodes_.push_back(node);
}

void SimCanBus::Detach(SimCanNode* node) {
    std::lock_guard lock(mutex_);
    nodes_.erase(std::remove(nodes_.begin(), nodes_.end(), node), nodes_.end());
}

// Detaches every node and returns every open flag, the filter, the queue and the frame counter to
// their defaults. The capacity becomes 0, so frames overrun until InitChannel sets a capacity
// again.
void SimCanBus::Reset() {
    std::lock_guard lock(mutex_);
    nodes_.clear();
    busBtr0_ = 0x00;
    busBtr1_ = 0x1C;
    enumeratorOpen_ = deviceOpen_ = controllerOpen_ = channelOpen_ = false;
    controllerInit_ = controllerStarted_ = channelInit_ = channelActive_ = false;
    filterCode_ = filterMask_ = 0;
    rxCapacity_ = 0;
    overrun_ = false;
    rx_.clear();
    fromProgram_ = 0;
}

std::vector<SimCanNode*> SimCanBus::Nodes() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers can iterate without holding the lock while nodes are attached or
    // detached.
    return nodes_;
}

uint64_t SimCanBus::FramesFromProgram() {
    std::lock_guard lock(mutex_);
    return fromProgram_;
}

bool SimCanBus::IsOpen() {
    std::lock_guard lock(mutex_);
    return deviceOpen_ || controllerOpen_ || channelOpen_;
}

// Callers hold mutex_. Frames are dropped while the channel is inactive or the controller is
// stopped.
void SimCanBus::Queue(const VciMessage& m) {
    if (!channelActive_ || !controllerStarted_) return;
    if (rx_.size() >= rxCapacity_) {
        overrun_ = true;
        return;
    }
    VciMessage copy = m;
    copy.timestamp = ++clock_;
    // A frame refused while the queue was full marks the next accepted frame with the overrun
    // flag, once.
    if (overrun_) copy.flags |= kVciFlagOverrun;
    overrun_ = false;
    rx_.push_back(copy);
    received_.notify_all();
}

void SimCanBus::Transmit(uint32_t id, const uint8_t* data, int length) {
    VciMessage m;
    m.id = id & 0x7FF;
    // Lengths are clamped to 0..8, so 12 becomes 8, and the length is stored in flags from bit 16
    // up.
    length = std::clamp(length, 0, 8);
    m.flags = kVciTypeData | (static_cast<uint32_t>(length) << 16);
    if (length > 0) std::memcpy(m.data, data, length);
    std::lock_guard lock(mutex_);
    // A node at another bit rate than the program's controller is not heard.
    if (btr0_ != busBtr0_ || btr1_ != busBtr1_) return;
    // A mask of 0 accepts every frame. Otherwise the id is shifted left one bit before it is
    // compared with the code under the mask.
    if (filterMask_ != 0 && ((m.id << 1) & filterMask_) != (filterCode_ & filterMask_)) return;
    Queue(m);
}

uint32_t SimCanBus::Initialize() {
    return 0;
}

void SimCanBus::FormatError(uint32_t code, char* buffer, size_t size) {
    const char* text;
    switch (code) {
        case kVciQueueEmpty:
            text = "receive queue empty";
            break;
        case kVciQueueFull:
            text = "transmit queue full";
            break;
        case kVciTimeout:
            text = "time-out";
            break;
        case kVciNoDevice:
            text = "no more devices";
            break;
        case kVciInvalidHandle:
            text = "invalid handle";
            break;
        case kVciInvalidState:
            text = "operation not allowed in this state";
            break;
        case kVciAccessDenied:
            text = "access denied (in use)";
            break;
        // Code 1 is the value PostMessage puts in byte 0 of its bit-rate error frame.
        case 1:
            text = "CAN bus error (stuff error)";
            break;
        default:
            text = nullptr;
            break;
    }
    // A zero-sized buffer is left untouched.
    if (size == 0) return;
    if (text != nullptr)
        std::snprintf(buffer, size, "%s", text);
    else
        std::snprintf(buffer, size, "error 0x%08X", code);
}

uint32_t SimCanBus::OpenEnumerator(uintptr_t* enumerator) {
    std::lock_guard lock(mutex_);
    enumeratorOpen_ = true;
    enumeratorNext_ = 0;
    *enumerator = kEnumerator;
    return 0;
}

uint32_t SimCanBus::NextDevice(uintptr_t enumerator, VciDeviceInfo* info) {
    std::lock_guard lock(mutex_);
    if (enumerator != kEnumerator || !enumeratorOpen_) return kVciInvalidHandle;
    // Exactly one device is listed: the first call after opening fills info, and every later call
    // returns kVciNoDevice.
    if (enumeratorNext_++ != 0) return kVciNoDevice;
    info->deviceId = 1;
    std::snprintf(info->description, sizeof(info->description), "simulated CAN interface");
    return 0;
}

uint32_t SimCanBus::CloseEnumerator(uintptr_t enumerator) {
    std::lock_guard lock(mutex_);
    if (enumerator != kEnumerator || !enumeratorOpen_) return kVciInvalidHandle;
    enumeratorOpen_ = false;
    return 0;
}

uint32_t SimCanBus::OpenDevice(uint64_t deviceId, uintptr_t* device) {
    std::lock_guard lock(mutex_);
    if (deviceId != 1) return kVciNoDevice;
    // Only one open at a time; a second open gets kVciAccessDenied until CloseDevice.
    if (deviceOpen_) return kVciAccessDenied;
    deviceOpen_ = true;
    *device = kDevice;
    return 0;
}

uint32_t SimCanBus::CloseDevice(uintptr_t device) {
    std::lock_guard lock(mutex_);
    if (device != kDevice || !deviceOpen_) return kVciInvalidHandle;
    deviceOpen_ = false;
    return 0;
}

uint32_t SimCanBus::OpenController(uintptr_t device, uint32_t number, uintptr_t* controller) {
    std::lock_guard lock(mutex_);
    if (device != kDevice || !deviceOpen_ || number != 0) return kVciInvalidHandle;
    if (controllerOpen_) return kVciAccessDenied;
    controllerOpen_ = true;
    // Opening resets the initialisation, the start and the filter, so each session must set them
    // again.
    controllerInit_ = controllerStarted_ = false;
    filterCode_ = filterMask_ = 0;
    *controller = kController;
    return 0;
}

uint32_t SimCanBus::CloseController(uintptr_t controller) {
    std::lock_guard lock(mutex_);
    if (controller != kController || !controllerOpen_) return kVciInvalidHandle;
    controllerOpen_ = controllerStarted_ = controllerInit_ = false;
    return 0;
}

uint32_t SimCanBus::InitController(uintptr_t controller, uint8_t mode, uint8_t btr0, uint8_t btr1) {
    std::lock_guard lock(mutex_);
    if (controller != kController || !controllerOpen_) return kVciInvalidHandle;
    btr0_ = btr0;
    btr1_ = btr1;
    controllerInit_ = true;
    return 0;
}

uint32_t SimCanBus::StartController(uintptr_t controller, int start) {
    std::lock_guard lock(mutex_);
    if (controller != kController || !controllerOpen_) return kVciInvalidHandle;
    if (!controllerInit_) return kVciInvalidState;
    controllerStarted_ = start != 0;
    return 0;
}

uint32_t SimCanBus::SetAccFilter(uintptr_t controller, int extended, uint32_t code, uint32_t mask) {
    std::lock_guard lock(mutex_);
    if (controller != kController || !controllerOpen_) return kVciInvalidHandle;
    // The filter can only change while the controller is stopped.
    if (controllerStarted_) return kVciInvalidState;
    filterCode_ = code;
    filterMask_ = mask;
    return 0;
}

uint32_t SimCanBus::OpenChannel(uintptr_t device, uint32_t number, int exclusive, uintptr_t* channel) {
    std::lock_guard lock(mutex_);
    if (device != kDevice || !deviceOpen_ || number != 0) return kVciInvalidHandle;
    if (channelOpen_) return kVciAccessDenied;
    channelOpen_ = true;
    channelInit_ = channelActive_ = false;
    // Any frames left from an earlier session are discarded.
    rx_.clear();
    *channel = kChannel;
    return 0;
}

uint32_t SimCanBus::CloseChannel(uintptr_t channel) {
    std::lock_guard lock(mutex_);
    if (channel != kChannel || !channelOpen_) return kVciInvalidHandle;
    channelOpen_ = channelActive_ = channelInit_ = false;
    rx_.clear();
    return 0;
}

uint32_t SimCanBus::InitChannel(uintptr_t channel, uint16_t rxSize, uint16_t, uint16_t txSize, uint16_t) {
    std::lock_guard lock(mutex_);
    if (channel != kChannel || !channelOpen_) return kVciInvalidHandle;
    // Only the receive size is kept; it bounds rx_ in Queue.
    rxCapacity_ = rxSize;
    channelInit_ = true;
    return 0;
}

uint32_t SimCanBus::ActivateChannel(uintptr_t channel, int on) {
    std::lock_guard lock(mutex_);
    if (channel != kChannel || !channelOpen_) return kVciInvalidHandle;
    if (!channelInit_) return kVciInvalidState;
    channelActive_ = on != 0;
    return 0;
}

uint32_t SimCanBus::ReadMessage(uintptr_t channel, VciMessage* message) {
    std::lock_guard lock(mutex_);
    if (channel != kChannel || !channelOpen_) return kVciInvalidHandle;
    if (rx_.empty()) return kVciQueueEmpty;
    *message = rx_.front();
    rx_.pop_front();
    return 0;
}

uint32_t SimCanBus::PostMessage(uintptr_t channel, const VciMessage* message) {
    {
        std::lock_guard lock(mutex_);
        if (channel != kChannel || !channelOpen_) return kVciInvalidHandle;
        // Posting needs an active channel and a started controller, and the post is counted only
        // after these checks pass.
        if (!channelActive_ || !controllerStarted_) return kVciInvalidState;
        ++fromProgram_;
        // At a mismatched rate the nodes never see the frame; an error frame is queued instead,
        // and the post still returns 0.
        if (btr0_ != busBtr0_ || btr1_ != busBtr1_) {
            // Nobody on the bus acknowledges a frame at the wrong rate: the controller reports
            // a bus error.
            VciMessage e;
            e.flags = kVciTypeError | (1u << 16);
            e.data[0] = 1;
            Queue(e);
            return 0;
        }
    }
    // The transmit queue is emptied onto the bus at once.
    for (SimCanNode* n : Nodes()) n->OnFrame(*this, *message);
    return 0;
}

uint32_t SimCanBus::WaitRxEvent(uintptr_t channel, uint32_t timeoutMs) {
    {
        std::lock_guard lock(mutex_);
        if (channel != kChannel || !channelOpen_) return kVciInvalidHandle;
        if (!rx_.empty()) return 0;
    }
    // With nothing queued, each node gets an idle turn outside the lock, for the same reason.
    for (SimCanNode* n : Nodes()) n->OnIdle(*this);
    std::unique_lock lock(mutex_);
    // Returns 0 when a frame arrives in time. A channel that closes during the wait gives
    // kVciInvalidHandle, and otherwise kVciTimeout.
    if (received_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return !rx_.empty() || !channelOpen_; }))
        return channelOpen_ ? 0 : kVciInvalidHandle;
    return kVciTimeout;
}

uint32_t SimCanBus::WaitTxEvent(uintptr_t channel, uint32_t) {
    std::lock_guard lock(mutex_);
    // Transmit is never pending, so this only checks the handle.
    return channel == kChannel && channelOpen_ ? 0 : kVciInvalidHandle;
}
