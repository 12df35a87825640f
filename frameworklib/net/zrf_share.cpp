/*
 * Shares variables, parameters and widget items between processes over TCP, with one process
 * serving and others connecting as clients. A server publishes objects by name in process-wide
 * lists; a client records subscriptions, connects, sends its name, then one request per
 * registration with handle i + 1, then a synchronised marker. The server looks each name up,
 * exposes writable objects under handles of its own, and adds the link to the object's subscriber
 * list. From then on each change goes through the subscriber lists into every link's ring buffer,
 * which a sender thread drains, while a receiver thread reads headers and fixed payloads and
 * dispatches them. Shared state is the published lists behind one mutex, the subscriber tables
 * behind a global mutex, and hooks into parameters and widgets that are installed once.
 */
#include "frameworklib/net/zrf_share.h"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/log/zrf_log.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/ui/zrf_panel.h"
#include "frameworklib/ui/zrf_widget.h"

namespace {

using Clock = std::chrono::steady_clock;

// Writes the low `size` bytes of v, least significant first; e.g. v = 0x1234 with size 2 gives
// out[0] = 0x34 and out[1] = 0x12, and any higher bytes are dropped.
void PutLE(uint8_t* out, uint64_t v, int size) {
    for (int i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
// The inverse of PutLE: byte i is shifted into bits 8*i, so the result does not depend on the
// host's byte order.
uint64_t GetLE(const uint8_t* in, int size) {
    uint64_t v = 0;
    for (int i = 0; i < size; ++i) v |= static_cast<uint64_t>(in[i]) << (8 * i);
    return v;
}
// memcpy moves the double's bit pattern into an integer without breaking aliasing rules, and PutLE
// then gives it a fixed byte order on the wire.
void PutDouble(uint8_t* out, double d) {
    uint64_t v;
    std::memcpy(&v, &d, 8);
    PutLE(out, v, 8);
}
double GetDouble(const uint8_t* in) {
    const uint64_t v = GetLE(in, 8);
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}
// A zero-terminated copy of at most size - 1 bytes of a field from the wire.
std::string Field(const uint8_t* in, int size) {
    const char* p = reinterpret_cast<const char*>(in);
    // Bounding strnlen by size - 1 keeps the read inside the field even when the peer sent no
    // terminator; size must be at least 1.
    return std::string(p, strnlen(p, static_cast<size_t>(size - 1)));
}
// snprintf truncates to size - 1 characters and always terminates the field; a null text is
// written as an empty string.
void PutText(uint8_t* out, const char* text, int size) {
    std::snprintf(reinterpret_cast<char*>(out), static_cast<size_t>(size), "%s", text ? text : "");
}

// Maps a published item name to its widget slot index.
struct PublishedItem {
    std::string name;
    int index;
};

// Holds every published object of the process; all of it is read and changed only under `mutex`,
// and the pointers are not owned.
struct Published {
    std::mutex mutex;
    std::vector<ZRFshvar*> variables;
    std::vector<ZRFparm*> parameters;
    std::vector<PublishedItem> items;
    // Subscriber lists the share layer gives to parameters; never freed (parameters keep a
    // pointer to theirs for the whole process).
    std::deque<ZRFshareSubscribers> parameterLists;
    // One list per widget slot, indexed by slot number.
    ZRFshareSubscribers itemLists[ZRF_WIDGET_SLOTS];
};

Published& Lists() {
    static Published* p = new Published();  // outlives every link and parameter
    return *p;
}

std::mutex& TimingMutex() {
    static std::mutex m;
    return m;
}
// Process-wide timing values; readers take a copy through CurrentTiming under TimingMutex, so they
// see one consistent set even while SetTiming runs.
ZRFshareTiming& Timing() {
    static ZRFshareTiming t;
    return t;
}
ZRFshareTiming CurrentTiming() {
    std::lock_guard<std::mutex> lock(TimingMutex());
    return Timing();
}

// Gives a parameter its subscriber list on first need. The test and the assignment run under the
// published-lists mutex, so two links subscribing at the same moment end up with the same list.
ZRFshareSubscribers* ListOf(ZRFparm* p) {
    Published& l = Lists();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (p->subscribers == nullptr) {
        l.parameterLists.emplace_back();
        p->subscribers = &l.parameterLists.back();
    }
    return p->subscribers;
}

// Parameters and widgets call into the links through their hooks.
void InstallHooks() {
    // call_once sets the hooks a single time, however many links start or serve.
    static std::once_flag once;
    std::call_once(once, [] {
        // A parameter that no link has subscribed to has a null list, and its changes go nowhere.
        ZRFparm::SubscriberHook = [](ZRFparm* p, bool force) {
            if (p->subscribers) p->subscribers->NotifyText(p, force);
        };
        // Widget on/off is sent as event 1 or 0; an id outside the slot range yields no list and
        // is ignored.
        ZRFpanel::WidgetSubscribersHook = [](int id, bool on) {
            if (ZRFshareSubscribers* s = ZRFshare::ItemSubscribers(id)) s->NotifyEvent(on ? 1 : 0);
        };
    });
}

// Both helpers drop the report silently when there is no application object.
void PostError(int code, int p1, const char* message) {
    if (theApp) theApp->PostError(code, p1, 0, 0, message);
}
void PostCommand(int id, int value) {
    if (theApp) theApp->PostCommand(id, value);
}

// These types are followed by a payload of exactly kPayloadSize bytes; a text message carries its
// own length in the header, and every other type is header only.
bool HasPayload(uint8_t type) {
    return type == ZRF_SHARE_NAME || type == ZRF_SHARE_SUB_VARIABLE || type == ZRF_SHARE_SUB_PARAMETER ||
           type == ZRF_SHARE_DESCRIPTION || type == ZRF_SHARE_SUB_ITEM || type == ZRF_SHARE_ERROR;
}

}  // namespace

// ---------------------------------------------------------------- message header

void ZRFshareMessage::Write(uint8_t* out) const {
    // Header layout, all little endian: type at byte 0, arg at 1, length at 2–3, reserved at 4–7,
    // handle at 8–15 and value at 16–23, so 24 bytes in all.
    out[0] = type;
    out[1] = arg;
    PutLE(out + 2, length, 2);
    PutLE(out + 4, reserved, 4);
    PutLE(out + 8, handle, 8);
    PutLE(out + 16, value, 8);
}

// Mirrors Write field for field.
ZRFshareMessage ZRFshareMessage::Read(const uint8_t* in) {
    ZRFshareMessage m;
    m.type = in[0];
    m.arg = in[1];
    m.length = static_cast<uint16_t>(GetLE(in + 2, 2));
    m.reserved = static_cast<uint32_t>(GetLE(in + 4, 4));
    m.handle = GetLE(in + 8, 8);
    m.value = GetLE(in + 16, 8);
    return m;
}

// ---------------------------------------------------------------- description

void ZRFshareDescription::Build(ZRFparm* p, uint8_t* out) {
    // Zero-filling first leaves every text tail and the unused part of the label block as zeros,
    // which the reader relies on.
    std::memset(out, 0, ZRFshare::kPayloadSize);
    // The parameter mutex is held so that every field comes from the same state of the parameter.
    std::lock_guard<std::recursive_mutex> lock(ZRFparm::Mutex());
    out[kType] = static_cast<uint8_t>(p->Type());
    PutText(out + kFormat, p->Format(), kFormatSize);
    PutDouble(out + kMin, p->Min());
    PutDouble(out + kDefault, p->Default());
    PutDouble(out + kMax, p->Max());
    PutDouble(out + kValue, p->Value());
    PutText(out + kDefaultText, p->DefaultText(), kTextSize);
    PutText(out + kDisplayText, p->GetText(true), kTextSize);
    PutText(out + kRejected, p->Rejected(), kTextSize);
    // Labels one after the other, each zero-terminated; the zero-filled rest ends the list.
    int used = 0;
    if (const char* const* labels = p->Labels()) {
        for (int i = 0; labels[i]; ++i) {
            const int n = static_cast<int>(std::strlen(labels[i]));
            // The + 2 keeps room for this label's terminator and for one more zero that ends the
            // list; e.g. with a 10-byte block, used 0 and an 8-character label, 0 + 8 + 2 = 10
            // fits, and any later label does not. An empty label stops the loop because it would
            // read as the end of the list.
            if (n == 0 || used + n + 2 > kLabelsSize) break;
            std::memcpy(out + kLabels + used, labels[i], static_cast<size_t>(n));
            used += n + 1;
        }
    }
}

bool ZRFshareDescription::Apply(const uint8_t* in, ZRFparm* mirror) {
    // The label block from the wire gets two terminating zeros of our own.
    char labels[kLabelsSize + 2] = {};
    std::memcpy(labels, in + kLabels, kLabelsSize);
    const std::string format = Field(in + kFormat, kFormatSize);
    const std::string defaultText = Field(in + kDefaultText, kTextSize);
    const std::string display = Field(in + kDisplayText, kTextSize);
    const std::string rejected = Field(in + kRejected, kTextSize);
    // The type byte goes through int8_t first so that negative enum values survive the trip; an
    // empty label block is passed as null.
    return mirror->InitFromRemote(static_cast<ZRFparmType>(static_cast<int8_t>(in[kType])),
                                  GetDouble(in + kValue), GetDouble(in + kMin), GetDouble(in + kDefault),
                                  GetDouble(in + kMax), display.c_str(), defaultText.c_str(), format.c_str(),
                                  rejected.c_str(), labels[0] ? labels : nullptr);
}

// ---------------------------------------------------------------- subscribers

std::mutex& ZRFshareSubscribers::Mutex() {
    // Heap-allocated and never deleted, so the mutex stays valid whatever order statics are
    // destroyed in.
    static std::mutex* m = new std::mutex();
    return *m;
}

// Drops the table; Add allocates a new one on its next call.
void ZRFshareSubscribers::Init() {
    table.reset();
    count = 0;
    free = 0;
}

// The table is allocated lazily. `free` counts the holes Remove left below `count`, and the first
// hole is reused before the table grows; the result is false once all kEntries are taken.
// Duplicates are not checked, and every caller here holds Mutex() around the call.
bool ZRFshareSubscribers::Add(ZRFshare* link, uint64_t handle) {
    if (!table) table = std::make_unique<Entry[]>(kEntries);
    if (free > 0) {
        for (int i = 0; i < count; ++i)
            if (table[i].link == nullptr) {
                table[i] = {link, handle};
                --free;
                return true;
            }
    }
    if (count >= kEntries) return false;
    table[count++] = {link, handle};
    return true;
}

// Clears only the first entry for that link and leaves a hole counted in `free`; `count` never
// shrinks.
void ZRFshareSubscribers::Remove(ZRFshare* link) {
    for (int i = 0; table && i < count; ++i)
        if (table[i].link == link) {
            table[i].link = nullptr;
            ++free;
            return;
        }
}

// Live entries, i.e. slots used minus holes.
int ZRFshareSubscribers::Count() const {
    return count - free;
}

// Links not yet synchronised are skipped unless `force` is set; each message carries the handle
// that the subscribing side chose for this object.
void ZRFshareSubscribers::NotifyText(ZRFparm* parameter, bool force) {
    const std::string text = parameter->Text(true);  // before the list lock (lock order)
    std::lock_guard<std::mutex> lock(Mutex());
    for (int i = 0; table && i < count; ++i) {
        ZRFshare* link = table[i].link;
        if (link == nullptr || !(force || link->Synchronised())) continue;
        // Zero-initialised so that the text field's tail is zero on the wire.
        uint8_t msg[ZRFshareMessage::kSize + ZRFshare::kTextSize] = {};
        ZRFshareMessage h;
        h.type = ZRF_SHARE_TEXT;
        h.length = ZRFshare::kTextSize;
        h.handle = table[i].handle;
        h.Write(msg);
        PutText(msg + ZRFshareMessage::kSize, text.c_str(), ZRFshare::kTextSize);
        link->QueueMessage(msg, sizeof msg);
    }
}

// The variable's 8 raw bytes are read as a little-endian integer and sent in the header's value
// field, so a value message has no payload.
void ZRFshareSubscribers::NotifyValue(ZRFshvar* variable, bool force) {
    uint8_t value[8] = {};
    variable->GetValue(value);
    std::lock_guard<std::mutex> lock(Mutex());
    for (int i = 0; table && i < count; ++i) {
        ZRFshare* link = table[i].link;
        if (link == nullptr || !(force || link->Synchronised())) continue;
        uint8_t msg[ZRFshareMessage::kSize];
        ZRFshareMessage h;
        h.type = ZRF_SHARE_VALUE;
        h.handle = table[i].handle;
        h.value = GetLE(value, 8);
        h.Write(msg);
        link->QueueMessage(msg, sizeof msg);
    }
}

// Events have no force flag and reach only synchronised links.
void ZRFshareSubscribers::NotifyEvent(int value) {
    std::lock_guard<std::mutex> lock(Mutex());
    for (int i = 0; table && i < count; ++i) {
        ZRFshare* link = table[i].link;
        if (link == nullptr || !link->Synchronised()) continue;
        link->PushEvent(table[i].handle, value);
    }
}

// ---------------------------------------------------------------- shared variable

void ZRFshvar::Publish(bool isWritable) {
    // The writable flag is updated on every call, but the variable is added to the list only once,
    // guarded by `published`.
    writable = isWritable;
    Published& l = Lists();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (published) return;
    published = true;
    l.variables.push_back(this);
}

// ---------------------------------------------------------------- semaphore

void ZRFshare::Semaphore::Reset() {
    // Clearing `m_closed` lets a link that lost its connection use the semaphore again after
    // reconnecting.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_count = 0;
    m_closed = false;
}
void ZRFshare::Semaphore::Release() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_count;
    }
    // Notifying after the lock is released lets the waiter take the mutex at once.
    m_cv.notify_one();
}
// Returns -1 once closed, even if releases are pending; 0 on time-out; 1 after taking one release.
int ZRFshare::Semaphore::Wait(int ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_closed || m_count > 0; });
    if (m_closed) return -1;
    if (m_count == 0) return 0;
    --m_count;
    return 1;
}
void ZRFshare::Semaphore::Close() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
    }
    m_cv.notify_all();
}

