/*
 * Simulates a write filter through files in one folder named by an environment variable: a
 * key=value state file and an append-only commit log. The state holds the current and next filter
 * setting, the volumes covered and scripted failure codes. configure_filter_sim writes the folder
 * and points the variable at it. After that, each operation reads the state under a process mutex,
 * acts, and writes it back when it changed. Enable and disable change only next, which
 * filter_restart copies into current. Commits check the path and volume, find the mapped native
 * file and log it with its size.
 */
#include "platform/sim/writefilter_sim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/os/paths.h"
#include "platform/os/strings.h"

namespace fs = std::filesystem;

namespace platform::sim {
namespace {

constexpr const char* kStateFile = "state";
constexpr const char* kLogFile = "commits.log";
// The state file is a handful of short lines; a larger one is not ours.
constexpr uintmax_t kMaxStateBytes = 64 * 1024;
// Volumes past the 26th are dropped when the state is read.
constexpr size_t kMaxVolumes = 26;
// A commit-log line longer than this is cut off when read back.
constexpr size_t kMaxLogLine = 8192;

// Serialises read-modify-write of the state within this process.
std::mutex g_mutex;

// Accepts decimal or 0x-prefixed hex and rejects trailing text, e.g. "0x1F" gives 31 and "12a"
// fails. "0x" alone is read as decimal and fails.
bool parse_u32(const std::string& text, uint32_t& out) {
    if (text.empty()) return false;
    int base = 10;
    const char* b = text.data();
    const char* e = b + text.size();
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        b += 2;
    }
    auto [end, ec] = std::from_chars(b, e, out, base);
    return ec == std::errc() && end == e;
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) {
        if (!out.empty()) out += ',';
        out += s;
    }
    return out;
}

// Empty items are skipped, so "C:,,D:" gives C: and D:. The final pass past the last comma picks
// up the last item, and empty text gives no volumes.
std::vector<std::string> split_volumes(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size() && out.size() < kMaxVolumes) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) out.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

std::optional<FilterSimState> read_state_locked(const fs::path& folder) {
    std::error_code ec;
    const fs::path file = folder / kStateFile;
    const uintmax_t size = fs::file_size(file, ec);
    // A missing, unreadable or oversized state file makes every operation report not ready.
    if (ec || size > kMaxStateBytes) return std::nullopt;
    std::ifstream in(file);
    if (!in) return std::nullopt;
    FilterSimState s;
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        // Lines without '=', numeric keys whose value does not parse and unknown keys are skipped,
        // leaving those fields as FilterSimState initialises them.
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        uint32_t n = 0;
        if (key == "volumes") {
            s.volumes = split_volumes(value);
        } else if (!parse_u32(value, n)) {
            continue;
        } else if (key == "current") {
            s.current = n != 0;
        } else if (key == "next") {
            s.next = n != 0;
        } else if (key == "fail.query") {
            s.failQuery = n;
        } else if (key == "fail.enable") {
            s.failEnable = n;
        } else if (key == "fail.disable") {
            s.failDisable = n;
        } else if (key == "fail.commit") {
            s.failCommit = n;
        }
    }
    return s;
}

bool write_state_locked(const fs::path& folder, const FilterSimState& s) {
    std::ostringstream out;
    out << "current=" << (s.current ? 1 : 0) << "\nnext=" << (s.next ? 1 : 0)
        << "\nvolumes=" << join(s.volumes) << "\nfail.query=" << s.failQuery
        << "\nfail.enable=" << s.failEnable << "\nfail.disable=" << s.failDisable
        << "\nfail.commit=" << s.failCommit << "\n";
    // Write beside and rename, so a reader in another process never sees half a state.
    const fs::path tmp = folder / (std::string(kStateFile) + ".tmp." + std::to_string(::getpid()));
    {
        // Within a process the mutex orders writers; the process id in the temp name keeps temp
        // files of different processes apart.
        std::ofstream f(tmp, std::ios::trunc);
        if (!f) return false;
        f << out.str();
        f.flush();
        // Checking the stream after flush catches a failed write before the rename can install an
        // incomplete file.
        if (!f) return false;
    }
    std::error_code ec;
    fs::rename(tmp, folder / kStateFile, ec);
    if (ec) fs::remove(tmp, ec);
    return !ec;
}

// One line per event; O_APPEND with a single write keeps lines of concurrent writers whole.
void append_log(const fs::path& folder, const FilterCommit& c) {
    // Fields are tab-separated in the order filter_commit_log reads back: event, via, volume,
    // path, size.
    const std::string line =
        c.event + "\t" + c.via + "\t" + c.volume + "\t" + c.path + "\t" + std::to_string(c.size) + "\n";
    const int fd = ::open((folder / kLogFile).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // Logging is best effort: a failed open or write loses the line, and the caller still reports
    // success.
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
    ::close(fd);
}

// Tab and newline are below 0x20, so rejected text cannot break the log's line and field layout.
bool has_control_chars(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20) return true;
    return false;
}

template <typename F>
uint32_t with_state(F&& f) {
    // Callers get not ready, without f running, when no folder is set or its state cannot be read.
    // f must write the state back itself when it changes it.
    auto folder = filter_sim_folder();
    if (!folder) return kErrorNotReady;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto state = read_state_locked(*folder);
    if (!state) return kErrorNotReady;
    return f(*folder, *state);
}

}  // namespace

// Read from the environment on every call, so configure_filter_sim and clear_filter_sim take
// effect at once.
std::optional<fs::path> filter_sim_folder() {
    const char* v = std::getenv(kFilterSimEnv);
    if (!v || !*v) return std::nullopt;
    return fs::path(v);
}

