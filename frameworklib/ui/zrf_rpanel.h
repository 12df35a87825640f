// ZRFrpanel: the remote panel. A client program sees the touch panel as JPEG pictures of the
// regions that change and operates it with button presses and releases.
//
// States: listening -> a connection is served (hello and the whole screen are sent) -> active
// (frames follow every present of the top window; presses are posted to it) -> the client
// leaves, sends garbage or a write fails -> inactive -> the next client is accepted. One
// connection is served at a time, on the accept thread.
//
// Threads and locks: frames are sent by whichever thread presents (the user-interface thread or
// a window's command thread) under the remote-panel mutex; the connection thread takes the same
// mutex to become active or inactive. The hello and the first whole frame are sent before the
// connection becomes active, under the top window's drawing mutex only. The compressor and the
// buffers belong to the listening object and are shared with its one connection.
//
// Access: the server listens on the loopback address unless the setting "ZRF.RemotePanelPeers"
// (or SetAllowedPeers) names other addresses; then it listens on every address and serves only
// loopback and those peers. Every connection is logged with the peer's address. A press acts as
// a local press on the panel, with the access level of whoever is logged in there. The client is
// one remote hand (kHand) beside the remote display pages: one hand at a time (zrf_wnd.h).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "frameworklib/net/zrf_socket.h"
#include "platform/gfx/bitmap.h"

class ZRFrpanel : public ZRFsocket {
  public:
    static constexpr int kBasePort = 9200;
    static constexpr int kHeaderSize = 12;
    static constexpr int kEventSize = 8;
    static constexpr uint8_t kHello = 0x01;
    static constexpr uint8_t kFrame = 0x32;
    static constexpr int kQuality = 90;
    static constexpr int kSendTimeoutMs = 50;
    static constexpr int kSendBuffer = 512;
    static constexpr int kPollMs = 500;            // receive poll between events
    static constexpr int kEventDeadlineMs = 5000;  // a started event must arrive whole within this
    // The id of the client's hand on the panel (one client at a time).
    static constexpr const char* kHand = "remote panel";

    // Makes the server for panel number n (port 9200 + n) and listens.
    explicit ZRFrpanel(int n);
    // A connection copy sharing the listening object's compressor and buffers.
    ZRFrpanel(const ZRFrpanel& other);
    ~ZRFrpanel() override;

    ZRFrpanel* Clone() const override;
    void Serve(ZRFsocket* connection) override;

    bool Listening() const { return m_listening; }
    // Sends one region of a screen bitmap; the caller holds the remote-panel mutex.
    void SendFrame(int x, int y, int w, int h, const platform::gfx::Bitmap* screen);
    // Under the mutex: SendFrame on the active connection, if any.
    static void Update(int x, int y, int w, int h, const platform::gfx::Bitmap* screen);
    static std::mutex& Mutex();
    static bool Active();

    // Peers allowed besides loopback: IPv4 addresses separated by blanks or commas. Read when
    // a server is made.
    static void SetAllowedPeers(const char* list);

    struct Shared;  // compressor and buffers

  private:
    bool PeerAllowed(const char* address) const;
    void Deactivate(const char* why);

    std::shared_ptr<Shared> m_shared;
    int32_t m_channel = 0;
    int32_t m_width = 0, m_height = 0;
    bool m_listening = false;
    bool m_writeFailed = false;
    std::string m_allowed;
};
