/*
 * Sets up a throwaway machine for each write-filter test: a temporary root holding drive folders
 * "c" and "d", exported through the environment, plus a shared list of the library's messages.
 * SetUp resets the simulated filter, the WMI provider and the Windows version, then empties the
 * list. useKind, installFilter and init are then called in that order, and TearDown cleans up the
 * library and puts all of this back.
 */
#include "writefilter_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "platform/os/paths.h"
#include "platform/os/system_info.h"
#include "platform/sim/writefilter_wmi.h"

namespace fs = std::filesystem;

namespace wftest {
namespace {
// Guards the message list for record, last_error and SetUp, which all touch it.
std::mutex g_messages;
}

std::vector<Message>& messages() {
    static std::vector<Message> list;
    return list;
}

void record(const char* text, int32_t level) {
    std::lock_guard<std::mutex> lock(g_messages);
    // A null text is stored as an empty string.
    messages().push_back({text ? text : "", level});
}

std::string last_error() {
    std::lock_guard<std::mutex> lock(g_messages);
    // Walks from the newest message back, so the latest level-1 message is returned.
    for (auto it = messages().rbegin(); it != messages().rend(); ++it)
        if (it->level == 1) return it->text;
    return {};
}

std::string fake_fbwf_folder(const std::string& variant) {
    return std::string(VARNOLT_BINARY_DIR) + "/tools/fake-fbwf/" + variant;
}

void WriteFilterMachine::SetUp() {
    savedCwd_ = fs::current_path();
    // mkdtemp fills in the six X's in place, so tmpl then names the folder it created.
    char tmpl[] = "/tmp/vn_wf_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    driveC_ = root_ / "c";
    driveD_ = root_ / "d";
    fs::create_directories(driveC_);
    fs::create_directories(driveD_);
    // Through the environment, so the fake manager program sees the same drives.
    ::setenv("ZR_DRIVE_C", driveC_.c_str(), 1);
    ::setenv("ZR_DRIVE_D", driveD_.c_str(), 1);
    platform::sim::clear_filter_sim();
    platform::sim::set_filter_system_folder("");
    platform::wmi::reset_provider();
    // Defaults to Windows 10, the unified kind, until useKind changes it.
    platform::set_os_version(platform::OsVersion{10, 0, 19045});
    std::lock_guard<std::mutex> lock(g_messages);
    messages().clear();
}

void WriteFilterMachine::TearDown() {
    zr_writefilterlib_cleanup();
    platform::sim::clear_filter_sim();
    platform::sim::set_filter_system_folder("");
    platform::wmi::reset_provider();
    platform::set_os_version(std::nullopt);
    ::unsetenv("ZR_DRIVE_C");
    ::unsetenv("ZR_DRIVE_D");
    fs::current_path(savedCwd_);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during TearDown.
    fs::remove_all(root_, ec);
}

void WriteFilterMachine::useKind(Kind kind) {
    if (kind == Kind::Unified) {
        platform::set_os_version(platform::OsVersion{10, 0, 19045});
    } else {
        platform::set_os_version(platform::OsVersion{6, 1, 7601});
        // Only the file-based kind gets the fake "system" folder; SetUp left it empty.
        platform::sim::set_filter_system_folder(fake_fbwf_folder("system"));
    }
}

void WriteFilterMachine::installFilter(const platform::sim::FilterSimState& state) {
    platform::sim::configure_filter_sim(root_ / "sim", state);
}

int32_t WriteFilterMachine::init(int32_t flags) {
    const zr_writefilterlib_config_t config{flags, &record};
    return zr_writefilterlib_init(&config);
}

fs::path WriteFilterMachine::makeFile(const std::string& relative, const std::string& content) {
    const fs::path p = driveC_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

std::vector<platform::sim::FilterCommit> WriteFilterMachine::commits() const {
    return platform::sim::filter_commit_log();
}

}  // namespace wftest
