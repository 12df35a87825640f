// libFuzzer target for the job data port's frame receiver. The first input byte picks the
// start: odd, the rest follows a correct answer to the challenge; even, the rest is the whole
// stream from the first byte, the answer included. The receiver runs on this thread over a link
// that hands it the input from memory and ends where the input ends, against a job store in a
// scratch folder set up once; pass-through goes to a controller link that sends its challenge
// and takes whatever is relayed. No socket, thread or wait per input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/paths.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/job_store_env.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/jobstore/store_paths.h"
#include "printserver/print_mode.h"
#include "printserver/rip/data_receiver.h"
#include "tests/fuzz/fuzz_support.h"
#include "tools/simpeers/sim_rip.h"

namespace {

class FuzzContext : public rip::RipContext {
  public:
    QueueDbase receiving{nullptr, true, true};
    QueueDbase source{nullptr, true, true};

    QueueDbase& ReceivingQueue() override { return receiving; }
    QueueDbase& SourceQueue() override { return source; }
    void PostCommand(int, int) override {}
    void PostImageCommand(int, int, const std::string&) override {}
    bool SourceViewBusy() override { return false; }
    void EndUiLoop(int) override {}
    std::string ControllerAddress() override { return "127.0.0.1"; }
    int PortBase() override { return 9100; }
    std::string RipFacingAddress() override { return {}; }
    std::optional<std::vector<uint8_t>> StatusRequest(uint8_t) override { return std::nullopt; }
    std::string HandshakeKey() override { return std::string(sim::kDefaultHandshakeKey); }
    std::string PassThroughKey() override { return std::string(sim::kDefaultPassThroughKey); }
    rip::Timeouts GetTimeouts() override {
        rip::Timeouts t;
        t.headerMs = 2000;
        t.lineMs = 2000;
        return t;
    }
    void Log(rip::LogChannel, const char*) override {}
};

// A link that reads from memory: the bytes at hand, then the end of the stream. Sends are taken
// and dropped, except that the challenge (the server's first 32 bytes) is kept when the answer
// to it is to go first.
class MemoryLink : public rip::DataLink {
  public:
    MemoryLink(const uint8_t* data, size_t size, bool answer) : data_(data), size_(size), answer_(answer) {}

    int Receive(void* buffer, int length) override {
        if (answer_ && !answered_) {
            answered_ = true;
            if (challenge_.size() == DataReceiver::kChallengeSize) {
                const auto answer = sim::challenge_answer(challenge_.data(), sim::kDefaultHandshakeKey);
                sim::put_frame(prefix_, 'A', {answer.begin(), answer.end()});
            }
        }
        auto* out = static_cast<uint8_t*>(buffer);
        const size_t want = static_cast<size_t>(length);
        size_t got = 0;
        if (prefixAt_ < prefix_.size()) {
            got = std::min(want, prefix_.size() - prefixAt_);
            std::memcpy(out, prefix_.data() + prefixAt_, got);
            prefixAt_ += got;
        }
        const size_t rest = std::min(want - got, size_ - at_);
        if (rest > 0) std::memcpy(out + got, data_ + at_, rest);
        at_ += rest;
        got += rest;
        // Like a socket whose peer closed: a read the stream cannot fill is the end.
        return got == want ? length : -1;
    }
    int Send(const void* data, int length) override {
        if (answer_ && challenge_.empty() && length == DataReceiver::kChallengeSize) {
            const auto* bytes = static_cast<const uint8_t*>(data);
            challenge_.assign(bytes, bytes + length);
        }
        return length;
    }
    void SetReceiveTimeout(int) override {}
    void SetReceiveDeadline(int) override {}
    void SetAbortiveClose(bool) override {}
    void Reset() override {}
    bool ShutDown() override { return false; }
    // The controller sends its challenge and takes whatever is relayed.
    std::unique_ptr<rip::DataLink> ConnectController(const std::string&, int, int, int) override {
        static const uint8_t challenge[DataReceiver::kChallengeSize] = {7, 1, 2, 3};
        return std::make_unique<MemoryLink>(challenge, sizeof challenge, false);
    }
    bool StoreOnCoderThread() const override { return false; }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    bool answer_;
    bool answered_ = false;
    std::vector<uint8_t> challenge_;
    std::vector<uint8_t> prefix_;
    size_t prefixAt_ = 0;
};

struct World {
    World() {
        dir = fuzz::ScratchFolder();
        platform::set_drive_root('D', (dir / "d").string());
        if (!CreateStoreFolders()) std::abort();
        PrintMode a;
        a.letter = 'A';
        a.dotsPerPixel = 2;
        a.xResolution = a.yResolution = 600;
        PrintMode b = a;
        b.letter = 'B';
        b.dotsPerPixel = 4;
        SetCurrentPrintModes({a, b});
        JobStoreEnv::SetDumpSource(false);
        JobStoreEnv::SetMemoryCheck(false);
    }

    // Drops what earlier inputs left, so the store does not grow.
    void Tidy() {
        ctx.receiving.Clear(false);
        if (ctx.source.Count() > 50) {
            std::vector<std::string> names;
            {
                std::lock_guard<QueueDbase> lock(ctx.source);
                for (int i = 0; i < ctx.source.Count(); ++i) names.emplace_back(ctx.source.Entry(i)->Name());
            }
            ctx.source.Clear(false);
            for (const auto& n : names) DeleteImageFiles(n.c_str());
        }
    }

    std::filesystem::path dir;
    FuzzContext ctx;
};

World& GetWorld() {
    static World* world = new World();
    return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    unsigned start = 0;
    if (!fuzz::TakeSelector(data, size, 2, &start)) return 0;
    World& world = GetWorld();
    {
        MemoryLink link(data, size, start == 1);
        DataReceiver connection;
        connection.SetContext(&world.ctx);
        connection.ServeLink(link);
    }
    world.Tidy();
    return 0;
}
