/*
 * Shared helpers that run on a POSIX system while taking Windows-style path texts and returning
 * Windows-style error codes. The version helpers pack up to four numbers into one 32-bit value,
 * reading them from text or from a tag found inside a file. runProcess spawns installers in their
 * own process group, passing Windows executables through an optional launcher, and polls them up
 * to a deadline. The path helpers convert separators and wrap the corelib filesystem calls.
 */
#include "upgrade/utils.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "corelib/filesystem/filesystem.h"
#include "corelib/text/text.h"
#include "platform/os/paths.h"
#include "platform/os/process.h"
#include "upgrade/pe_version.h"

// Passed to posix_spawn, so the child inherits this process's environment.
extern char** environ;

namespace zr::upgradelib::utils {
namespace {

namespace zfs = zr::filesystem;

// A version is a few short numbers; text after it is ignored, so the value read after a tag
// never needs to be longer than this.
constexpr size_t kMaxTagValue = 4096;
// Each read appends up to 1 MiB to the search buffer.
constexpr size_t kReadChunk = 1 << 20;

bool is_terminator(char c) {
    return c == '/' || c == '\\' || c == '"' || c == '\'' || c == '\r' || c == '\n' || c == '\t' || c == '\0';
}

// Plain case-insensitive search trying every start position. An empty needle matches at 0, even in
// an empty text.
size_t find_ci(const std::string& hay, const std::string& needle) {
    if (needle.size() > hay.size()) return std::string::npos;
    for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() && std::tolower(static_cast<unsigned char>(hay[i + k])) ==
                                        std::tolower(static_cast<unsigned char>(needle[k])))
            ++k;
        if (k == needle.size()) return i;
    }
    return std::string::npos;
}

// Reads one number as "%u" does: blanks, an optional sign, decimal digits. The value saturates
// above 32 bits (it is rejected as above 65535 anyway).
bool scan_unsigned(const char*& p, uint64_t& value) {
    while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    uint64_t v = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        // Past 2^40 the value stops growing, but the digits are still consumed, so p ends after
        // the whole number.
        if (v < (uint64_t{1} << 40)) v = v * 10 + static_cast<uint64_t>(*p - '0');
        ++p;
    }
    // "%u" of a negative number wraps to a large unsigned value.
    value = (negative && v != 0) ? (uint64_t{1} << 32) - (v & 0xFFFFFFFFu) : v;
    // So "-1" yields 4294967295, which parseVersion rejects as above 65535, and "-0" yields 0.
    return true;
}

// Maps the errno returned by posix_spawn to the Windows code the callers compare against. Any
// errno not listed gives 31.
uint32_t windows_error_of(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return 2;  // file not found
        case EACCES:
            return 5;  // access denied
        case EPERM:
            return 740;  // the program needs rights we do not have
        case ENOEXEC:
            return 193;  // not a program
        default:
            return 31;  // a device attached to the system is not functioning
    }
}

// An image that starts with the "MZ" mark.
bool is_windows_program(const std::string& nativePath) {
    // A file that cannot be opened or is shorter than two bytes counts as not a Windows program.
    char mark[2] = {0, 0};
    std::ifstream in(nativePath, std::ios::binary);
    return in.read(mark, 2) && mark[0] == 'M' && mark[1] == 'Z';
}

// Only the exact text "1" turns a setting on. "true", "01" or an unset variable count as off.
bool setting_on(const char* name) {
    const char* v = std::getenv(name);
    return v && std::strcmp(v, "1") == 0;
}

}  // namespace

// Worked example: packVersion(1, 2, 3, 4) = 0x10000000 | 0x02000000 | 0x00030000 | 4 = 0x12030004.
uint32_t packVersion(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    a &= 0xFFFF;
    b &= 0xFFFF;
    c &= 0xFFFF;
    d &= 0xFFFF;
    return (a << 28) | (b << 24) | (c << 16) | d;
}