// ---------------------------------------------------------------- the link

ZRFshare::ZRFshare() {
    // The name stays at this default until a client start or a name message sets it.
    std::snprintf(m_linkName, sizeof m_linkName, "ZRFshare");
}

// Copies only the configuration; ring, threads, flags and the exposed table start fresh in the
// copy.
ZRFshare::ZRFshare(const ZRFshare& other) : ZRFsocket(other) {
    std::memcpy(m_linkName, other.m_linkName, sizeof m_linkName);
    m_serverSide = other.m_serverSide;
    m_registrations = other.m_registrations;
    m_node = other.m_node;
    m_connectTimeout = other.m_connectTimeout;
    m_local = other.m_local;
}

// Order matters: `m_stopping` and the wake-up end the loss wait, shutdown makes a blocked receive
// or send return, closing the semaphore ends SendLoop, and only then are the threads joined.
ZRFshare::~ZRFshare() {
    m_stopping = true;
    m_waitCv.notify_all();
    {
        std::lock_guard<std::mutex> lock(m_fdMutex);
        if (m_liveFd >= 0) ::shutdown(m_liveFd, SHUT_RDWR);
    }
    m_semaphore.Close();
    if (m_clientThread.joinable()) m_clientThread.join();
    if (m_receiver.joinable()) m_receiver.join();
    StopServing();
}

