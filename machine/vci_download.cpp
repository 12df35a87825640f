// The raw-CAN firmware download (design notes in vci_download.h).
#include "machine/vci_download.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "machine/acc.h"
#include "machine/can_vci.h"
#include "machine/zrf_auto.h"
#include "machine/zrf_machine_internal.h"
#include "platform/os/clock.h"

namespace {

// Depth of both the transmit and receive queues passed to InitChannel.
constexpr uint16_t kQueueSize = 1000;
constexpr uint32_t kSendRetryMs = 2000;
constexpr uint32_t kProbeWaitMs = 3000;
constexpr uint32_t kAnnounceWaitMs = 10000;
constexpr uint32_t kHandshakeWaitMs = 2000;
constexpr uint32_t kEraseWaitMs = 20000;
constexpr uint32_t kLineWaitMs = 2000;
constexpr uint32_t kSettleMs = 5000;
// Mode value handed unchanged to InitController in Open.
constexpr uint8_t kControllerMode = 5;
// A line in the file longer than this is not an S-record; reading stops there.
constexpr size_t kReadLimit = 4096;

// Held by Run for the whole download, so the shared handles and errorText below are used by one
// run at a time.
std::mutex downloadMutex;  // one download at a time
// Handles shared by Open, Close, Send, Receive, SetFilter and Drain; zero means not open, and
// Close resets each to zero after closing it.
uintptr_t device = 0, controller = 0, channel = 0;
// Last formatted interface error, filled by Fail or Receive and returned by ErrorText.
char errorText[256] = {};

int Channel() {
    return Acc.LogChannel();
}

// Returns the code unchanged so callers can write "return Fail(r)" and keep the text in errorText.
uint32_t Fail(uint32_t code) {
    VciInstance()->FormatError(code, errorText, sizeof(errorText));
    return code;
}

using Clock = std::chrono::steady_clock;

// Clamped at zero, so a deadline already passed reads as no time left, never as a wrapped huge
// value.
uint32_t RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<uint32_t>(left) : 0;
}

// The file's lines, each as sent: its text up to the first CR or LF, then CR LF. False with a
// log line when a line does not fit the first frame's length byte.
bool ReadLines(const char* file, std::vector<std::string>* lines) {
    // std::getline splits only at LF; any CR left before it is stripped by find_first_of below,
    // and a line with no CR or LF is kept whole because substr takes npos as the rest.
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        ++number;
        const size_t end = raw.find_first_of("\r\n");
        std::string text = raw.substr(0, end);
        if (text.size() > static_cast<size_t>(VciDownload::kMaxLineText) || raw.size() > kReadLimit) {
            ZRFmcLog(Channel(), "%s: line %d has %zu characters, at most %d fit a CAN line frame", file,
                     number, text.size(), VciDownload::kMaxLineText);
            return false;
        }
        lines->push_back(text + "\r\n");
    }
    return true;
}