// Parts not read stay 0. For example, "5.1beta" stops at "b" after two parts and packs (5, 1, 0,
// 0) into 0x51000000. In "5." the dot is consumed, but no number follows, so the result is (5, 0,
// 0, 0).
uint32_t parseVersion(const char* text) {
    if (!text) return 0;
    uint64_t parts[4] = {0, 0, 0, 0};
    int read = 0;
    const char* p = text;
    while (read < 4) {
        if (read > 0) {
            if (*p != '.') break;
            ++p;
        }
        if (!scan_unsigned(p, parts[read])) break;
        ++read;
    }
    // Text with no leading number gives 0, the value meaning no version.
    if (read < 1) return 0;
    for (uint64_t v : parts)
        if (v > 0xFFFF) return 0;
    return packVersion(static_cast<uint32_t>(parts[0]), static_cast<uint32_t>(parts[1]),
                       static_cast<uint32_t>(parts[2]), static_cast<uint32_t>(parts[3]));
}

// Scans the file chunk by chunk, so only the current chunk, a few tag-length carry-over bytes and
// at most 4096 value bytes are held at a time.
uint32_t readVersionTag(const char* path, const char* tag) {
    if (!path || !tag) return 0;
    std::ifstream in(platform::native_path(path), std::ios::binary);
    if (!in) return 0;
    const std::string needle(tag);
    std::string buf;
    bool eof = false;
    // A short read or a bad stream sets eof, so both loops below end on a file's last chunk or a
    // read error.
    auto read_more = [&] {
        const size_t old = buf.size();
        buf.resize(old + kReadChunk);
        in.read(buf.data() + old, static_cast<std::streamsize>(kReadChunk));
        const auto got = static_cast<size_t>(in.gcount());
        buf.resize(old + got);
        if (got < kReadChunk) eof = true;
        if (in.bad()) eof = true;
    };
    while (true) {
        read_more();
        const size_t pos = find_ci(buf, needle);
        if (pos != std::string::npos) {
            const size_t start = pos + needle.size();
            size_t end = start;
            while (true) {
                while (end < buf.size() && !is_terminator(buf[end]) && end - start < kMaxTagValue) ++end;
                if (end < buf.size() || end - start >= kMaxTagValue || eof) break;
                read_more();
            }
            return parseVersion(buf.substr(start, end - start).c_str());
        }
        if (eof) return 0;
        // Keep the bytes a match could still start in.
        const size_t keep = std::min(buf.size(), needle.empty() ? size_t{0} : needle.size() - 1);
        // With the 17-character tag "InstallerVersion ", the last 16 bytes are kept, so a tag cut
        // by a chunk boundary is still found in the next round.
        buf.erase(0, buf.size() - keep);
    }
}

// The path goes through toAnsi and the drive map. On failure out is left unchanged and false is
// returned.
bool getFileVersion(const std::wstring& path, std::wstring& out) {
    const auto version = pe::readFileVersion(platform::native_path(toAnsi(path)));
    if (!version) return false;
    out = toWide(*version);
    return true;
}