void configure_filter_sim(const fs::path& folder, const FilterSimState& state) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // The variable gets an absolute path, so a later change of working folder does not move the
    // simulation.
    const fs::path abs = fs::absolute(folder, ec);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        write_state_locked(abs, state);
        // Configuring also empties the commit log.
        std::ofstream(abs / kLogFile, std::ios::trunc);
    }
    ::setenv(kFilterSimEnv, abs.c_str(), 1);
}

void clear_filter_sim() {
    ::unsetenv(kFilterSimEnv);
}

std::optional<FilterSimState> read_filter_state() {
    auto folder = filter_sim_folder();
    if (!folder) return std::nullopt;
    std::lock_guard<std::mutex> lock(g_mutex);
    return read_state_locked(*folder);
}

bool write_filter_state(const FilterSimState& state) {
    auto folder = filter_sim_folder();
    if (!folder) return false;
    std::lock_guard<std::mutex> lock(g_mutex);
    return write_state_locked(*folder, state);
}

uint32_t filter_query(bool& current, bool& next) {
    return with_state([&](const fs::path&, FilterSimState& s) -> uint32_t {
        // A scripted failure code wins before anything else, so the operation fails every time and
        // the state stays untouched.
        if (s.failQuery) return s.failQuery;
        current = s.current;
        next = s.next;
        return 0;
    });
}

uint32_t filter_enable() {
    return with_state([](const fs::path& folder, FilterSimState& s) -> uint32_t {
        if (s.failEnable) return s.failEnable;
        // Only next changes; current stays as it is until filter_restart.
        s.next = true;
        return write_state_locked(folder, s) ? 0 : kErrorNotReady;
    });
}

uint32_t filter_disable() {
    return with_state([](const fs::path& folder, FilterSimState& s) -> uint32_t {
        if (s.failDisable) return s.failDisable;
        s.next = false;
        return write_state_locked(folder, s) ? 0 : kErrorNotReady;
    });
}

uint32_t filter_commit(std::string_view volume, std::string_view path, std::string_view via) {
    return with_state([&](const fs::path& folder, FilterSimState& s) -> uint32_t {
        if (s.failCommit) return s.failCommit;
        // The path must start at the volume root, with a backslash.
        if (path.empty() || path[0] != '\\' || has_control_chars(path) || has_control_chars(via))
            return kErrorInvalidName;
        bool known = false;
        // Volumes match without regard to case, so "c:" matches a listed "C:".
        for (const auto& v : s.volumes) known = known || iequal(v, volume);
        // Only drive volumes map to files here.
        if (!known || volume.size() != 2 || volume[1] != ':') return kErrorInvalidDrive;
        // Named exactly as the drive map names it: one Windows path, one file.
        const std::string native = platform::native_path(std::string(volume) + std::string(path));
        struct stat st;
        // Only an existing regular file can be committed; its size goes into the log.
        if (::stat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kErrorFileNotFound;
        FilterCommit c{"commit", std::string(via), std::string(volume), std::string(path),
                       static_cast<uint64_t>(st.st_size)};
        append_log(folder, c);
        return 0;
    });
}

uint32_t filter_commit_wide(std::wstring_view volume, std::wstring_view path, std::string_view via) {
    return filter_commit(utf8_of(volume), utf8_of(path), via);
}

// Each wchar_t is taken as one code point, and values above U+10FFFF or in the surrogate range
// become U+FFFD. For example, U+00E9 encodes as 0xC3 0xA9.
std::string utf8_of(std::wstring_view w) {
    std::string out;
    for (wchar_t wc : w) {
        uint32_t c = static_cast<uint32_t>(wc);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool filter_restart() {
    return with_state([](const fs::path& folder, FilterSimState& s) -> uint32_t {
               // Makes the pending setting current and logs a restart event with empty fields and
               // size 0.
               s.current = s.next;
               if (!write_state_locked(folder, s)) return kErrorNotReady;
               append_log(folder, FilterCommit{"restart", "", "", "", 0});
               return 0;
           }) == 0;
}

std::vector<FilterCommit> filter_commit_log() {
    std::vector<FilterCommit> out;
    auto folder = filter_sim_folder();
    if (!folder) return out;
    std::ifstream in(*folder / kLogFile);
    std::string line;
    while (std::getline(in, line)) {
        // Overlong lines are cut before splitting, so a cut line can lose its later fields.
        if (line.size() > kMaxLogLine) line.resize(kMaxLogLine);
        std::vector<std::string> f;
        size_t start = 0;
        // Exactly five fields are taken: missing ones come out empty and text after a fifth tab is
        // ignored. A size that does not start with digits leaves 0.
        for (int i = 0; i < 5; ++i) {
            size_t tab = line.find('\t', start);
            if (tab == std::string::npos) tab = line.size();
            f.push_back(line.substr(start, tab - start));
            start = std::min(line.size(), tab + 1);
        }
        FilterCommit c{f[0], f[1], f[2], f[3], 0};
        uint64_t size = 0;
        if (std::from_chars(f[4].data(), f[4].data() + f[4].size(), size).ec == std::errc()) c.size = size;
        out.push_back(std::move(c));
    }
    return out;
}

// Only an absolute path is returned; an unset or relative value gives empty.
std::string filter_system_folder() {
    const char* v = std::getenv(kFilterSystemDirEnv);
    if (!v || v[0] != '/') return {};
    return v;
}

void set_filter_system_folder(const std::string& folder) {
    // An empty folder removes the variable instead of setting it empty.
    if (folder.empty())
        ::unsetenv(kFilterSystemDirEnv);
    else
        ::setenv(kFilterSystemDirEnv, folder.c_str(), 1);
}

}  // namespace platform::sim
