/*
 * Implements IPlatform on Linux by forwarding to the platform/os layer, POSIX and the C library,
 * converting wide strings to and from UTF-8 through corelib/text. A failing call returns null,
 * false or an empty value and stores a message in a thread-local string for lastErrorText. That
 * message must be read on the same thread before the next failure overwrites it. The only state
 * kept between calls is the CPU sampling baseline in the pimpl. It is taken at construction and
 * moved forward under its mutex by processCpuUsage.
 */
#include "corelib/system/platform_linux.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/posix_time/conversion.hpp>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "corelib/text/text.h"
#include "platform/os/clock.h"
#include "platform/os/paths.h"
#include "platform/os/process.h"
#include "platform/os/system_info.h"
#include "platform/os/thread.h"

namespace zr {

template <>
class pimpl<system::PlatformLinux> : public Object {
  public:
    // Takes the first CPU sample here, so the first processCpuUsage call measures from
    // construction. A count of zero or less is raised to 1 because processCpuUsage divides by it.
    pimpl() {
        processors = platform::processor_count();
        if (processors <= 0) processors = 1;
        lastSample = platform::sample_time_100ns();
        platform::process_cpu_times(lastKernel, lastUser);
    }

    int32_t processors = 1;
    uint64_t lastKernel = 0;
    uint64_t lastUser = 0;
    uint64_t lastSample = 0;
    // Empty until a call finds that time has passed since the previous sample; returned unchanged
    // when two calls read the same sample time.
    std::optional<int32_t> cpuUsage;
    std::mutex lock;
};

namespace system {
namespace {

// The reason of the calling thread's last failed call (GetLastError's counterpart).
thread_local std::string t_lastError;

void set_last_error(std::string text) {
    t_lastError = std::move(text);
}

// The GNU strerror_r returns the message pointer, which may point into buf or at a static string,
// so it is copied into t_lastError while buf still exists.
void set_last_errno(int err) {
    char buf[256];
    const char* msg = strerror_r(err, buf, sizeof buf);
    t_lastError = msg;
}

std::string narrow(const std::wstring& w) {
    return zr::text::wide_to_ansi(w);
}
std::wstring wide(const std::string& s) {
    return zr::text::ansi_to_wide(s);
}

// Windows modes may carry "t" (text) and sharing flags; the C library wants neither.
std::string c_mode(const std::string& mode) {
    // Keeps only the characters fopen understands, in their order; e.g. "rt" becomes "r" and
    // "r+tb" becomes "r+b".
    std::string out;
    for (char c : mode)
        if (c == 'r' || c == 'w' || c == 'a' || c == '+' || c == 'b' || c == 'x') out += c;
    return out;
}

boost::posix_time::ptime to_ptime(int64_t seconds) {
    return boost::posix_time::from_time_t(static_cast<std::time_t>(seconds));
}

}  // namespace

PlatformLinux::PlatformLinux(platform_events_t* events)
    : IPlatform(events), impl_(new pimpl<PlatformLinux>()) {}

PlatformLinux::~PlatformLinux() = default;

// Reads the calling thread's copy: an error set on another thread is not seen, and a thread with
// no failure gets an empty string.
std::string PlatformLinux::lastErrorText() {
    return t_lastError;
}

std::wstring PlatformLinux::executableFolder() {
    return folder_path(wide(platform::executable_folder()), false);
}

std::wstring PlatformLinux::appDataFolder() {
    return folder_path(wide(platform::app_data_folder()), false);
}

std::wstring PlatformLinux::tempFolder() {
    return folder_path(wide(platform::temp_folder()), false);
}

// An empty folder means the system temp folder. mkstemps keeps the 4-character suffix ".tmp",
// replaces the six X's before it and creates the file exclusively; "/tmp" gives a name like
// "/tmp/Ab3xQ9.tmp". The descriptor is closed at once, so the empty file stays on disk for the
// caller.
std::wstring PlatformLinux::tempFileName(const std::wstring& folder) {
    std::string dir = folder.empty() ? platform::temp_folder() : platform::native_path(narrow(folder));
    if (dir.empty()) {
        set_last_error("no temporary folder");
        return {};
    }
    if (dir.back() != '/') dir += '/';
    std::string name = dir + "XXXXXX.tmp";
    const int fd = ::mkstemps(name.data(), 4);
    if (fd < 0) {
        set_last_errno(errno);
        return {};
    }
    ::close(fd);
    return folder_path(wide(name), false);
}

bool PlatformLinux::isUserAdmin() {
    return platform::user_is_admin();
}

int32_t PlatformLinux::processorCount() {
    return impl_->processors;
}

std::optional<uint64_t> PlatformLinux::processMemory() {
    return platform::process_memory_bytes();
}

// Gives the share of the elapsed interval the process kept all processors busy. E.g. with 4
// processors, elapsed 10,000,000 and kernel+user up by 20,000,000, busy is 5,000,000, which is 50
// percent.
std::optional<int32_t> PlatformLinux::processCpuUsage() {
    uint64_t kernel = 0, user = 0;
    if (!platform::process_cpu_times(kernel, user)) return std::nullopt;
    const uint64_t now = platform::sample_time_100ns();
    std::lock_guard<std::mutex> guard(impl_->lock);
    const double elapsed = static_cast<double>(now - impl_->lastSample);
    if (elapsed == 0.0) return impl_->cpuUsage;
    impl_->lastSample = now;
    const uint64_t busy =
        ((kernel + user) - (impl_->lastKernel + impl_->lastUser)) / static_cast<uint64_t>(impl_->processors);
    // busy is capped at elapsed, so the result never exceeds 100, and the cast truncates 49.9 to
    // 49.
    const double percent = std::min(static_cast<double>(busy), elapsed) * 100.0 / elapsed;
    impl_->cpuUsage = static_cast<int32_t>(percent);
    // The baseline moves only when a value is computed; an early return leaves the next interval
    // measured from the older sample.
    impl_->lastKernel = kernel;
    impl_->lastUser = user;
    return impl_->cpuUsage;
}

ModuleHandle PlatformLinux::loadLibrary(const std::string& path) {
    if (path.empty()) {
        set_last_error("empty library path");
        return nullptr;
    }
    // Always by full path: a bare name would let the loader search folders we do not control.
    std::string full = platform::native_path(path);
    // A relative path is joined to the working directory at the time of the call; if that
    // directory does not fit the 4096-byte buffer, getcwd fails and nothing is loaded.
    if (full.front() != '/') {
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd)) {
            set_last_errno(errno);
            return nullptr;
        }
        full = std::string(cwd) + "/" + full;
    }
    // RTLD_NOW resolves every undefined symbol during the load, so a missing one fails here
    // instead of at first use. RTLD_LOCAL keeps this library's symbols from satisfying libraries
    // loaded later.
    void* module = ::dlopen(full.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* err = ::dlerror();
        set_last_error(err ? err : "cannot load library");
    }
    return module;
}