// Returns 0 when the node confirms the reset, 1 when it refuses the probe request, and -1 on any
// send, receive or confirmation failure.
int Protocol(const char* title, int node, const std::vector<std::string>& lines, int probe) {
    char text[160];
    uint8_t m[8];
    // Frames queued before this run would otherwise be read as the node's replies.
    if (VciDownload::Drain() != 0) return -1;

    if (probe) {
        if (VciDownload::SetFilter(0x580 + node) != 0) return -1;
        const uint8_t request[8] = {0x2F, 0x00, 0x48, 0x00, 0x28, 0, 0, 0};
        if (VciDownload::Send(0x600 + node, request, 8) != 0) return -1;
        if (VciDownload::Receive(m, kProbeWaitMs) != 0) return -1;
        // The reply counts as acceptance only if it starts with 0x60 and echoes bytes 1 to 3 of
        // the request.
        if (m[0] != 0x60 || m[1] != 0x00 || m[2] != 0x48 || m[3] != 0x00) {
            ZRFmcLog(Channel(), "%s: node %d refused the boot-loader request", title, node);
            return 1;
        }
    }

    // The boot loader announces itself; other messages are skipped, each wait with its own limit.
    if (VciDownload::SetFilter(0x5C0 + node) != 0) return -1;
    for (;;) {
        if (VciDownload::Receive(m, kAnnounceWaitMs) != 0) return -1;
        if (m[0] == 'k') break;
    }

    const uint32_t command = 0x640 + node;
    // Both bytes go out before any reply is read; the node must answer 'M' within 2 s and then 'h'
    // within the longer 20 s wait.
    if (VciDownload::SendByte(command, 'k') != 0 || VciDownload::SendByte(command, 'M') != 0) return -1;
    if (VciDownload::Receive(m, kHandshakeWaitMs) != 0 || m[0] != 'M') return -1;
    if (VciDownload::Receive(m, kEraseWaitMs) != 0 || m[0] != 'h') return -1;

    // The sum is never reset: it covers every frame byte of every line sent so far, and later of
    // the end frame, so each 'c' reply confirms the whole stream up to that line.
    uint8_t sum = 0;
    const int count = static_cast<int>(lines.size());
    for (int i = 0; i < count; ++i) {
        const std::string& line = lines[i];
        const int n = static_cast<int>(line.size());
        uint8_t frame[8];
        // The first frame carries the line length plus 128, then up to 7 characters. For a 20-byte
        // line (text plus CR LF) this gives 148 and 7 bytes, then frames of 8 and 5 bytes.
        frame[0] = static_cast<uint8_t>(n + 128);
        int at = 0, used = 1;
        while (at < n && used < 8) frame[used++] = static_cast<uint8_t>(line[at++]);
        for (int k = 0; k < used; ++k) sum = static_cast<uint8_t>(sum + frame[k]);
        if (VciDownload::Send(command, frame, used) != 0) return -1;
        while (at < n) {
            used = 0;
            while (at < n && used < 8) frame[used++] = static_cast<uint8_t>(line[at++]);
            for (int k = 0; k < used; ++k) sum = static_cast<uint8_t>(sum + frame[k]);
            if (VciDownload::Send(command, frame, used) != 0) return -1;
        }
        // One reply per line: 'c' with the running sum. Receive zero-fills its buffer, so a
        // one-byte reply reads as a sum of 0.
        if (VciDownload::Receive(m, kLineWaitMs) != 0) return -1;
        if (m[0] != 'c' || m[1] != sum) {
            ZRFmcLog(Channel(), "%s: line %d not confirmed (0x%02X 0x%02X, sum 0x%02X)", title, i + 1, m[0],
                     m[1], sum);
            return -1;
        }
        std::snprintf(text, sizeof(text), "Updating %s... %d%%", title, (i + 1) * 100 / count);
        ZRFauto::ReportProgress(text);
    }

    // The end frame is 128 and the line count, lowest byte first; 300 lines give 128, 0x2C, 0x01,
    // 0, 0.
    const uint8_t end[5] = {128, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8),
                            static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 24)};
    for (uint8_t b : end) sum = static_cast<uint8_t>(sum + b);
    if (VciDownload::Send(command, end, 5) != 0) return -1;
    // The node answers 'o' with the sum including these five bytes, then 'R' must be answered with
    // 'r'.
    if (VciDownload::Receive(m, kLineWaitMs) != 0 || m[0] != 'o' || m[1] != sum) return -1;

    if (VciDownload::SendByte(command, 'R') != 0) return -1;
    if (VciDownload::Receive(m, kLineWaitMs) != 0 || m[0] != 'r') return -1;
    return 0;
}

}  // namespace

const char* VciDownload::ErrorText() {
    return errorText;
}

