// The Modbus TCP device: request templates, polling and writes on change, the reply thread,
// and the manager's Modbus connect and disconnect (design notes in acc_dev_modbus.h).
#include "machine/acc_dev_modbus.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "frameworklib/app/zrf_app.h"
#include "machine/plc_driver.h"
#include "machine/zrf_machine_internal.h"
#include "machine/zrf_sync.h"

namespace {

constexpr int kSource = 3;            // error source of the Modbus transport
constexpr int kStreamLost = 91;       // value2 of error 460
constexpr int kMaxRetries = 5;        // bad headers in a row before the reply thread gives up
constexpr int kVerboseLength = 1500;  // longer bodies are logged step by step
// The longest body kept: a Modbus TCP body (unit, function, data) is at most 254 bytes; the
// device's valid replies have 11 at most. The rest of a longer body is read and dropped.
constexpr int kBodyBuffer = 256;
constexpr int kConnectTimeoutMs = 5000;  // receive time-out once connected
constexpr int kReplyPriority = 15;       // SCHED_FIFO priority asked for the reply threads

struct Connection {
    SchneiderPLC* plc;
    ACC_DEV_MODBUS* device;
    std::thread thread;
};
std::vector<Connection> connections;

void StoreAtomic(uint64_t& v, uint64_t value) {
    std::atomic_ref<uint64_t>(v).store(value, std::memory_order_release);
}
void StoreByte(uint8_t& b, uint8_t v) {
    std::atomic_ref<uint8_t>(b).store(v, std::memory_order_release);
}
uint8_t LoadByte(const uint8_t& b) {
    return std::atomic_ref<const uint8_t>(b).load(std::memory_order_acquire);
}

void ReplyThread(ACC_DEV_MODBUS* device) {
    sched_param sp{};
    sp.sched_priority = kReplyPriority;
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);  // best effort
    device->ReplyLoop();
}

}  // namespace

// ---- ACC_TIMER ----

bool ACC_TIMER::Elapsed(int ms) {
    // A stopped timer never fires and never starts, so a caller polling it waits forever.
    if (stopped) return false;
    const int64_t now = ZRFtick();
    // A zero start means not started: the first call only records the time, so a period is first
    // reported one full period after the first call, not at once.
    if (start == 0) {
        start = last = now;
        return false;
    }
    // The period is turned into ticks with a 64-bit product before the division, so large ms
    // values do not overflow an int. The new start is the current tick, not start plus the period,
    // so a late call delays every later one.
    if (now - start >= static_cast<int64_t>(ms) * ZRF_TICK_FREQUENCY / 1000) {
        interval = now - start;
        start = last = now;
        return true;
    }
    return false;
}

// Makes the next Elapsed count a full period from now; SendPdos uses it after each write of PDO 1.
void ACC_TIMER::Restart() {
    start = last = ZRFtick();
}

// ---- the device ----

ACC_DEV_MODBUS::ACC_DEV_MODBUS(const char* address) : ACC_DEV(address) {
    kind = ACC_TYPE_MODBUS;
    // Only "modbus:" followed by a number sets the node; for example "modbus:300" gives 255 and
    // "modbus:-4" gives 0. An address without the prefix keeps the node the base class gives it.
    const char* at = address != nullptr ? std::strstr(address, "modbus:") : nullptr;
    if (at != nullptr) {
        const long n = std::strtol(at + 7, nullptr, 10);
        node = static_cast<uint8_t>(n < 0 ? 0 : n > 255 ? 255 : n);
    }
    // Until SendSDO writes sub 5 of 0x1800+n, every read PDO is polled each 100 ms.
    for (int32_t& p : pollPeriod) p = kDefaultPollMs;
}

int32_t ACC_DEV_MODBUS::PlcNumber() const {
    // The driver's node number once ConnectModbus has set plc, the device's own node before.
    return plc != nullptr ? plc->nodeNumber : node;
}