// An empty program name gives 2, the same code as a program that is not found.
uint32_t runProcess(const std::string& program, const std::vector<std::string>& args, uint32_t timeoutMs) {
    if (program.empty()) return 2;
    // A path counts as having a folder when it has either separator or starts with a drive letter
    // and ":". Only such a path is mapped through the drive map and checked for the "MZ" mark. A
    // bare name is found on PATH.
    const bool has_dir =
        program.find_first_of("/\\") != std::string::npos ||
        (program.size() >= 2 && std::isalpha(static_cast<unsigned char>(program[0])) && program[1] == ':');
    std::string file = has_dir ? platform::native_path(program) : program;
    std::vector<std::string> store;
    // A Windows program cannot be started by this system itself; the machine's launcher for
    // such programs, when it has one, runs it (the program becomes its first argument).
    const char* launcher = std::getenv(kWindowsLauncherSetting);
    bool launched = false;
    // The launcher is used only when a folder is named, the setting is not empty and the file
    // starts with "MZ".
    if (has_dir && launcher && *launcher && is_windows_program(file)) {
        store.push_back(launcher);
        launched = true;
    }
    store.push_back(file);
    store.insert(store.end(), args.begin(), args.end());
    if (launched) file = launcher;
    // With a launcher, the argument list is the launcher, the mapped program path, then the
    // arguments. The launcher is found on PATH unless its text has a "/". For example, a launcher
    // named "runner" and "C:\x\setup.exe" with "/S" run "runner <mapped path> /S" through
    // posix_spawnp.
    const bool direct = launched ? std::string(launcher).find('/') != std::string::npos : has_dir;
    std::vector<char*> argv;
    // argv points into store, which is not changed afterwards, so the pointers stay valid through
    // the spawn.
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The child gets a process group of its own, so a run past its limit is ended together with
    // whatever it started.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Process group 0 makes the child's group id equal to its pid, which is what kill(-pid) below
    // relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    const int rc = direct ? ::posix_spawn(&pid, file.c_str(), nullptr, &attr, argv.data(), environ)
                          : ::posix_spawnp(&pid, file.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    // rc is the spawn's errno value, not -1, so it is mapped directly.
    if (rc != 0) return windows_error_of(rc);

    // pidfd lets poll wake as soon as the child exits. If it can't be opened (-1), the loop falls
    // back to sleeps of up to 10 ms.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    // The result stays 0xFFFFFFFF when the child ends by a signal or waitpid fails with anything
    // other than EINTR.
    uint32_t result = 0xFFFFFFFFu;
    while (true) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status)) result = static_cast<uint32_t>(WEXITSTATUS(status));
            break;
        }
        if (done < 0 && errno != EINTR) break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        // Past the deadline, the whole group is killed and then the child itself, in case it left
        // the group. Waiting blockingly, retried on EINTR, reaps it so no zombie is left. With
        // timeoutMs 0, the first round kills any child that has not already exited.
        if (left <= 0) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            result = kProcessTimedOut;
            break;
        }
        // Each wait lasts at most 1 s, so waitpid and the deadline are checked again at least once
        // a second.
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return result;
}

// Codes up to 255 must match exactly. Above that, the low byte also counts: isResult(232, 1000) is
// true, because 1000 & 0xFF is 232.
bool isResult(uint32_t result, uint32_t code) {
    return result == code || (code > 0xFF && result == (code & 0xFF));
}

// The first word of the split line is the program and the rest are its arguments. An empty line
// gives 2.
uint32_t runProcess(const std::wstring& commandLine, uint32_t timeoutMs) {
    std::vector<std::string> args = platform::split_command_line(toAnsi(commandLine));
    if (args.empty()) return 2;
    const std::string program = args.front();
    args.erase(args.begin());
    return runProcess(program, args, timeoutMs);
}

// Only "\" counts as a separator: "C:\a\b.exe" gives "C:\a", and "b.exe" comes back unchanged.
std::string moduleDirectoryOf(const std::string& programPath) {
    const size_t slash = programPath.rfind('\\');
    if (slash == std::string::npos) return programPath;
    return programPath.substr(0, slash);
}

// Slashes are turned into backslashes before the folder is cut, so "/opt/x/bin/app" gives
// "\opt\x\bin". An unknown executable path gives "".
std::string getModuleDirectory() {
    const std::string exe = platform::executable_path();
    if (exe.empty()) return "";
    return moduleDirectoryOf(toBackslashes(exe));
}

bool rebootSystem(uint32_t flags) {
    // Restarting a machine that runs other work loses its unsaved data; only a machine whose
    // setting allows it is restarted.
    if (!setting_on("ZR_ALLOW_REBOOT")) {
        std::fprintf(stderr,
                     "upgradelib: restart (flags 0x%x) refused: ZR_ALLOW_REBOOT is not 1 on this machine\n",
                     flags);
        return false;
    }
    // flags 0x1 or 0x8 without 0x2 power off. 0x3 and 0 reboot. The result is true only when
    // systemctl exits 0 within 60 s.
    const bool powerOff = (flags & 0x9u) != 0 && (flags & 0x2u) == 0;  // shut-down or power-off, no reboot
    return runProcess("systemctl", {powerOff ? "poweroff" : "reboot"}, 60000) == 0;
}

