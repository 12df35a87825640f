/*
 * Implements the platform base. The constructor brings up the text layer and then runs the
 * caller's init callback; the destructor runs the exit callback and then shuts the text layer
 * down. The thread hooks forward to the optional callbacks. Free helpers fill a version record,
 * map priority levels, write debug lines to stderr under a lock, turn backslashes in paths into
 * slashes, and name shell-execute error codes.
 */
#include "corelib/system/iplatform.h"

#include <fmt/format.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem/path.hpp>
#include <iostream>
#include <mutex>
#include <thread>

#include "corelib/exception.h"
#include "corelib/text/text.h"
#include "platform/os/system_info.h"

namespace zr::system {
namespace {
// Where the platform's exceptions say they come from (the names and lines readers know).
constexpr const char* kSourceName = "corelib/system/iplatform";
}  // namespace

IPlatform::IPlatform(platform_events_t* events) {
    if (!zr::text::init())
        throw Exception("text initialization failed", kSourceName, 37, __PRETTY_FUNCTION__);
    // The callbacks are copied, so the caller's record need not outlive the platform; a null
    // record leaves every callback unset.
    events_ = platform_events_t{};
    if (events) events_ = *events;
    // The callback receives the caller's own pointer, which may be null.
    if (events_.init_callback && !events_.init_callback(this, events)) {
        // The exit callback belongs to a platform that came to be; this one did not.
        zr::text::exit();
        throw Exception("internal error (init_callback failed)", kSourceName, 44, __PRETTY_FUNCTION__);
    }
}

IPlatform::~IPlatform() {
    // Teardown runs in reverse order of construction, so the exit callback still sees the text
    // layer up.
    if (events_.exit_callback) events_.exit_callback(this);
    zr::text::exit();
}

void IPlatform::threadStarted() {
    if (events_.thread_start_callback) events_.thread_start_callback(this);
}

void IPlatform::threadEnded() {
    if (events_.thread_end_callback) events_.thread_end_callback(this);
}

void IPlatform::yield() {
    std::this_thread::yield();
}

std::wstring IPlatform::executablePath(const std::wstring& name) {
    return join_path(executableFolder(), name);
}

int32_t IPlatform::numberOfProcessors() {
    return processorCount();
}

OsVersion& get_os_version(OsVersion& version) {
    // Every field is reset first, so no value from the caller's record survives.
    version = OsVersion{};
    version.size = 276;
    const platform::OsVersion v = platform::os_version();
    version.majorVersion = v.major;
    version.minorVersion = v.minor;
    version.buildNumber = v.build;
    version.platformId = v.platform_id;
    const std::wstring sp = zr::text::ansi_to_wide(v.service_pack);
    // At most 127 characters are copied, so the last of the 128 slots stays zero and the text
    // stays terminated.
    for (size_t i = 0; i < sp.size() && i < 127; ++i) version.servicePack[i] = sp[i];
    return version;
}

bool is_windows_10(const OsVersion& v) {
    return v.majorVersion == 10 && v.minorVersion == 0;
}
bool is_windows_7(const OsVersion& v) {
    return v.majorVersion == 6 && v.minorVersion == 1;
}

bool is_windows_10() {
    // Each call fills a new record; nothing is cached here.
    OsVersion v;
    return is_windows_10(get_os_version(v));
}

bool is_windows_7() {
    OsVersion v;
    return is_windows_7(get_os_version(v));
}

int32_t to_windows_priority(int32_t level) {
    switch (level) {
        case 0:
            return -15;
        case 1:
            return -2;
        case 3:
            return 2;
        case 4:
            return 15;
        default:
            // Level 2 and any unlisted level map to 0.
            return 0;
    }
}

void debug_output(const std::string& text, const char* file, uint64_t line) {
    std::string out;
    // The prefix appears only with both a file and a nonzero line, giving for example a.cpp(12):
    // text. The whole line is built before the lock is taken.
    if (file && line != 0) out = fmt::format("{}({}): ", file, line);
    out += text;
    out += "\n";
    // One lock shared by all callers keeps lines from different threads from interleaving.
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    std::cerr << out << std::flush;
}

std::wstring join_path(const std::wstring& folder, const std::wstring& name) {
    std::wstring f = folder, n = name;
    // Both parts are normalised before joining, so a folder dir\sub and a name f.txt give
    // dir/sub/f.txt.
    replace_all(f, L"\\", L"/", 0);
    replace_all(n, L"\\", L"/", 0);
    std::wstring joined = (boost::filesystem::path(f) / boost::filesystem::path(n)).wstring();
    return joined;
}

std::wstring folder_path(const std::wstring& path, bool trailing) {
    // Returning early on empty input also keeps back() from being called on an empty string.
    if (path.empty()) return path;
    std::wstring out = path;
    replace_all(out, L"\\", L"/", 0);
    if (trailing && out.back() != L'/') out += L'/';
    return out;
}

void replace_all(std::wstring& text, const wchar_t* what, const wchar_t* with, int32_t mode) {
    // A null or empty pattern changes nothing, and a null replacement deletes each occurrence. Any
    // mode other than 1 compares exactly.
    if (!what || !*what) return;
    const std::wstring w = with ? with : L"";
    if (mode == 1)
        boost::algorithm::ireplace_all(text, std::wstring(what), w);
    else
        boost::algorithm::replace_all(text, std::wstring(what), w);
}

// Each text is a string literal, so the returned pointer stays valid for the life of the program;
// unlisted codes get the generic text.
const char* shell_execute_error_text(int64_t code) {
    switch (code) {
        case 0:
            return "the operating system is out of memory or resources";
        case 2:
            return "the specified file was not found";
        case 3:
            return "the specified path was not found";
        case 5:
            return "the operating system denied access to the specified file";
        case 8:
            return "there was not enough memory to complete the operation";
        case 11:
            return "the .exe file is invalid (non-Win32 .exe or error in .exe image)";
        case 26:
            return "a sharing violation occurred";
        case 27:
            return "the file name association is incomplete or invalid";
        case 28:
            return "the DDE transaction could not be completed because the request timed out";
        case 29:
            return "the DDE transaction failed";
        case 30:
            return "the DDE transaction could not be completed because other DDE transactions were being "
                   "processed";
        case 31:
            return "there is no application associated with the given file name extension. This error will "
                   "also be returned if you attempt to print a file that is not printable";
        case 32:
            return "the specified DLL was not found";
        default:
            return "unknown ShellExecute error";
    }
}

}  // namespace zr::system
