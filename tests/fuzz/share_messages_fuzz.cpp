// libFuzzer target: the serving side of a shared-variable link reading a byte stream. The
// input is written into one end of a stream pair; the link serves the other end until the
// stream ends. Published objects give the handle checks something to find.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frameworklib/net/zrf_share.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

class Value : public ZRFshvar {
  public:
    void GetValue(uint8_t out[8]) override { std::memcpy(out, &v, 8); }
    void SetValue(const uint8_t in[8]) override { std::memcpy(&v, in, 8); }
    void PublishAs(const char* n, bool flag) override {
        name = n;
        Publish(flag);
    }
    uint64_t v = 0;
};

void PublishOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    static double speed = 1;
    static ZRFparm parm("Fuzz.Speed", 0, 1, 10, &speed, 900, "%.2lf");
    static Value value;
    value.type = 3;
    ZRFshare::PublishParameter("Speed", &parm, true);
    ZRFshare::PublishVariable("Value", &value, true);
    ZRFshare::PublishItem("Item", 5);
    ZRFshare::SetTiming({0, 10, 100});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PublishOnce();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    // The peer's side: write the input, then drain the replies until the link closes.
    fuzz::Helper& peer = fuzz::Helper::Get();
    peer.Start([&] {
        fuzz::SendAll(fds[0], data, size);
        ::shutdown(fds[0], SHUT_WR);
        fuzz::Drain(fds[0]);
    });
    ZRFshare::ServeStream(fds[1]);
    ::shutdown(fds[0], SHUT_RDWR);
    peer.Wait();
    ::close(fds[0]);
    return 0;
}