ZRFshare* ZRFshare::Clone() const {
    return new ZRFshare(*this);
}

// Wraps into 0..65535 even for negative sums; e.g. if kBasePort + node is -1, then -1 % 65536 =
// -1, plus 65536 gives 65535, and 65535 % 65536 = 65535.
int ZRFshare::PortOf(int node) {
    return ((kBasePort + node) % 65536 + 65536) % 65536;
}

void ZRFshare::SetTiming(const ZRFshareTiming& timing) {
    std::lock_guard<std::mutex> lock(TimingMutex());
    Timing() = timing;
}

std::string ZRFshare::LinkName() const {
    std::lock_guard<std::mutex> lock(m_nameMutex);
    return m_linkName;
}

// Lines longer than 255 characters are cut by vsnprintf.
void ZRFshare::LogLine(const char* format, ...) const {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ZRFlog::Instance()->Print(LogChannel(), "%s", text);
}

// The server listens on the port derived from its node number.
bool ZRFshare::StartServer(int node) {
    InstallHooks();
    m_serverSide = true;
    m_node = node;
    std::snprintf(m_linkName, sizeof m_linkName, "ZRFshare");
    return Listen("ZRFshare", PortOf(node), true, false, true);
}

// A negative time-out becomes 0, which means retrying forever. Handles sent later are i + 1, so
// the exposed table is filled with the registrations in the same order. Registrations must all be
// made before this call, because the client thread reads them.
void ZRFshare::StartClient(const char* linkName, int node, bool local, int connectTimeout) {
    InstallHooks();
    {
        std::lock_guard<std::mutex> lock(m_nameMutex);
        std::snprintf(m_linkName, sizeof m_linkName, "%s", linkName ? linkName : "");
    }
    m_node = node;
    m_local = local;
    m_connectTimeout = connectTimeout < 0 ? 0 : connectTimeout;
    // The exposed table of a client is its registrations, in order.
    m_exposed.clear();
    for (const Registration& r : m_registrations) m_exposed.push_back({r.kind, r.object, r.index});
    m_clientThread = std::thread(&ZRFshare::ClientThread, this);
}