bool ACC_DEV_MODBUS::Disconnect() {
    // Clears only the byte: the reply thread sees it through ending(), and the manager closes the
    // driver's socket.
    StoreByte(connected, 0);
    return true;
}

// Nothing is sent to the PLC; the value is kept in the templates or periods, and the result is
// always true, even for null or empty data.
bool ACC_DEV_MODBUS::SendSDO(int index, int sub, int size, const void* data) {
    if (data == nullptr || size <= 0) return true;
    // The SDO value is little-endian; the template keeps it most significant byte first.
    uint8_t v[4] = {};
    std::memcpy(v, data, static_cast<size_t>(std::min(size, 4)));
    // For example, 4 bytes holding 0x0102FF10 written to sub 1 of 0x1A00+n make transaction id
    // 0x0102, unit 0xFF and function 0x10; sub 2 fills start and count.
    const uint8_t msbFirst[4] = {v[3], v[2], v[1], v[0]};
    const int n = index & 0xFF;
    if (n < kPdos && (index & 0xFF00) == 0x1600 && (sub == 1 || sub == 2)) {
        std::memcpy(writeTemplate[n] + (sub - 1) * 4, msbFirst, 4);
    } else if (n < kPdos && (index & 0xFF00) == 0x1A00 && (sub == 1 || sub == 2)) {
        std::memcpy(readTemplate[n] + (sub - 1) * 4, msbFirst, 4);
    } else if (index >= 0x1800 && index < 0x1800 + kPdos && sub == 5) {
        int32_t period = 0;
        std::memcpy(&period, v, 4);
        if (size < 4) period &= size == 1 ? 0xFF : 0xFFFF;
        pollPeriod[index - 0x1800] = period;
        // A reply is due within two of the longest polling periods.
        if (plc != nullptr && plc->socket.IsConnected()) {
            // For example, periods of 100 and 250 ms give a 500 ms receive time-out. ConnectModbus
            // sets 5000 ms again whenever it connects.
            const int32_t longest = *std::max_element(pollPeriod, pollPeriod + kPdos);
            plc->socket.SetReceiveTimeout(2 * longest);
        }
    }
    return true;
}

int ACC_DEV_MODBUS::ReadSDO(int index, int sub, int size, void* buffer, bool report) {
    // Sub 0 of these entries is answered locally, without traffic: 5 is the highest sub-index, the
    // polling period kept by SendSDO.
    if (index >= 0x1800 && index <= 0x180F && sub == 0) {
        if (buffer != nullptr && size >= 1) *static_cast<uint8_t*>(buffer) = 5;
        return 1;
    }
    // A disabled device reports success and leaves the buffer untouched.
    if (!enabled) return 1;
    if (LoadByte(connected) && plc != nullptr) {
        const int n = plc->SendCmd(nullptr, SchneiderPLC::M221_READ_SDO, index, size, buffer);
        if (n > 0) return n;
        ZRFmcLog(logChannel, "ReadSDO failed: PLC %s n.%d, address %d, length %d", plc->name, plc->nodeNumber,
                 index, size);
        // Error 465 is raised only when report is set; error 463 below is raised always.
        if (report) Acc.SetError(kSource, 465, 0, PlcNumber(), 0, nullptr);
        return 0;
    }
    Acc.SetError(kSource, 463, 0, node, 0, nullptr);
    return 0;
}

bool ACC_DEV_MODBUS::SendRequest(const uint8_t* frame, int length) {
    // The first failure of a run latches 464 with the node and the count sent. A full send clears
    // the latch, so the next failed run reports again.
    const int sent = plc->socket.Send(frame, length);
    if (sent == length) {
        sendErrorReported = 0;
        return true;
    }
    if (!sendErrorReported) {
        sendErrorReported = 1;
        Acc.SetError(kSource, 464, node, sent, 0, nullptr);
    }
    return false;
}