// Codes other than 1, 2 and 4, including 3, fall to the default timing.
void VciDownload::BitTiming(int code, uint8_t* btr0, uint8_t* btr1) {
    switch (code) {
        case 1:
            *btr0 = 0x03;
            *btr1 = 0x1C;
            break;  // 125 kbit/s
        case 2:
            *btr0 = 0x01;
            *btr1 = 0x1C;
            break;  // 250 kbit/s
        case 4:
            *btr0 = 0x00;
            *btr1 = 0x14;
            break;  // 1000 kbit/s
        default:
            *btr0 = 0x00;
            *btr1 = 0x1C;
            break;  // 500 kbit/s
    }
}

uint32_t VciDownload::Open() {
    VciLibrary* vci = VciInstance();
    uint32_t r;
    // Each failure returns at once with the handles opened so far left set; Run calls Close
    // afterwards to release them.
    if ((r = vci->Initialize()) != 0) return Fail(r);
    uintptr_t enumerator = 0;
    if ((r = vci->OpenEnumerator(&enumerator)) != 0) return Fail(r);
    VciDeviceInfo info;
    // Only the first enumerated device is used, and the enumerator is closed before its result is
    // checked so it is released on failure too.
    r = vci->NextDevice(enumerator, &info);
    vci->CloseEnumerator(enumerator);
    if (r != 0) return Fail(r);
    if ((r = vci->OpenDevice(info.deviceId, &device)) != 0) return Fail(r);
    if ((r = vci->OpenController(device, 0, &controller)) != 0) return Fail(r);
    if ((r = vci->OpenChannel(device, 0, 1, &channel)) != 0) return Fail(r);
    // The bus's own bit rate, the one the CANopen master runs it at.
    uint8_t btr0, btr1;
    BitTiming(Acc.xatBitrate, &btr0, &btr1);
    if ((r = vci->InitController(controller, kControllerMode, btr0, btr1)) != 0) return Fail(r);
    if ((r = vci->InitChannel(channel, kQueueSize, 1, kQueueSize, 1)) != 0) return Fail(r);
    if ((r = vci->StartController(controller, 1)) != 0) return Fail(r);
    if ((r = vci->ActivateChannel(channel, 1)) != 0) return Fail(r);
    return 0;
}

uint32_t VciDownload::Close() {
    VciLibrary* vci = VciInstance();
    uint32_t first = 0;
    // Every step is still attempted after a failure; only the first failing code is kept and
    // returned.
    auto step = [&](uint32_t r) {
        if (r != 0 && first == 0) first = Fail(r);
    };
    if (channel != 0) {
        step(vci->ActivateChannel(channel, 0));
        step(vci->CloseChannel(channel));
        channel = 0;
    }
    if (controller != 0) {
        step(vci->StartController(controller, 0));
        step(vci->CloseController(controller));
        controller = 0;
    }
    if (device != 0) {
        step(vci->CloseDevice(device));
        device = 0;
    }
    return first;
}

int VciDownload::Send(uint32_t id, const uint8_t* data, int length) {
    VciMessage m;
    m.id = id & 0x7FF;
    // The length is clamped to 0..8 and carried in bits 16 and up of the flags.
    length = length < 0 ? 0 : length > 8 ? 8 : length;
    m.flags = kVciTypeData | (static_cast<uint32_t>(length) << 16);
    if (length > 0) std::memcpy(m.data, data, length);
    VciLibrary* vci = VciInstance();
    const auto deadline = Clock::now() + std::chrono::milliseconds(kSendRetryMs);
    for (;;) {
        const uint32_t r = vci->PostMessage(channel, &m);
        if (r == 0) return 0;
        // A full transmit queue is retried, waiting on the transmit event, until 2 s have passed
        // in all; any other error fails at once.
        if (r != kVciQueueFull) {
            Fail(r);
            return 1;
        }
        const uint32_t left = RemainingMs(deadline);
        // Running out of time returns 1 without calling Fail, so errorText keeps its earlier
        // contents.
        if (left == 0) return 1;
        vci->WaitTxEvent(channel, left);
    }
}