std::string testDataDirectory() {
    const std::string dir = getModuleDirectory();
    std::vector<std::string> parts;
    std::string cur;
    for (char c : dir) {
        if (c == '\\') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    size_t bin = parts.size();
    for (size_t i = 0; i < parts.size(); ++i)
        if (parts[i] == "bin") bin = i;
    if (bin == parts.size()) return "";
    std::string out;
    for (size_t i = 0; i < bin; ++i) out += (i ? "\\" : "") + parts[i];
    return out + "\\src\\upgradelib_test";
}

std::wstring toWide(const std::string& text) {
    return text::encoded_to_wide(text.c_str(), text::Encoding::ANSI, static_cast<int32_t>(text.size()));
}

std::string toAnsi(const std::wstring& text) {
    return text::wide_to_encoded(text.c_str(), text::Encoding::ANSI, static_cast<int32_t>(text.size()));
}

std::string currentDirectory() {
    return toBackslashes(zfs::current_path().string());
}

std::string toBackslashes(const std::string& path) {
    return boost::algorithm::replace_all_copy(path, "/", "\\");
}

std::string toBackslashesInsensitive(const std::string& path) {
    return boost::algorithm::ireplace_all_copy(path, "/", "\\");
}

bool endsWithBackslash(const std::string& text) {
    return boost::algorithm::ends_with(text, "\\");
}

bool endsWithBackslashInsensitive(const std::string& text) {
    return boost::algorithm::iends_with(text, "\\");
}

std::string appendBackslash(const std::string& text) {
    return text + "\\";
}

// An empty folder returns name unchanged, and a folder ending in "\" or "/" is not given a second
// separator: "C:\U" and "a" give "C:\U\a".
std::string joinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (endsWithBackslash(folder) || folder.back() == '/') return folder + name;
    return folder + "\\" + name;
}

// Both separators count: "C:\a\b" gives "C:\a", and "\x" gives "", the same as a path with no
// separator.
std::string parentOf(const std::string& path) {
    const size_t sep = path.find_last_of("\\/");
    if (sep == std::string::npos) return "";
    return path.substr(0, sep);
}

bool isDirectory(const std::string& path) {
    return zfs::is_directory(zfs::path(path));
}

bool isRegularFile(const std::string& path) {
    return zfs::is_regular_file(zfs::path(path));
}

bool fileExists(const std::string& path) {
    return zfs::exists(zfs::path(path));
}

bool createDirectories(const std::string& path) {
    return zfs::create_directories(zfs::path(path));
}

bool removeFile(const std::string& path) {
    return zfs::remove(zfs::path(path));
}

bool renameFile(const std::string& from, const std::string& to) {
    return zfs::rename(zfs::path(from), zfs::path(to));
}

// Asks the filesystem layer to overwrite an existing target.
bool copyFile(const std::string& from, const std::string& to) {
    return zfs::copy_file(zfs::path(from), zfs::path(to), zfs::copy_options::overwrite_existing);
}

// "sub\a.exe" passes. "..\a", "a\\b" (empty part), "a\" (empty last part), "C:x" and "\a" are
// refused. A ":" anywhere is refused, not only after a drive letter.
bool isContainedRelativePath(const std::string& name) {
    if (name.empty()) return false;
    if (name.front() == '\\' || name.front() == '/') return false;
    std::string cur;
    auto part_ok = [](const std::string& p) { return !p.empty() && p != "." && p != ".."; };
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || c == ':') return false;  // control characters, drives and data streams
        if (c == '\\' || c == '/') {
            if (!part_ok(cur)) return false;
            cur.clear();
        } else {
            cur += c;
        }
    }
    return part_ok(cur);
}

}  // namespace zr::upgradelib::utils