bool ACC_DEV_MODBUS::SendPdos() {
    if (plc == nullptr) return false;
    bool result = true;
    const bool open = plc->socket.IsConnected();
    if (open) {
        // A zero time-out checks writability without waiting. If the socket is not writable,
        // nothing is sent and the loop tries again in its next cycle. A poll error marks the
        // result false but still lets the sends below be tried.
        pollfd p{plc->socket.Handle(), POLLOUT, 0};
        const int r = ::poll(&p, 1, 0);
        if (r < 0) {
            ZRFmcLog(logChannel,
                     "ACC_ERR_MODBUS_CONNECT_FAILED in the select() function to wait the writably");
            result = false;
        } else if (r == 0) {
            ZRFmcLog(logChannel, "ATTENTION: select() returns 0. It means the socket is not writable");
            return true;
        }
    }

    // PLC programs read bit 7 of PDO 1 as set; the keep-alive write below is what shows liveness.
    if (txPdos > 0) *tx[0].variable |= kLifeBit;
    // While resend is set, polling is skipped. If the rotation starts past PDO 1, later calls go
    // on skipping polls until the scan wraps to PDO 1 and writes it.
    if (keepAlive.Elapsed(kKeepAliveMs)) resend = 1;

    if (!resend) {
        for (int n = 0; n < rxPdos; ++n) {
            if (!plc->socket.IsConnected()) {
                ZRFmcLog(logChannel, "ACC_ERR_MODBUS_CONNECT_FAILED in SendPdos al polling");
                result = false;
                continue;
            }
            // Only the first due poll is sent, and the call returns at once, so later polls and
            // all writes wait for later cycles.
            if (!pollTimer[n].Elapsed(pollPeriod[n])) continue;
            const uint8_t* t = readTemplate[n];
            // The frame has the transaction id from the template, protocol id 0 and length 6
            // (unit, function, start, count), then template bytes 2-7: 12 bytes in all.
            const uint8_t frame[kReadRequest] = {t[0], t[1], 0, 0, 0, 6, t[2], t[3], t[4], t[5], t[6], t[7]};
            if (!SendRequest(frame, kReadRequest)) result = false;
            if (logTx) ZRFmcLog(logChannel, "Mando un polling x PDO= %d", n);
            return result;
        }
    }

    // The scan resumes after the PDO last written, so a PDO that changes every cycle cannot starve
    // the others.
    for (int n = nextTx; n < txPdos; ++n) {
        ACC_PDO& p = tx[n];
        const uint64_t value = (*p.variable & p.mask) | p.force;
        bool changed = value != p.value;
        // Any write of PDO 1 restarts the keep-alive timer, so a forced resend happens only after
        // one second without one.
        if (n == 0 && resend) changed = true;
        if (n == 0 && changed) {
            resend = 0;
            keepAlive.Restart();
        }
        if (!changed) continue;
        if (logTx) ZRFmcLog(logChannel, "TxPDO%d=0x%016llX", n + 1, static_cast<unsigned long long>(value));
        // The value counts as sent before the connection check. A change made while the socket is
        // closed is not retried until it changes again or, for PDO 1, the keep-alive comes due.
        p.value = value;
        txCount.fetch_add(1, std::memory_order_relaxed);
        if (!plc->socket.IsConnected()) {
            ZRFmcLog(logChannel, "ACC_ERR_MODBUS_CONNECT_FAILED in SendPdos al mio invio");
            result = false;
            continue;
        }
        const uint8_t* t = writeTemplate[n];
        // Length 0x0F counts unit, function, start, count, byte count 8 and 8 data bytes; with the
        // 6 header bytes that is 21.
        uint8_t frame[kWriteRequest] = {t[0], t[1], 0, 0, 0, 0x0F, t[2], t[3], t[4], t[5], t[6], t[7], 8};
        for (int r = 0; r < 4; ++r) {
            // Register r carries bits 16r to 16r+15, high byte first. For example, value 0x1234
            // puts 0x12 and 0x34 in frame bytes 13 and 14 and zeros in the others.
            frame[13 + 2 * r] = static_cast<uint8_t>(value >> (16 * r + 8));
            frame[14 + 2 * r] = static_cast<uint8_t>(value >> (16 * r));
        }
        if (!SendRequest(frame, kWriteRequest)) result = false;
        // The next call starts after this PDO, wrapping to 0 after the last. A scan that finds no
        // change also restarts at 0.
        nextTx = n + 1 >= txPdos ? 0 : n + 1;
        return result;
    }
    nextTx = 0;
    return result;
}