// Only records the subscription; it takes effect on the next connection made by StartClient.
void ZRFshare::SubscribeParameter(const char* name, ZRFparm* mirror, bool push) {
    InstallHooks();
    mirror->sharedWritable = push;
    m_registrations.push_back({kParameter, static_cast<uint8_t>(push), name ? name : "", mirror, 0});
}

// The variable is renamed "link|name" using the link name at this moment; e.g. link "A" and name
// "x" give "A|x".
void ZRFshare::SubscribeVariable(const char* name, ZRFshvar* variable, bool writable) {
    InstallHooks();
    variable->writable = writable;
    char full[2 * kLinkNameSize + 2];
    std::snprintf(full, sizeof full, "%s|%s", m_linkName, name ? name : "");
    variable->name = full;
    m_registrations.push_back({kVariable, static_cast<uint8_t>(writable), name ? name : "", variable, 0});
}

void ZRFshare::SubscribeItem(const char* name, int index, int arg) {
    InstallHooks();
    m_registrations.push_back({kItem, static_cast<uint8_t>(arg), name ? name : "", nullptr, index});
}

// Repeating a parameter is not added twice, but its shared name and push flag still take the new
// values.
void ZRFshare::PublishParameter(const char* name, ZRFparm* parameter, bool push) {
    InstallHooks();
    parameter->sharedName = name ? name : "";
    parameter->sharedWritable = push;
    Published& l = Lists();
    std::lock_guard<std::mutex> lock(l.mutex);
    for (ZRFparm* p : l.parameters)
        if (p == parameter) return;
    l.parameters.push_back(parameter);
}

// Publishing a variable is left to the variable itself.
void ZRFshare::PublishVariable(const char* name, ZRFshvar* variable, bool flag) {
    InstallHooks();
    variable->PublishAs(name, flag);
}

// Names are not checked for duplicates; FindItem returns the first match.
void ZRFshare::PublishItem(const char* name, int index) {
    InstallHooks();
    Published& l = Lists();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.items.push_back({name ? name : "", index});
}

// Linear search on the variable's full name under the list mutex.
ZRFshvar* ZRFshare::FindVariable(const char* name) {
    Published& l = Lists();
    std::lock_guard<std::mutex> lock(l.mutex);
    for (ZRFshvar* v : l.variables)
        if (v->name == name) return v;
    return nullptr;
}

ZRFparm* ZRFshare::FindParameter(const char* name) {
    Published& l = Lists();
    std::lock_guard<std::mutex> lock(l.mutex);
    for (ZRFparm* p : l.parameters)
        if (p->sharedName == name) return p;
    return nullptr;
}

int ZRFshare::FindItem(const char* name) {
    Published& l = Lists();
    std::lock_guard<std::mutex> lock(l.mutex);
    for (const PublishedItem& i : l.items)
        if (i.name == name) return i.index;
    return -1;
}

// Returns null for indexes outside the slots, including the -1 that FindItem gives for unknown
// names.
ZRFshareSubscribers* ZRFshare::ItemSubscribers(int index) {
    if (index < 0 || index >= ZRF_WIDGET_SLOTS) return nullptr;
    return &Lists().itemLists[index];
}

// ---------------------------------------------------------------- queue and sender

void ZRFshare::ResetRing() {
    // Any messages not yet sent are discarded, and the semaphore's count and closed state are
    // cleared with them.
    std::lock_guard<std::mutex> lock(m_ringMutex);
    m_writeCount = m_readCount = 0;
    m_overrun = false;
    m_semaphore.Reset();
}

// The length is stored in the entry's last byte, so at most kEntrySize - 1 bytes fit. The counters
// only grow, the slot is their value modulo kRingEntries, and the ring is full when they differ by
// kRingEntries.
bool ZRFshare::QueueMessage(const void* bytes, int length) {
    if (length <= 0 || length > kEntrySize - 1) return false;
    bool full = false, dropped = false;
    {
        std::lock_guard<std::mutex> lock(m_ringMutex);
        if (m_writeCount - m_readCount >= kRingEntries) {
            // One error per overrun, not one per dropped message.
            full = !m_overrun;
            m_overrun = true;
            dropped = true;
        } else {
            // A successful store ends the overrun, so the next overrun is reported again.
            m_overrun = false;
            uint8_t* entry = m_ring[m_writeCount % kRingEntries];
            std::memcpy(entry, bytes, static_cast<size_t>(length));
            entry[kEntrySize - 1] = static_cast<uint8_t>(length);
            ++m_writeCount;
        }
    }
    if (dropped) {
        // The new message is dropped: the waiting ones are still unsent.
        if (full) PostError(ZRF_SHARE_ERR_OVERRUN, 0, LinkName().c_str());
        return false;
    }
    // One release per stored message keeps the semaphore count equal to the entries waiting.
    m_semaphore.Release();
    return true;
}