int PlatformLinux::freeLibrary(ModuleHandle module) {
    if (!module) return 0;
    return ::dlclose(module) == 0 ? 1 : 0;
}

// Clears any earlier message so a stale one is not reported as this lookup's failure.
void* PlatformLinux::procAddress(ModuleHandle module, const std::string& name) {
    if (!module) return nullptr;
    ::dlerror();
    void* p = ::dlsym(module, name.c_str());
    if (!p) {
        const char* err = ::dlerror();
        set_last_error(err ? err : "symbol not found");
    }
    return p;
}

void PlatformLinux::errorBox(const std::string& text) {
    std::cerr << "Error: " << text << std::endl;
}

void PlatformLinux::infoBox(const std::string& text) {
    std::cerr << text << std::endl;
}

uint32_t PlatformLinux::currentThreadId() {
    return platform::current_thread_id();
}

bool PlatformLinux::setThreadPriority(uint32_t threadId, int32_t level) {
    // Raising a priority needs privilege here: a refused change leaves the thread as it was and
    // is reported as a failure.
    return platform::set_thread_priority(threadId, level) == platform::PriorityResult::applied;
}

bool PlatformLinux::sameThread(uint32_t a, uint32_t b) {
    return a == b;
}

uint32_t PlatformLinux::currentProcessId() {
    return platform::current_process_id();
}

bool PlatformLinux::isProcessAlive(uint32_t processId) {
    return platform::process_alive(processId);
}

double PlatformLinux::milliseconds() {
    return static_cast<double>(platform::tick_us()) / 1000.0;
}

void PlatformLinux::sleep(uint32_t ms) {
    platform::sleep_ms(ms);
}

bool PlatformLinux::mimeTypeOf(const std::string& extension, std::string& out) {
    return platform::mime_type_of(extension, out);
}

bool PlatformLinux::extensionOf(const std::string& mimeType, std::string& out) {
    return platform::extension_of(mimeType, out);
}