void ACC_DEV_MODBUS::ReplyLoop() {
    const int lc = plc->socketLogChannel;
    const int32_t plcNumber = PlcNumber();
    int retries = 0;
    auto lost = [&] { Acc.SetError(kSource, 460, plcNumber, kStreamLost, 0, nullptr); };
    // This side ends the connection (a disconnect clears the connected byte, then shuts the
    // socket down): a read that fails then is the end of the thread, not a lost reply.
    auto ending = [&] { return plc->closing.load() || !LoadByte(connected); };
    uint8_t header[7];
    uint8_t body[kBodyBuffer];
    for (;;) {
        // More than five counted failures in a row end the thread; each valid reply sets the count
        // back to 0.
        if (retries > kMaxRetries) {
            ZRFmcLog(lc, "Callback: Ritentattivi maggiore di 5 faccio break;");
            break;
        }
        plc->socket.SetReceiveDeadline(0);  // waiting for the next reply has no bound of its own
        // Reading one byte first lets a wrong start byte be skipped alone, so the reader finds its
        // way back to the start of a reply.
        if (plc->Receive(&plc->socket, header, 1) != 1) {
            if (ending()) break;
            ZRFmcLog(lc, "1- Callback: timeout nella lettura dei primi 4 bute (st=0). Ritentativi=%d",
                     retries);
            ++retries;
            continue;
        }
        const int64_t t0 = ZRFtick();
        const uint8_t hi = header[0] >> 4;
        // A start byte outside 0xE0-0xFF is dropped without a retry, and the next byte is tried as
        // the start.
        if (hi != 0xE && hi != 0xF) {
            ZRFmcLog(lc, "3- Callback: start byte non valid %d", header[0]);
            continue;
        }
        // The rest of a reply that has begun must arrive within the receive time-out.
        plc->socket.SetReceiveDeadline(kConnectTimeoutMs);
        const int st = plc->Receive(&plc->socket, header + 1, 3);
        if (st != 3) {
            if (ending()) break;
            ZRFmcLog(lc, "4- Callback: error during the read of the next 3 bytes of the header. st=%d", st);
            lost();
            ++retries;
            continue;
        }
        // The protocol id, header bytes 2-3, must be 0.
        if (header[2] != 0 || header[3] != 0) {
            ZRFmcLog(lc, "5- Callback: invalid format %d-%d-%d-%%!", header[0], header[1],
                     header[2] << 8 | header[3]);
            ++retries;
            continue;
        }
        // The length counts from the unit byte on, so the body read starts with the unit and
        // header[6] is never filled. A failed read here ends the thread without a retry, because
        // the place in the stream is lost.
        const int lst = plc->Receive(&plc->socket, header + 4, 2);
        if (lst != 2) {
            if (ending()) break;
            ZRFmcLog(lc, "6- Callback: errore nella lettura del byte della len: st=%d", lst);
            break;
        }
        const int length = header[4] << 8 | header[5];
        const bool verbose = length > kVerboseLength;
        if (verbose) ZRFmcLog(lc, "7- Callback: packet size larger than 1500 bytes! (rx_len=%d)", length);
        // For example, a length of 300 keeps 256 bytes and reads and drops 44. A length below 2
        // reads nothing and ends the thread.
        const int kept = std::min(length, kBodyBuffer);
        bool bodyRead = length >= 2 && plc->Receive(&plc->socket, body, kept) == kept;
        for (int left = length - kept; bodyRead && left > 0;) {
            uint8_t drop[kBodyBuffer];
            const int n = std::min(left, kBodyBuffer);
            bodyRead = plc->Receive(&plc->socket, drop, n) == n;
            left -= n;
        }
        if (!bodyRead) {
            if (ending()) break;
            ZRFmcLog(lc, "8- Callback: errore nella lettura dei bytes del body");
            break;
        }
        const uint8_t unit = body[0], function = body[1];
        if (unit != 255) {
            ZRFmcLog(lc, "9- Callback: invalid UnitID (%d). Must be 255!", unit);
            break;
        }
        // 0x83 and 0x90 are the exception replies to functions 3 and 16, which have the high bit
        // set.
        if (function != 3 && function != 16 && function != 0x83 && function != 0x90) {
            ZRFmcLog(lc, "10- Callback: invalid functionID (%d). Must be 3!", function);
            break;
        }
        if (function == 0x83 || function == 0x90) {
            ZRFmcLog(lc, "11- Callback: Alarm on MODBUS");
            const uint8_t code = kept > 2 ? body[2] : 0;
            std::memset(emergency.data, 0, sizeof(emergency.data));
            std::atomic_ref<uint8_t>(emergency.errorRegister).store(code, std::memory_order_relaxed);
            // The code is stored last, with release, so a reader that sees the new code also sees
            // the cleared data and the error register.
            std::atomic_ref<uint16_t>(emergency.code).store(function, std::memory_order_release);
            ZRFmcLog(lc, "MODBUS EMCY: value=0x%04X AlarmCode=0x%04X", function, code);
            retries = 0;
        } else if (function == 3) {
            if (verbose) ZRFmcLog(lc, "12- Callback: code 0x03");
            // A byte count the body does not hold: the registers were not read, so nothing is
            // taken from this reply.
            if (length < 3 || body[2] > length - 3) {
                ZRFmcLog(lc, "8- Callback: errore nella lettura dei bytes del body");
                break;
            }
            // The PDO comes from the low nibble of the echoed transaction id; for example, a start
            // byte of 0xE3 gives PDO index 2.
            const int pdo = (header[0] & 0x0F) - 1;
            const int count = std::min<int>(body[2], 8);  // registers beyond a PDO's 8 bytes are not kept
            if (HasRxPdo(pdo)) {
                ACC_PDO& p = rx[pdo];
                uint64_t value = 0;
                // For example, data bytes 12 34 56 78 give 0x56781234, the reverse of the write
                // layout. An odd count drops its last byte: a count of 7 uses 6 bytes.
                for (int i = 0; i + 1 < count; i += 2) {
                    value |= static_cast<uint64_t>(body[3 + i + 1]) << (8 * i);
                    value |= static_cast<uint64_t>(body[3 + i]) << (8 * (i + 1));
                }
                // Only entries flagged direct take the value here, stamped with the serial before
                // this reply's increment.
                if (p.flags & ACC_PDO_DIRECT) {
                    StoreAtomic(p.value, value);
                    std::atomic_ref<int32_t>(p.time).store(Acc.rxSerial.load(std::memory_order_relaxed),
                                                           std::memory_order_relaxed);
                }
                if (logRx)
                    ZRFmcLog(logChannel, "RxPDO%d=0x%016llX", pdo + 1,
                             static_cast<unsigned long long>(value));
                Acc.rxSerial.fetch_add(1, std::memory_order_relaxed);
                Acc.SetPdoEvent();
            } else {
                ZRFmcLog(lc, "Callback: reply for PDO %d ignored (device has %d)", pdo + 1, rxPdos);
            }
            rxCount.fetch_add(1, std::memory_order_relaxed);
            retries = 0;
        } else {
            if (verbose) ZRFmcLog(lc, "Callback: code 0x10");
            rxCount.fetch_add(1, std::memory_order_relaxed);
            retries = 0;
        }
        // The parse time is the span in ticks from the reply's first byte to the end of its
        // handling.
        Acc.parseTime = static_cast<int32_t>(ZRFtick() - t0);
    }
    plc->socket.SetReceiveDeadline(0);
    // Every end latches 460 and takes the device off the bus, unless a disconnect ended it.
    if (LoadByte(connected)) {
        lost();
        StoreByte(connected, 0);
    }
    ZRFmcLog(lc, "Callback Thread ended.");
}