// Same message as NotifyText builds, sent to this link only and with no synchronised check.
void ZRFshare::PushText(ZRFparm* parameter, uint64_t handle) {
    const std::string text = parameter->Text(true);
    uint8_t msg[ZRFshareMessage::kSize + kTextSize] = {};
    ZRFshareMessage h;
    h.type = ZRF_SHARE_TEXT;
    h.length = kTextSize;
    h.handle = handle;
    h.Write(msg);
    PutText(msg + ZRFshareMessage::kSize, text.c_str(), kTextSize);
    QueueMessage(msg, sizeof msg);
}

// Same message as NotifyValue builds, for this link only.
void ZRFshare::PushValue(ZRFshvar* variable, uint64_t handle) {
    uint8_t value[8] = {};
    variable->GetValue(value);
    uint8_t msg[ZRFshareMessage::kSize];
    ZRFshareMessage h;
    h.type = ZRF_SHARE_VALUE;
    h.handle = handle;
    h.value = GetLE(value, 8);
    h.Write(msg);
    QueueMessage(msg, sizeof msg);
}

void ZRFshare::PushEvent(uint64_t handle, int value) {
    uint8_t msg[ZRFshareMessage::kSize];
    ZRFshareMessage h;
    h.type = ZRF_SHARE_EVENT;
    h.arg = static_cast<uint8_t>(value);
    h.handle = handle;
    h.Write(msg);
    QueueMessage(msg, sizeof msg);
}

// The send mutex keeps a header and its payload together on the stream, since SendLoop and Reply
// send from different threads. Returns false on a short send; the second part is skipped when its
// length is zero.
bool ZRFshare::SendDirect(const void* a, int lengthA, const void* b, int lengthB) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    if (Send(a, lengthA) != lengthA) return false;
    return lengthB == 0 || Send(b, lengthB) == lengthB;
}

void ZRFshare::SendLoop() {
    m_running = true;
    while (m_running) {
        // Waiting with a time-out lets the loop notice `m_running` going false; a closed semaphore
        // ends it.
        const int r = m_semaphore.Wait(CurrentTiming().sendWaitMs);
        if (r < 0) break;
        if (r == 0) continue;
        uint8_t entry[kEntrySize];
        {
            std::lock_guard<std::mutex> lock(m_ringMutex);
            std::memcpy(entry, m_ring[m_readCount % kRingEntries], kEntrySize);
            ++m_readCount;  // also after a failed send
        }
        // A stored length of zero falls back to the entry's zero-terminated length.
        int length = entry[kEntrySize - 1];
        if (length == 0) length = static_cast<int>(strnlen(reinterpret_cast<char*>(entry), kEntrySize - 1));
        SendDirect(entry, length, nullptr, 0);
    }
    m_running = false;
}

// ---------------------------------------------------------------- client

void ZRFshare::ClientThread() {
    // With time-out 0 the client connects again after every lost link until the link is stopping;
    // any other time-out runs a single attempt.
    do {
        RunClient();
    } while (m_connectTimeout == 0 && !m_stopping);
}

// Connects, starts the receiver, sends the name, every subscription and the synchronised marker,
// then runs the sender on this thread until the link is lost.
void ZRFshare::RunClient() {
    LogLine("client_thread started...");
    m_synchronised = false;
    ResetRing();
    char address[32];
    if (m_local)
        std::snprintf(address, sizeof address, "127.0.0.1");
    else
        std::snprintf(address, sizeof address, "2.1.1.%d", 100 + m_node);
    const std::string name = LinkName();
    // With time-out 0 the connection is retried in one-second attempts so that the link can
    // still be ended while its peer is away.
    for (;;) {
        if (m_stopping) return;
        if (Connect(name.c_str(), address, PortOf(m_node), m_connectTimeout == 0 ? 1 : m_connectTimeout,
                    false))
            break;
        if (m_connectTimeout != 0) return;
    }
    {
        // Publishing the descriptor lets the destructor shut it down; if stopping began meanwhile,
        // it is shut down here so that the receiver ends at once.
        std::lock_guard<std::mutex> lock(m_fdMutex);
        m_liveFd = Handle();
        if (m_stopping) ::shutdown(Handle(), SHUT_RDWR);
    }
    m_running = true;
    m_receiver = std::thread(&ZRFshare::ReceiveLoop, this);

    uint8_t head[ZRFshareMessage::kSize];
    uint8_t payload[kPayloadSize] = {};
    ZRFshareMessage m;
    m.type = ZRF_SHARE_NAME;
    m.Write(head);
    PutText(payload, name.c_str(), kLinkNameSize);
    SendDirect(head, sizeof head, payload, kPayloadSize);
    // Handle i + 1 equals this registration's slot in the exposed table plus one, so the server's
    // replies and pushes that quote it are found through Lookup.
    for (size_t i = 0; i < m_registrations.size(); ++i) {
        const Registration& r = m_registrations[i];
        std::memset(payload, 0, sizeof payload);
        PutText(payload, r.name.c_str(), kLinkNameSize);
        m = ZRFshareMessage();
        m.handle = i + 1;
        if (r.kind == kParameter) {
            m.type = ZRF_SHARE_SUB_PARAMETER;
        } else if (r.kind == kVariable) {
            m.type = ZRF_SHARE_SUB_VARIABLE;
            // Byte 40 holds the variable's type and byte 41 its attribute; byte 42 holds the
            // registration's arg for every kind, which the server reads as the write request for
            // variables.
            payload[40] = static_cast<ZRFshvar*>(r.object)->type;
            payload[41] = static_cast<ZRFshvar*>(r.object)->attribute;
        } else {
            m.type = ZRF_SHARE_SUB_ITEM;
        }
        payload[42] = r.arg;
        m.Write(head);
        SendDirect(head, sizeof head, payload, kPayloadSize);
    }
    m = ZRFshareMessage();
    m.type = ZRF_SHARE_SYNCHRONISED;
    m.Write(head);
    SendDirect(head, sizeof head, nullptr, 0);
    // The server never sends 17 back: once all subscriptions are out, the client's own
    // changes may flow (they would never reach the server otherwise).
    m_synchronised = true;

    // SendLoop returns when the receiver closes the semaphore on loss; the receiver is then joined
    // before a reconnect.
    SendLoop();
    if (m_receiver.joinable()) m_receiver.join();
}

