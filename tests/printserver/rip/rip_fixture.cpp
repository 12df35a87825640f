/*
 * Provides the recording test context and the fixture that builds a temporary job store, starts a
 * simulated controller and opens the RIP-facing servers on loopback ports. Each context callback
 * the servers make takes mu_, appends to a list, and the tests read copies back through the
 * accessors. The status link has its own lock, linkMu_, so recording is not held up while a status
 * exchange runs. SetUp goes in order: temp folder and drive root, store folders and print modes,
 * then controller and status link, then server contexts and listeners, and last the simulated RIP
 * aimed at their ports.
 */
#include "rip_fixture.h"

#include <unistd.h>

#include <cstring>

#include "platform/os/paths.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/job_store_env.h"
#include "printserver/jobstore/store_paths.h"
#include "printserver/print_mode.h"

namespace {

// Builds a 600 by 600 print mode; snprintf cuts the name to fit m.name and always terminates it.
// For example, Mode('B', "Fine", 4, 0) gives mode B with 4 dots per pixel.
PrintMode Mode(char letter, const char* name, uint8_t dpd, uint8_t mode0) {
    PrintMode m;
    m.letter = letter;
    std::snprintf(m.name, sizeof m.name, "%s", name);
    m.xResolution = 600;
    m.yResolution = 600;
    m.dotsPerPixel = dpd;
    m.modeByte0 = mode0;
    return m;
}

}  // namespace

void TestContext::PostCommand(int command, int value) {
    std::lock_guard<std::mutex> lock(mu_);
    posts_.push_back({command, value, {}});
}

void TestContext::PostImageCommand(int command, int index, const std::string& storedName) {
    std::lock_guard<std::mutex> lock(mu_);
    posts_.push_back({command, index, storedName});
}

bool TestContext::SourceViewBusy() {
    std::lock_guard<std::mutex> lock(mu_);
    // The poll is counted under mu_ and cv_ is notified, so WaitBusyPolls wakes on every poll; the
    // answer is whatever the test last stored in busy.
    ++busyPolls_;
    cv_.notify_all();
    return busy.load();
}

void TestContext::EndUiLoop(int code) {
    std::lock_guard<std::mutex> lock(mu_);
    uiEnds_.push_back(code);
}

std::string TestContext::RipFacingAddress() {
    std::lock_guard<std::mutex> lock(mu_);
    return ripAddress_;
}

void TestContext::SetRipAddress(const std::string& address) {
    std::lock_guard<std::mutex> lock(mu_);
    ripAddress_ = address;
}

bool TestContext::ConnectStatus(int port) {
    std::lock_guard<std::mutex> lock(linkMu_);
    link_ = std::make_unique<ZRFsocket>();
    // Replaces any earlier link. StatusRequest returns nullopt while link_ is null or when an
    // exchange fails.
    return link_->Connect("status", "127.0.0.1", port, 2, false);
}

std::optional<std::vector<uint8_t>> TestContext::StatusRequest(uint8_t code) {
    std::lock_guard<std::mutex> lock(linkMu_);
    if (!link_) return std::nullopt;
    std::vector<uint8_t> reply;
    if (!rip::ExchangeStatus(*link_, code, reply)) return std::nullopt;
    return reply;
}

void TestContext::SetSystemClock(const rip::SystemTimeRecord& utc) {
    std::lock_guard<std::mutex> lock(mu_);
    clocks_.push_back(utc);
}

bool TestContext::CommitFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    commits_.push_back(path);
    // The path is recorded even when the commit is refused, so tests can count attempts: ten
    // refused and one accepted give eleven entries.
    return !commitFails.load();
}

void TestContext::Log(rip::LogChannel, const char* text) {
    std::lock_guard<std::mutex> lock(mu_);
    logs_.emplace_back(text);
}

void TestContext::JobEnded(const ImageJob& job) {
    std::lock_guard<std::mutex> lock(mu_);
    ended_.push_back({job.state, job.Message(), job.storedName});
}

std::vector<Posted> TestContext::Posts() {
    std::lock_guard<std::mutex> lock(mu_);
    return posts_;
}

std::vector<std::string> TestContext::Logs() {
    std::lock_guard<std::mutex> lock(mu_);
    return logs_;
}

// Matches against a copy from Logs(), so mu_ is not held during the search.
bool TestContext::HasLog(const std::string& line) {
    for (const auto& l : Logs())
        if (l == line) return true;
    return false;
}

// rfind with position 0 matches only at the start of a line.
bool TestContext::HasLogPrefix(const std::string& prefix) {
    for (const auto& l : Logs())
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

std::vector<EndedJob> TestContext::Ended() {
    std::lock_guard<std::mutex> lock(mu_);
    return ended_;
}

std::vector<int> TestContext::UiEnds() {
    std::lock_guard<std::mutex> lock(mu_);
    return uiEnds_;
}

std::vector<std::string> TestContext::Commits() {
    std::lock_guard<std::mutex> lock(mu_);
    return commits_;
}

std::vector<rip::SystemTimeRecord> TestContext::Clocks() {
    std::lock_guard<std::mutex> lock(mu_);
    return clocks_;
}

bool TestContext::WaitBusyPolls(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    // Gives up after 20 seconds; false means fewer than n polls were seen.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return busyPolls_ >= n; });
}

// Only posts, logs and ended jobs are emptied; UI ends, commits, clocks and the poll count are
// kept.
void TestContext::Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    posts_.clear();
    logs_.clear();
    ended_.clear();
}