// show is not used and the working folder is inherited; wait goes to spawn unchanged.
bool PlatformLinux::shellExecuteEx(const std::string& file, const std::string& parameters, bool, bool wait) {
    const auto r =
        platform::spawn(file, platform::split_command_line(parameters), {.folder = "", .wait = wait});
    if (r.error) {
        set_last_errno(r.error);
        return false;
    }
    return true;
}

// E.g. ENOENT gives 2 and both EACCES and EPERM give 5; any errno not listed gives -1.
int64_t PlatformLinux::shell_error_code(int error) {
    switch (error) {
        case ENOENT:
            return 2;
        case ENOTDIR:
            return 3;
        case EACCES:
        case EPERM:
            return 5;
        case ENOMEM:
            return 8;
        case ENOEXEC:
            return 11;
        case ETXTBSY:
            return 26;
        default:
            return -1;
    }
}

// The verb is lower-cased first, so "Open" and "RUNAS" pass. Any other non-empty verb throws the
// text for code 31 before anything starts. "runas" starts the program the same way as "open".
// owner and show are ignored, and the call never waits.
void PlatformLinux::shellExecute(WindowHandle, const std::string& operation, const std::string& file,
                                 const std::string& parameters, const std::string& folder, int8_t) {
    // Only running a program is offered; documents and verbs would need file associations.
    std::string op = operation;
    std::transform(op.begin(), op.end(), op.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!op.empty() && op != "open" && op != "runas") throw std::runtime_error(shell_execute_error_text(31));
    const auto r =
        platform::spawn(file, platform::split_command_line(parameters), {.folder = folder, .wait = false});
    if (r.error) {
        set_last_errno(r.error);
        throw std::runtime_error(shell_execute_error_text(shell_error_code(r.error)));
    }
}

FILE* PlatformLinux::openFile(const std::wstring& path, const std::wstring& mode) {
    const std::string p = platform::native_path(narrow(path));
    FILE* f = std::fopen(p.c_str(), c_mode(narrow(mode)).c_str());
    if (!f) set_last_errno(errno);
    return f;
}

// Goes to wide strings and back, so the path reaches fopen after a UTF-8 decode and re-encode. Any
// byte that is not valid UTF-8 is replaced along the way.
FILE* PlatformLinux::openFile(const std::string& path, const std::string& mode) {
    return openFile(wide(path), wide(mode));
}

bool PlatformLinux::closeFile(FILE* stream) {
    return stream && std::fclose(stream) == 0;
}

// Element size 1 makes the result a byte count. A short count means end of file or an error, which
// endOfFile tells apart; a null stream or buffer gives 0.
size_t PlatformLinux::readFile(FILE* stream, uint8_t* data, uint32_t size) {
    if (!stream || !data) return 0;
    return std::fread(data, 1, size, stream);
}

size_t PlatformLinux::writeFile(FILE* stream, const uint8_t* data, uint32_t size) {
    if (!stream || !data) return 0;
    return std::fwrite(data, 1, size, stream);
}

// fseeko takes an off_t, so offsets beyond 2 GB work. origin is passed through unchanged and must
// be SEEK_SET, SEEK_CUR or SEEK_END.
bool PlatformLinux::seekFile(FILE* stream, int64_t offset, int32_t origin) {
    return stream && ::fseeko(stream, static_cast<off_t>(offset), origin) == 0;
}

int64_t PlatformLinux::tellFile(FILE* stream) {
    return stream ? static_cast<int64_t>(::ftello(stream)) : -1;
}

bool PlatformLinux::flushFile(FILE* stream) {
    return stream && std::fflush(stream) == 0;
}

bool PlatformLinux::endOfFile(FILE* stream) {
    return stream && std::feof(stream) != 0;
}

// statx with an empty path and AT_EMPTY_PATH queries the open descriptor itself, so it works even
// after the file was renamed. Null output pointers are skipped, and all times are whole seconds.
bool PlatformLinux::statFile(FILE* stream, boost::posix_time::ptime* created,
                             boost::posix_time::ptime* modified, boost::posix_time::ptime* accessed) {
    if (!stream) return false;
    const int fd = ::fileno(stream);
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_MTIME | STATX_ATIME | STATX_CTIME, &sx) != 0) {
        set_last_errno(errno);
        return false;
    }
    // Linux keeps a birth time on most file systems; where it does not, the change time is the
    // nearest there is.
    const int64_t birth = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
    if (created) *created = to_ptime(birth);
    if (modified) *modified = to_ptime(sx.stx_mtime.tv_sec);
    if (accessed) *accessed = to_ptime(sx.stx_atime.tv_sec);
    return true;
}

}  // namespace system
}  // namespace zr