// ---------------------------------------------------------------- receiver

bool ZRFshare::ReadFull(uint8_t* out, int length, bool started) {
    // With `started` false the deadline is armed only when the first byte arrives, so an idle link
    // may wait for a header without limit; once any bytes are in, the rest must come within
    // frameDeadlineMs. A receive of 0 is taken as no data yet.
    const int deadlineMs = CurrentTiming().frameDeadlineMs;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(deadlineMs);
    int got = 0;
    while (got < length) {
        const int n = Receive(out + got, length - got, false);
        if (n < 0) return false;
        if (n == 0) {
            if (m_stopping) return false;
            if ((started || got > 0) && Clock::now() > deadline) {
                LogLine("message incomplete after %d ms, link dropped", deadlineMs);
                return false;
            }
            continue;
        }
        if (!started && got == 0) deadline = Clock::now() + std::chrono::milliseconds(deadlineMs);
        got += n;
    }
    return true;
}

// The same kind, object and index always get the same handle. Handles are slot + 1, so 0 means the
// table is full at kMaxExposed.
uint64_t ZRFshare::Expose(uint8_t kind, void* object, int index) {
    for (size_t i = 0; i < m_exposed.size(); ++i)
        if (m_exposed[i].kind == kind && m_exposed[i].object == object && m_exposed[i].index == index)
            return i + 1;
    if (static_cast<int>(m_exposed.size()) >= kMaxExposed) return 0;
    m_exposed.push_back({kind, object, index});
    return m_exposed.size();
}

// Rejects handle 0, handles past the table, and a handle that names an object of another kind.
const ZRFshare::Exposed* ZRFshare::Lookup(uint64_t handle, uint8_t kind) const {
    if (handle == 0 || handle > m_exposed.size()) return nullptr;
    const Exposed& e = m_exposed[handle - 1];
    return e.kind == kind ? &e : nullptr;
}

// When a payload is given it is always the full kPayloadSize bytes.
void ZRFshare::Reply(uint8_t type, uint64_t handle, uint64_t value, const uint8_t* payload) {
    uint8_t head[ZRFshareMessage::kSize];
    ZRFshareMessage m;
    m.type = type;
    m.handle = handle;
    m.value = value;
    m.Write(head);
    SendDirect(head, sizeof head, payload, payload ? kPayloadSize : 0);
}