void RipTest::SetUp() {
    char tmpl[] = "/tmp/rip_test_XXXXXX";
    // mkdtemp fills the XXXXXX in tmpl in place, so dir_ is a fresh folder for each test.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Maps drive D into the temp folder so the store's files land there; TearDown maps it back to
    // an empty root.
    platform::set_drive_root('D', (dir_ / "d").string());
    ASSERT_TRUE(CreateStoreFolders());
    SetCurrentPrintModes({Mode('A', "Standard", 2, 0), Mode('B', "Fine", 4, 0)});
    JobStoreEnv::SetDumpSource(false);
    JobStoreEnv::SetMemoryCheck(false);
    ctx_.source = std::make_unique<QueueDbase>("Source.db", true, true);
    ctx_.updatePath = (dir_ / "Updates" / "fw_update.pkg").string();
    ctx_.timeouts.headerMs = 10000;
    ctx_.timeouts.lineMs = 10000;
    // A timeouts_ set by a derived fixture's constructor replaces the 10 second header and line
    // defaults.
    if (timeouts_) ctx_.timeouts = *timeouts_;

    sim::SimController::Options opt;
    opt.modes = {};
    controller_ = std::make_unique<sim::SimController>(opt);
    ASSERT_TRUE(controller_->start());
    ctx_.portBase = controller_->port_base();
    // The controller's status port is its port base plus one.
    ASSERT_TRUE(ctx_.ConnectStatus(controller_->port_base() + 1));

    data_.SetContext(&ctx_);
    status_.SetContext(&ctx_);
    control_.SetContext(&ctx_);
    responder_.SetContext(&ctx_);
    // As the program has them: four connections per client address on each port.
    for (ZRFsocket* server : std::initializer_list<ZRFsocket*>{&data_, &status_, &control_})
        server->SetAddressLimit(4);
    // Port 0 lets each server take a free port; LocalPort later passes those ports to SimRip.
    ASSERT_TRUE(data_.Listen("rip-data", 0, true, false, false));
    ASSERT_TRUE(status_.Listen("rip-status", 0, true, false, false));
    ASSERT_TRUE(control_.Listen("rip-control", 0, true, false, false));
    ASSERT_TRUE(responder_.OpenUdp("rip-discovery", 0, false));
    rip_ = std::make_unique<sim::SimRip>("127.0.0.1", data_.LocalPort(), status_.LocalPort(),
                                         control_.LocalPort(), responder_.LocalPort());
}

void RipTest::TearDown() {
    data_.Disconnect();
    status_.Disconnect();
    control_.Disconnect();
    responder_.Disconnect();
    // controller_ can still be null if SetUp stopped before creating it.
    if (controller_) controller_->stop();
    ctx_.source.reset();
    ctx_.receiving.Clear(false);
    platform::set_drive_root('D', "");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

sim::JobSpec RipTest::JobOrder(const std::string& name, int32_t width, int32_t height) {
    sim::JobSpec s;
    s.name = name;
    s.width = width;
    s.height = height;
    s.dpd = 2;
    s.levels = {1, 2};
    s.letter = 'A';
    return s;
}

std::vector<uint8_t> RipTest::Frame(char letter, std::vector<uint8_t> payload) {
    std::vector<uint8_t> out;
    sim::put_frame(out, letter, payload);
    return out;
}

std::vector<uint8_t> RipTest::HeaderFrames(int32_t width, int32_t height, char letter, uint8_t dpd) {
    std::vector<uint8_t> s(8);
    sim::put_u32(s.data(), static_cast<uint32_t>(width));
    sim::put_u32(s.data() + 4, static_cast<uint32_t>(height));
    // Frames go in the order J, S, R, P, G; S holds width then height as u32 values, P holds the
    // mode letter in its third byte, and G starts with dpd.
    return Cat({Frame('J', {'t', 'e', 's', 't'}), Frame('S', s), Frame('R', {0x58, 2, 0x58, 2}),
                Frame('P', {0, 0, static_cast<uint8_t>(letter), 0}), Frame('G', {dpd, 1, 2})});
}

std::vector<uint8_t> RipTest::LineFrame(uint8_t channel, const std::vector<uint8_t>& data) {
    const size_t n = data.size();
    // After the channel and a zero byte comes the data length in three little-endian bytes. For
    // example, 300 bytes give 44, 1, 0, so only lengths below 2^24 fit.
    auto out = Frame('D', {channel, 0, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(n >> 16)});
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<uint8_t> RipTest::Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