int VciDownload::SendByte(uint32_t id, uint8_t value) {
    return Send(id, &value, 1);
}

uint32_t VciDownload::Receive(uint8_t* buffer, uint32_t timeoutMs) {
    VciLibrary* vci = VciInstance();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Messages that are neither data nor error frames are skipped, and the loop keeps reading
    // until the one deadline expires.
    for (;;) {
        VciMessage m;
        const uint32_t r = vci->ReadMessage(channel, &m);
        if (r == kVciQueueEmpty) {
            const uint32_t left = RemainingMs(deadline);
            if (left == 0 || vci->WaitRxEvent(channel, left) == kVciTimeout) {
                ZRFmcLog(Channel(), "VCI3_RecvMessage: timeout");
                return 1;
            }
            continue;
        }
        if (r != 0) return Fail(r);
        if (VciType(m) == kVciTypeData) {
            // A data frame with this flag set ends the wait with failure rather than being
            // skipped.
            if (m.flags & kVciUnusable) return 1;
            // Zeroing all eight bytes first means bytes past the frame's length read as 0.
            std::memset(buffer, 0, 8);
            std::memcpy(buffer, m.data, VciLength(m));
            return 0;
        }
        if (VciType(m) == kVciTypeError) {
            vci->FormatError(m.data[0], errorText, sizeof(errorText));
            ZRFmcLog(Channel(), "VCI3_RecvMessage: %s", errorText);
            return 1;
        }
    }
}

uint32_t VciDownload::SetFilter(uint32_t id) {
    VciLibrary* vci = VciInstance();
    uint32_t r;
    // The controller is stopped around the filter change and restarted afterwards; a failure in
    // between leaves it stopped.
    if ((r = vci->StartController(controller, 0)) != 0) return Fail(r);
    if ((r = vci->SetAccFilter(controller, 0, id * 2, 0xFFF)) != 0) return Fail(r);
    if ((r = vci->StartController(controller, 1)) != 0) return Fail(r);
    return 0;
}

// Discards every queued received message; returns 0 once the queue reports empty, and 1 on any
// other read error.
int VciDownload::Drain() {
    VciLibrary* vci = VciInstance();
    for (;;) {
        VciMessage m;
        const uint32_t r = vci->ReadMessage(channel, &m);
        if (r == kVciQueueEmpty) return 0;
        if (r != 0) {
            Fail(r);
            return 1;
        }
    }
}

int VciDownload::Run(const char* title, int node, const char* file, int probe) {
    std::lock_guard lock(downloadMutex);
    std::vector<std::string> lines;
    {
        // A null file is opened as an empty name only so the stream can be built; the check below
        // rejects it either way.
        std::ifstream exists(file != nullptr ? file : "", std::ios::binary);
        if (file == nullptr || !exists) {
            ZRFmcLog(Channel(), "%s: firmware file '%s' not found", title, file != nullptr ? file : "");
            return -1;
        }
    }
    // Every line is checked before the interface is touched, so a file that cannot be sent
    // whole is not started.
    if (!ReadLines(file, &lines)) return -1;
    // Close is still called on failure because Open may have opened some handles before stopping.
    if (const uint32_t r = Open(); r != 0) {
        ZRFmcLog(Channel(), "%s: CAN interface not opened: %s", title, errorText);
        Close();
        return -1;
    }
    char text[160];
    std::snprintf(text, sizeof(text), "Updating %s...", title);
    ZRFauto::ReportProgress(text);
    // Waits before the protocol starts and, on success only, again after the interface is closed;
    // a refusal or error returns without the second wait.
    platform::sleep_ms(kSettleMs);
    const int result = Protocol(title, node, lines, probe);
    Close();
    if (result == 0) platform::sleep_ms(kSettleMs);
    return result;
}