void ZRFshare::ReceiveLoop() {
    const int on = 1;
    ::setsockopt(Handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SetReceiveTimeout(kPollMs);
    // Every list this link joined is recorded here, so all of its entries can be removed when the
    // link is lost.
    std::vector<ZRFshareSubscribers*> joined;  // lists this link was added to
    std::vector<uint8_t> payload(kPayloadSize);
    for (;;) {
        uint8_t head[ZRFshareMessage::kSize];
        if (!ReadFull(head, sizeof head, false)) break;
        const ZRFshareMessage m = ZRFshareMessage::Read(head);
        // One spare byte past kTextSize keeps the text zero-terminated.
        char text[kTextSize + 1] = {};
        if (HasPayload(m.type)) {
            if (!ReadFull(payload.data(), kPayloadSize, true)) break;
        } else if (m.type == ZRF_SHARE_TEXT) {
            // A text of another length than the field's is read and dropped with its message.
            uint8_t chunk[256];
            int left = m.length, kept = 0;
            while (left > 0) {
                const int n = left < static_cast<int>(sizeof chunk) ? left : static_cast<int>(sizeof chunk);
                if (!ReadFull(chunk, n, true)) goto failed;
                // At most kTextSize bytes are kept, but the whole declared length is still read,
                // so the stream stays aligned on the next header.
                const int keep = std::min(n, kTextSize - kept);
                if (keep > 0) std::memcpy(text + kept, chunk, static_cast<size_t>(keep));
                kept += keep;
                left -= n;
            }
            if (m.length != kTextSize) {
                LogLine("text of %u bytes refused", m.length);
                continue;
            }
        }
        Dispatch(m, payload.data(), text, &joined);
    }
// Reached on a broken stream as well as on a normal loop exit; pushes to this link stop because it
// is no longer synchronised.
failed:
    m_synchronised = false;
    {
        std::unique_lock<std::mutex> lock(m_waitMutex);
        m_waitCv.wait_for(lock, std::chrono::milliseconds(CurrentTiming().lossWaitMs),
                          [&] { return m_stopping.load(); });
    }
    {
        std::lock_guard<std::mutex> lock(ZRFshareSubscribers::Mutex());
        // Removal happens under the subscriber mutex, so no notifier can queue to this link while
        // it is being removed.
        for (ZRFshareSubscribers* s : joined) s->Remove(this);
    }
    // Only a client tears down its socket here; on the server side Serve ends the sender after
    // this returns.
    if (!m_serverSide) {
        m_running = false;
        m_semaphore.Close();
        {
            // Shut down first: a send blocked on a stalled peer returns and frees the socket.
            std::lock_guard<std::mutex> lock(m_fdMutex);
            ::shutdown(Handle(), SHUT_RDWR);
            m_liveFd = -1;
        }
        {
            std::lock_guard<std::mutex> lock(m_sendMutex);
            Disconnect();
        }
        // A loss caused by the destructor is not reported.
        if (!m_stopping) PostError(ZRF_SHARE_ERR_LOST, m_node, LinkName().c_str());
    }
}

bool ZRFshare::Dispatch(const ZRFshareMessage& m, const uint8_t* payload, const char* text,
                        std::vector<ZRFshareSubscribers*>* joined) {
    // Returns false only when a message names a handle that Lookup rejects; that case is logged
    // below.
    switch (m.type) {
        case ZRF_SHARE_NAME: {
            std::lock_guard<std::mutex> lock(m_nameMutex);
            // On the server this names the connection after the client.
            std::snprintf(m_linkName, sizeof m_linkName, "%s", Field(payload, kLinkNameSize).c_str());
            return true;
        }
        // Subscription requests are answered only on the server; a client ignores them.
        case ZRF_SHARE_SUB_VARIABLE:
            if (m_serverSide) AnswerVariable(m, payload, joined);
            return true;
        case ZRF_SHARE_SUB_PARAMETER:
            if (m_serverSide) AnswerParameter(m, payload, joined);
            return true;
        case ZRF_SHARE_SUB_ITEM:
            if (m_serverSide) AnswerItem(m, payload, joined);
            return true;
        // On a client the reply's value is the server's handle for the object, and local changes
        // are pushed back under it. A read-only subscription is answered with ZRF_SHARE_OK
        // instead, which the default case ignores, so nothing is pushed back for it.
        case ZRF_SHARE_VARIABLE_REPLY:
        case ZRF_SHARE_PARAMETER_REPLY:
        case ZRF_SHARE_ITEM_REPLY: {
            if (m_serverSide) return true;
            const uint8_t kind = m.type == ZRF_SHARE_VARIABLE_REPLY    ? kVariable
                                 : m.type == ZRF_SHARE_PARAMETER_REPLY ? kParameter
                                                                       : kItem;
            const Exposed* e = Lookup(m.handle, kind);
            if (e == nullptr) break;
            ZRFshareSubscribers* list = kind == kVariable    ? &static_cast<ZRFshvar*>(e->object)->subscribers
                                        : kind == kParameter ? ListOf(static_cast<ZRFparm*>(e->object))
                                                             : ItemSubscribers(e->index);
            if (list == nullptr) break;
            std::lock_guard<std::mutex> lock(ZRFshareSubscribers::Mutex());
            if (list->Add(this, m.value))
                joined->push_back(list);
            else
                LogLine("link error! (%s)", "subscriber table full");
            return true;
        }
        case ZRF_SHARE_DESCRIPTION: {
            if (m_serverSide) return true;
            const Exposed* e = Lookup(m.handle, kParameter);
            if (e == nullptr) break;
            // A refused description is logged but still counts as handled.
            if (!ZRFshareDescription::Apply(payload, static_cast<ZRFparm*>(e->object)))
                LogLine("link error! (%s)", "description refused");
            return true;
        }
        case ZRF_SHARE_ERROR:
            LogLine("link error! (%s)", Field(payload, kLinkNameSize).c_str());
            return true;
        case ZRF_SHARE_VALUE: {
            // The handle is one this side exposed; the 8 value bytes are restored little endian
            // before SetValue.
            const Exposed* e = Lookup(m.handle, kVariable);
            if (e == nullptr) break;
            uint8_t value[8];
            PutLE(value, m.value, 8);
            static_cast<ZRFshvar*>(e->object)->SetValue(value);
            return true;
        }
        case ZRF_SHARE_TEXT: {
            const Exposed* e = Lookup(m.handle, kParameter);
            if (e == nullptr) break;
            ZRFparm* p = static_cast<ZRFparm*>(e->object);
            // After the text is applied, the application is told which parameter changed through
            // command -1.
            p->SetText(text, false, false);
            PostCommand(-1, p->Id());
            return true;
        }
        case ZRF_SHARE_EVENT: {
            const Exposed* e = Lookup(m.handle, kItem);
            if (e == nullptr) break;
            // The item's slot index becomes the command id and the event's arg its value.
            PostCommand(e->index, m.arg);
            return true;
        }
        case ZRF_SHARE_SYNCHRONISED:
            // On the server this marks the end of the client's subscriptions, after which the
            // server's pushes flow to it.
            m_synchronised = true;
            return true;
        default:
            return true;  // other types are ignored
    }
    LogLine("message %u with unknown handle %llu refused", m.type, static_cast<unsigned long long>(m.handle));
    return false;
}

// Checked in order: name not found, type byte mismatch, then a write request (byte 42) against a
// read-only variable. Only writable variables are exposed, and their handle goes back in the
// reply's value.
void ZRFshare::AnswerVariable(const ZRFshareMessage& m, const uint8_t* payload,
                              std::vector<ZRFshareSubscribers*>* joined) {
    const std::string name = Field(payload, kLinkNameSize);
    ZRFshvar* v = FindVariable(name.c_str());
    int code = 0;
    if (v == nullptr)
        code = ZRF_SHARE_ERR_NOT_FOUND;
    else if (payload[40] != v->type)
        code = ZRF_SHARE_ERR_TYPE;
    else if (payload[42] && !v->writable)
        code = ZRF_SHARE_ERR_ACCESS;
    uint64_t exposed = 0;
    if (code == 0 && v->writable && (exposed = Expose(kVariable, v, 0)) == 0) code = ZRF_SHARE_ERR_FULL;
    if (code == 0) {
        std::lock_guard<std::mutex> lock(ZRFshareSubscribers::Mutex());
        if (v->subscribers.Add(this, m.handle))
            joined->push_back(&v->subscribers);
        else
            code = ZRF_SHARE_ERR_FULL;
    }
    if (code != 0) {
        // The error code travels in the value field, and the request's payload is echoed back.
        Reply(ZRF_SHARE_ERROR, m.handle, static_cast<uint32_t>(code), payload);
        return;
    }
    Reply(v->writable ? ZRF_SHARE_VARIABLE_REPLY : ZRF_SHARE_OK, m.handle, exposed, nullptr);
    // Forcing the push sends the current value to every subscriber of the variable, including the
    // new one, which is not yet synchronised.
    v->subscribers.NotifyValue(v, true);
}

// Replies with the description first, then the reply or OK, then the current text, so the mirror
// is set up before any text arrives.
void ZRFshare::AnswerParameter(const ZRFshareMessage& m, const uint8_t* payload,
                               std::vector<ZRFshareSubscribers*>* joined) {
    const std::string name = Field(payload, kLinkNameSize);
    ZRFparm* p = FindParameter(name.c_str());
    if (p == nullptr) {
        Reply(ZRF_SHARE_ERROR, m.handle, ZRF_SHARE_ERR_NOT_FOUND, payload);
        return;
    }
    uint64_t exposed = 0;
    if (p->sharedWritable && (exposed = Expose(kParameter, p, 0)) == 0) {
        Reply(ZRF_SHARE_ERROR, m.handle, ZRF_SHARE_ERR_FULL, payload);
        return;
    }
    ZRFshareSubscribers* list = ListOf(p);
    {
        std::lock_guard<std::mutex> lock(ZRFshareSubscribers::Mutex());
        if (!list->Add(this, m.handle)) {
            Reply(ZRF_SHARE_ERROR, m.handle, ZRF_SHARE_ERR_FULL, payload);
            return;
        }
        joined->push_back(list);
    }
    std::vector<uint8_t> description(kPayloadSize);
    ZRFshareDescription::Build(p, description.data());
    Reply(ZRF_SHARE_DESCRIPTION, m.handle, 0, description.data());
    Reply(p->sharedWritable ? ZRF_SHARE_PARAMETER_REPLY : ZRF_SHARE_OK, m.handle, exposed, nullptr);
    list->NotifyText(p, true);
}

// Items are always exposed, whatever the request's arg, and always answered with
// ZRF_SHARE_ITEM_REPLY; an unknown name fails as not found, a full exposed or subscriber table as
// full.
void ZRFshare::AnswerItem(const ZRFshareMessage& m, const uint8_t* payload,
                          std::vector<ZRFshareSubscribers*>* joined) {
    const std::string name = Field(payload, kLinkNameSize);
    const int index = FindItem(name.c_str());
    ZRFshareSubscribers* list = ItemSubscribers(index);
    if (list == nullptr) {
        Reply(ZRF_SHARE_ERROR, m.handle, ZRF_SHARE_ERR_NOT_FOUND, payload);
        return;
    }
    const uint64_t exposed = Expose(kItem, nullptr, index);
    bool added = false;
    if (exposed != 0) {
        std::lock_guard<std::mutex> lock(ZRFshareSubscribers::Mutex());
        added = list->Add(this, m.handle);
        if (added) joined->push_back(list);
    }
    if (!added) {
        Reply(ZRF_SHARE_ERROR, m.handle, ZRF_SHARE_ERR_FULL, payload);
        return;
    }
    Reply(ZRF_SHARE_ITEM_REPLY, m.handle, exposed, nullptr);
}

void ZRFshare::Serve(ZRFsocket* connection) {
    // The connection object is treated as a ZRFshare; the sender runs on its own thread while this
    // thread receives until the connection ends.
    ZRFshare* link = static_cast<ZRFshare*>(connection);
    link->m_synchronised = false;
    link->ResetRing();
    link->m_running = true;
    std::thread sender(&ZRFshare::SendLoop, link);
    link->ReceiveLoop();
    link->m_running = false;
    // Closing the semaphore makes the sender's Wait return -1, so the join cannot hang.
    link->m_semaphore.Close();
    sender.join();
}

void ZRFshare::ServeStream(int fd) {
    InstallHooks();
    // Serves a stream that is already open, using a link on the stack that lives only until the
    // stream ends.
    ZRFshare link;
    link.m_serverSide = true;
    link.Attach(fd);
    link.Serve(&link);
}
