/*
 * Serves one remote client at a time over a listening socket and mirrors the panel to it. The
 * constructor sizes a JPEG compressor and two buffers to the panel and installs a window hook, so
 * every present of a window calls Update. Clone makes a connection copy that shares the Shared
 * block. Serve runs on that copy: it checks the peer against the allowed list, sends a hello
 * header and one whole frame, then publishes the copy as g_active under Mutex(). While a
 * connection is active, Update compresses each changed region and sends it as a 12-byte header
 * plus JPEG bytes, and Serve turns 8-byte client events into left-button presses and releases on
 * the top window.
 */
#include "frameworklib/ui/zrf_rpanel.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "frameworklib/log/zrf_log.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/ui/zrf_panel.h"
#include "platform/gui/message.h"

// The listening object and every connection copy hold this block through shared_ptr, so the
// compressor is destroyed only with the last holder. frameBuffer holds one whole screen of 4-byte
// pixels, and jpegBuffer is the fixed output area for tjCompress2.
struct ZRFrpanel::Shared {
    tjhandle compressor = nullptr;
    std::vector<uint8_t> frameBuffer;
    std::vector<uint8_t> jpegBuffer;
    ~Shared() {
        if (compressor) tjDestroy(compressor);
    }
};

namespace {

// The connection that Update sends frames to, or null while none is active.
ZRFrpanel* g_active = nullptr;  // guarded by ZRFrpanel::Mutex()

// Function-local statics exist whenever SetAllowedPeers is called, whatever order other static
// objects are initialised in.
std::mutex& PeersMutex() {
    static std::mutex m;
    return m;
}
std::string& PeersSetting() {
    static std::string s;
    return s;
}

// Writes the low size bytes of v, least significant first; v=0x012345 with size 3 gives 45 23 01.
// Bits above 8*size are dropped.
void PutLE(uint8_t* out, uint32_t v, int size) {
    for (int i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::mutex& ZRFrpanel::Mutex() {
    // Allocated and never deleted, so the mutex is never destroyed while hooks or destructors may
    // still lock it.
    static std::mutex* m = new std::mutex();
    return *m;
}

bool ZRFrpanel::Active() {
    std::lock_guard<std::mutex> lock(Mutex());
    return g_active != nullptr;
}

void ZRFrpanel::SetAllowedPeers(const char* list) {
    std::lock_guard<std::mutex> lock(PeersMutex());
    PeersSetting() = list ? list : "";
}

ZRFrpanel::ZRFrpanel(int n) : m_shared(std::make_shared<Shared>()) {
    {
        std::lock_guard<std::mutex> lock(Mutex());
        // No older connection keeps receiving frames while this server is built.
        g_active = nullptr;
    }
    m_width = thePanel ? thePanel->width : 0;
    m_height = thePanel ? thePanel->height : 0;
    // Four bytes per pixel, so 800x480 gives 1,536,000 bytes.
    const size_t bytes = static_cast<size_t>(m_width) * static_cast<size_t>(m_height) * 4;
    m_shared->frameBuffer.resize(bytes);
    // At least what the compressor may need for the whole screen, so it never reallocates.
    const unsigned long bound = m_width > 0 && m_height > 0 ? tjBufSize(m_width, m_height, TJSAMP_444) : 0;
    // SendFrame compresses with TJFLAG_NOREALLOC, so this buffer must already be big enough: the
    // larger of the raw size and the library's bound for the whole screen.
    m_shared->jpegBuffer.resize(std::max<size_t>(bytes, bound));
    m_shared->compressor = tjInitCompress();

    // The setting and the program's own list together.
    {
        std::lock_guard<std::mutex> lock(PeersMutex());
        m_allowed = PeersSetting();
    }
    // The parameter text is appended after a blank, so PeerAllowed parses both lists as one.
    if (ZRFparm* p = ZRFparm::Find("ZRF.RemotePanelPeers"); ZRFparm::IsValid(p))
        m_allowed += " " + p->Text(false);
    // Any character other than a blank or comma means at least one peer is named.
    bool others = false;
    for (char c : m_allowed)
        if (c != ' ' && c != ',') others = true;
    // With peers named, the server listens on every address and PeerAllowed filters connections.
    // Without peers, only loopback can connect.
    SetListenAddress(others ? INADDR_ANY : INADDR_LOOPBACK);
    // The port wraps modulo 65536; n=3 gives 9203.
    m_listening = Listen("Rpanel", (kBasePort + n) % 65536, false, false, true);
    // The hook does nothing unless a connection is active, because Update checks g_active under
    // the mutex.
    ZRFwnd::RemoteFrameHook = [](ZRFwnd* window, int x, int y, int w, int h) {
        Update(x, y, w, h, window->screenBitmap.get());
    };
}

// m_listening and m_writeFailed are not copied, so a connection starts with both false.
ZRFrpanel::ZRFrpanel(const ZRFrpanel& other)
    : ZRFsocket(other),
      m_shared(other.m_shared),
      m_channel(other.m_channel),
      m_width(other.m_width),
      m_height(other.m_height),
      m_allowed(other.m_allowed) {}

// Clears g_active only when it points at this object, so destroying another object leaves an
// active connection in place.
ZRFrpanel::~ZRFrpanel() {
    {
        std::lock_guard<std::mutex> lock(Mutex());
        if (g_active == this) g_active = nullptr;
    }
    StopServing();
}

ZRFrpanel* ZRFrpanel::Clone() const {
    return new ZRFrpanel(*this);
}

bool ZRFpanel::CreateRemotePanel(int n) {
    remotePanel = new ZRFrpanel(n);  // lives for the rest of the process
    return remotePanel->Listening();
}

bool ZRFrpanel::PeerAllowed(const char* address) const {
    // An address starting "127." is loopback and is always accepted, whatever the list says.
    if (std::strncmp(address, "127.", 4) == 0) return true;
    const std::string a = address;
    size_t i = 0;
    while (i < m_allowed.size()) {
        while (i < m_allowed.size() && (m_allowed[i] == ' ' || m_allowed[i] == ',')) ++i;
        size_t j = i;
        while (j < m_allowed.size() && m_allowed[j] != ' ' && m_allowed[j] != ',') ++j;
        if (j > i && m_allowed.compare(i, j - i, a) == 0) return true;
        i = j;
    }
    return false;
}

void ZRFrpanel::Deactivate(const char* why) {
    // Setting m_writeFailed keeps Serve from making this connection active if its first frame
    // already failed.
    if (g_active == this) g_active = nullptr;
    m_writeFailed = true;
    // Only shut down here: the connection thread is reading on the socket and closes it.
    ::shutdown(Handle(), SHUT_RDWR);
    ZRFlog::Instance()->Print(m_channel, "%s", why);
}

void ZRFrpanel::SendFrame(int x, int y, int w, int h, const platform::gfx::Bitmap* screen) {
    if (screen == nullptr || !m_shared->compressor) return;
    // Clips the region to the screen: x=-10, w=50 becomes x=0, w=40, and w and h are then cut at
    // the right and bottom edges. A negative y is rejected, not clipped.
    if (x < 0) {
        w += x;
        x = 0;
    }
    w = std::min(w, m_width - x);
    if (w < 1 || y < 0) return;
    h = std::min(h, m_height - y);
    if (h < 1) return;
    // The screen must be the size the server was made for.
    if (screen->width() != m_width || screen->height() != m_height) return;

    // The whole screen is copied, so the region is read from a copy that does not change during
    // compression, with the full-screen row pitch.
    std::memcpy(m_shared->frameBuffer.data(), screen->bits(), m_shared->frameBuffer.size());
    unsigned char* out = m_shared->jpegBuffer.data();
    unsigned long size = m_shared->jpegBuffer.size();
    // Byte offset of the region's first pixel; x=10, y=2 on an 800-wide screen gives (2*800+10)*4
    // = 6440.
    const uint8_t* start = m_shared->frameBuffer.data() + (static_cast<size_t>(y) * m_width + x) * 4;
    // Compresses a w-by-h rectangle of BGRX pixels whose rows are m_width*4 bytes apart. size
    // receives the JPEG length, and on failure nothing is sent.
    if (tjCompress2(m_shared->compressor, start, w, m_width * 4, h, TJPF_BGRX, &out, &size, TJSAMP_444,
                    kQuality, TJFLAG_FASTDCT | TJFLAG_NOREALLOC) != 0)
        return;
    // The header holds the type byte, a 24-bit JPEG length, then x, y, w and h as 16-bit
    // little-endian values.
    uint8_t head[kHeaderSize];
    head[0] = kFrame;
    PutLE(head + 1, static_cast<uint32_t>(size), 3);
    PutLE(head + 4, static_cast<uint16_t>(x), 2);
    PutLE(head + 6, static_cast<uint16_t>(y), 2);
    PutLE(head + 8, static_cast<uint16_t>(w), 2);
    PutLE(head + 10, static_cast<uint16_t>(h), 2);
    // A short write of either part ends the connection, because the client would lose its place in
    // the stream.
    if (Send(head, kHeaderSize) != kHeaderSize) return Deactivate("write failed, panel deactivated");
    if (Send(out, static_cast<int>(size)) != static_cast<int>(size))
        return Deactivate("write failed, panel deactivated");
}

void ZRFrpanel::Update(int x, int y, int w, int h, const platform::gfx::Bitmap* screen) {
    std::lock_guard<std::mutex> lock(Mutex());
    if (g_active) g_active->SendFrame(x, y, w, h, screen);
}

void ZRFrpanel::Serve(ZRFsocket* connection) {
    ZRFrpanel* c = static_cast<ZRFrpanel*>(connection);
    // Each connection gets its own log channel, used for every message about it.
    c->m_channel = ZRFlog::Instance()->RegisterChannel("Rpanel");
    std::string address = c->PeerAddress();
    if (address.empty()) address = "?";
    // A refused peer gets nothing, not even the hello.
    if (!c->PeerAllowed(address.c_str())) {
        ZRFlog::Instance()->Print(c->m_channel, "connection from %s refused", address.c_str());
        return;
    }
    // With a 50 ms send timeout, a stalled client makes Send come back short, which deactivates
    // the panel.
    c->SetSendTimeout(kSendTimeoutMs);
    ZRFlog::Instance()->Print(c->m_channel, "connected (%s)", address.c_str());
    // A small kernel send buffer keeps little frame data queued for a slow client.
    const int sendBuffer = kSendBuffer;
    ::setsockopt(c->Handle(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);

    // The hello is the kHello type byte, zeros elsewhere, and the panel width and height at the
    // offsets a frame uses for w and h.
    uint8_t hello[kHeaderSize] = {kHello};
    PutLE(hello + 8, static_cast<uint16_t>(m_width), 2);
    PutLE(hello + 10, static_cast<uint16_t>(m_height), 2);
    if (c->Send(hello, kHeaderSize) != kHeaderSize) {
        ZRFlog::Instance()->Print(c->m_channel, "connection closed");
        return;
    }
    // The top window is held while its pixels are read (a box may end meanwhile).
    if (ZRFpanel* panel = thePanel) {
        ZRFwnd* top = panel->HoldTopWindow();
        if (top && top->screenBitmap) {
            std::lock_guard<std::recursive_mutex> draw(top->drawMutex);
            c->SendFrame(0, 0, m_width, m_height, top->screenBitmap.get());
        }
        panel->ReleaseWindow(top);
    }
    {
        // The connection is published only if the hello and first frame went out whole.
        std::lock_guard<std::mutex> lock(Mutex());
        if (!c->m_writeFailed) g_active = c;
    }

    // Receive returns zero every poll interval without data, and the loop below treats zero as no
    // data yet.
    c->SetReceiveTimeout(kPollMs);
    try {
        for (;;) {
            uint8_t event[kEventSize];
            int got = 0;
            // The deadline is set when the first byte of an event arrives. An idle client may wait
            // indefinitely, but a started event must finish within kEventDeadlineMs. A negative
            // Receive result ends the connection.
            auto deadline = std::chrono::steady_clock::now();
            while (got < kEventSize) {
                const int n = c->Receive(event + got, kEventSize - got, false);
                if (n < 0) break;
                if (n == 0) {
                    if (got > 0 && std::chrono::steady_clock::now() > deadline) break;
                    continue;
                }
                if (got == 0)
                    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventDeadlineMs);
                got += n;
            }
            if (got < kEventSize) {
                ZRFlog::Instance()->Print(c->m_channel, "EVENT read failed");
                break;
            }
            // Bytes 0-1 are the message id and bytes 4-7 are signed 16-bit x and y; bytes 2-3 are
            // not read.
            const uint32_t message = event[0] | (event[1] << 8);
            const int x = static_cast<int16_t>(event[4] | (event[5] << 8));
            const int y = static_cast<int16_t>(event[6] | (event[7] << 8));
            // Only presses and releases on the screen mean something; other events are ignored.
            if (message != platform::gui::msg::kLButtonDown && message != platform::gui::msg::kLButtonUp)
                continue;
            // Points outside the screen are dropped.
            if (x < 0 || y < 0 || x >= m_width || y >= m_height) continue;
            if (ZRFpanel* panel = thePanel) {
                ZRFwnd* top = panel->HoldTopWindow();
                // The client is a hand of its own beside the remote pages: its release ends only
                // its own press, its press is refused while another hand is down (said in the log).
                if (top) top->PostMouse(message, x, y, nullptr, kHand);
                panel->ReleaseWindow(top);
            }
        }
    } catch (...) {
        ZRFlog::Instance()->Print(c->m_channel, "thread failure!");
    }
    {
        // Only this connection's own entry is cleared, in case another one already became active.
        std::lock_guard<std::mutex> lock(Mutex());
        if (g_active == c) g_active = nullptr;
    }
    ZRFlog::Instance()->Print(c->m_channel, "connection closed");
}