// ---- the manager's Modbus connect and disconnect ----

namespace {

// Wakes the reply threads (their receives end), waits for them and forgets the list.
void EndReplyThreads() {
    for (Connection& c : connections) {
        if (!c.thread.joinable()) continue;
        // closing is set before the shutdown, so the woken receive sees ending() and exits without
        // a retry. It is cleared after the join so the driver can be used again. Entries whose
        // thread never started are skipped but still dropped by the clear.
        c.plc->closing = true;
        if (c.plc->socket.Handle() >= 0) ::shutdown(c.plc->socket.Handle(), SHUT_RDWR);
        c.thread.join();
        c.plc->closing = false;
    }
    connections.clear();
}

}  // namespace

bool ACC::ConnectModbus() {
    // Earlier threads are ended first, so a driver never has two readers.
    EndReplyThreads();
    for (int i = 0; i < count; ++i) {
        auto* dev = dynamic_cast<ACC_DEV_MODBUS*>(devs[i]);
        if (dev == nullptr || !dev->enabled) continue;
        auto* plc = dynamic_cast<SchneiderPLC*>(dev->owner);
        // Any failure returns at once: devices already handled stay connected with their threads
        // running, and later ones are not touched.
        if (plc == nullptr) {
            ZRFmcLog(LogChannel(), "%s: a Modbus device needs a PLC driver as its owner", dev->name);
            return false;
        }
        dev->plc = plc;
        connections.push_back(Connection{plc, dev, {}});
        if (theApp != nullptr) {
            theApp->RegisterError(461, dev->node, "<modbus PLC connection failed>", 18);
            theApp->RegisterError(462, dev->node, "<Unknown ModBus error>", 18);
        }
        // A driver shared by several devices is connected only once.
        if (!plc->socket.IsConnected() && !plc->Connect()) return false;
        plc->socket.SetReceiveTimeout(kConnectTimeoutMs);
        ZRFmcLog(dev->logChannel, "ModBusPLC: Log fatto con devs[n]->debug.log_module");
        ZRFmcLog(plc->socketLogChannel, "ModBusPLC: Log fatto con modbus_list[modbus_count]->log_module");
        // The byte is set before the driver's Init, the first SendPdos and the thread start,
        // because ReplyLoop stops as soon as it reads the byte clear.
        StoreByte(dev->connected, 1);
        const int init = plc->Init();
        if (init != 0) {
            dev->ReportInitResult(init);
            return false;
        }
        dev->SendPdos();
        // The thread is stored in the entry pushed for this device; a reply to the first send
        // waits in the socket until the thread reads it.
        connections.back().thread = std::thread(ReplyThread, dev);
    }
    return true;
}

bool ACC::DisconnectModbus() {
    // The connected bytes are cleared first, so threads woken by the shutdown end without raising
    // 460. The driver pointers are copied because EndReplyThreads empties the list. A driver
    // listed twice is disconnected once, thanks to the IsConnected check.
    for (int i = 0; i < count; ++i)
        if (devs[i] != nullptr && devs[i]->kind == ACC_TYPE_MODBUS) devs[i]->Disconnect();
    std::vector<SchneiderPLC*> plcs;
    for (Connection& c : connections) plcs.push_back(c.plc);
    EndReplyThreads();  // before the sockets close: no thread reads a closed descriptor
    for (SchneiderPLC* plc : plcs)
        if (plc->socket.IsConnected()) plc->Disconnect();
    return true;
}
