/*
 * A shared test fixture. Each test runs in a fresh temporary folder with its own application
 * object, framework hooks and driver alarms. A post hook copies every post into a shared vector,
 * and the sleep hook makes the scheduler's pauses instant. The recording device logs every SDO
 * write and read and answers reads from its dictionary. The test driver sends object reads to its
 * device and only records object writes. TearDown undoes the hooks before the application goes.
 */
#include "machine_fixture.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "frameworklib/app/zrf_error.h"
#include "frameworklib/ui/zrf_messages.h"
#include "platform/os/clock.h"

namespace mctest {

namespace {

// The mutex guards both the posts pointer and the recorded vector, since posts may come from the
// loop thread.
std::mutex postMutex;
std::vector<Post>* posts = nullptr;

bool RecordPost(uint32_t message, int64_t w, int64_t l, std::shared_ptr<void> payload) {
    std::lock_guard lock(postMutex);
    // Between tests the pointer is null, so posts are dropped yet still reported as delivered.
    if (posts == nullptr) return true;
    Post p{message, w, l, {}};
    // Only error posts with a payload carry a code text, read from the ZRFerror's codeText.
    if (message == WM_ZRF_ERROR && payload) p.code = static_cast<ZRFerror*>(payload.get())->codeText;
    posts->push_back(p);
    return true;
}

std::vector<Post> recorded;

}  // namespace

bool RecordingDevice::SendSDO(int index, int sub, int size, const void* data) {
    auto* b = static_cast<const uint8_t*>(data);
    writes.push_back({index, sub, size, std::vector<uint8_t>(b, b + size)});
    // Each write is logged before the failure check, so failed writes appear in writes but leave
    // the dictionary unchanged.
    if (failWrites) return false;
    dictionary[{index, sub}] = std::vector<uint8_t>(b, b + size);
    return true;
}

int RecordingDevice::ReadSDO(int index, int sub, int size, void* buffer, bool report) {
    reads.emplace_back(index, sub);
    auto it = dictionary.find({index, sub});
    // A missing object reads as 0 bytes; a stored one yields at most size bytes, fewer if it is
    // shorter.
    if (it == dictionary.end()) return 0;
    const int n = std::min<int>(size, static_cast<int>(it->second.size()));
    std::memcpy(buffer, it->second.data(), n);
    return n;
}

TestDriver::TestDriver(const char* driverName, ACC_DEV* dev) {
    std::snprintf(name, sizeof(name), "%s", driverName);
    device = dev;
    if (dev != nullptr) dev->owner = this;
    // Each axis gets its own done event, which the axis and wait tests set, reset and test.
    for (ZRFdrvAxis& a : axes) a.done = new ZRFevent(true);
}

bool TestDriver::GetVariable(const char* variable, char* text, int index) {
    // Only the ErrorMessage variable is answered, and only while errorText is set; the text is cut
    // to 99 characters plus the terminator.
    if (std::strcmp(variable, "ErrorMessage") != 0 || errorText.empty()) return false;
    std::snprintf(text, 100, "%s", errorText.c_str());
    return true;
}

bool TestDriver::WriteObject(int index, int subindex, int size, const void* data) {
    auto* b = static_cast<const uint8_t*>(data);
    objectWrites.push_back({index, subindex, size, std::vector<uint8_t>(b, b + size)});
    return true;
}

int TestDriver::ReadObject(int index, int subindex, int size, void* buffer) {
    return device != nullptr ? device->ReadSDO(index, subindex, size, buffer, true) : 0;
}

void MachineTest::ResetManager() {
    Acc.RemoveDevices();
    // A latched error would outlive RemoveDevices, so a short connect with a dummy device clears
    // it before the next test.
    if (Acc.ErrorCode() != 0) {
        // Connecting clears every latched error, the fatal ones included.
        Acc.CreateDevice("reset", "virtual:can0:1", nullptr);
        Acc.Connect(nullptr);
        Acc.RemoveDevices();
    }
    Acc.reconnectPauseMs = 0;
}

void MachineTest::SetUp() {
    static std::atomic<int> counter{0};
    old_ = std::filesystem::current_path().string();
    // The process id and counter give each test in each process its own folder; a leftover one is
    // removed first.
    dir_ = (std::filesystem::temp_directory_path() /
            ("vn_machine_" + std::to_string(::getpid()) + "_" + std::to_string(counter++)))
               .string();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    app_ = std::make_unique<TestApp>();
    ZRFauto::InstallFrameworkHooks();
    ZRFauto::RegisterDriverAlarms();
    {
        std::lock_guard lock(postMutex);
        recorded.clear();
        posts = &recorded;
    }
    // The hook is set only after posts points at recorded, so no post is lost.
    ZRFapp::SetPostHook(RecordPost);
    platform::set_sleep_hook([](uint32_t) {});  // the scheduler's pauses take no time here
    ResetManager();
}

void MachineTest::TearDown() {
    ResetManager();
    // Hooks are removed before the application object is destroyed, and posts is cleared so late
    // posts are dropped.
    platform::set_sleep_hook({});
    ZRFapp::SetPostHook(nullptr);
    {
        std::lock_guard lock(postMutex);
        posts = nullptr;
    }
    app_.reset();
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
}

// A copy is returned so callers can scan it while the loop thread keeps posting.
std::vector<Post> MachineTest::Posts() {
    std::lock_guard lock(postMutex);
    return recorded;
}

std::vector<std::string> MachineTest::ErrorCodes() {
    std::vector<std::string> codes;
    for (const Post& p : Posts())
        if (p.message == WM_ZRF_ERROR) codes.push_back(p.code);
    return codes;
}

}  // namespace mctest
