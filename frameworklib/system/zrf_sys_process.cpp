// Processes, reboot and power-off, adapters and volumes.
//
// Programs run without a shell: a command line is split into arguments the Windows way and
// started with posix_spawnp. Reboot, power-off and adapter changes act on the machine only when
// its settings allow it; otherwise they are logged and refused.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
// Set when the build uses AddressSanitizer or LeakSanitizer, as told by the clang feature test
// here or the GCC macro below; Exit then runs the leak check itself.
#define ZRF_LEAK_CHECK_AT_EXIT 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(ZRF_LEAK_CHECK_AT_EXIT)
#define ZRF_LEAK_CHECK_AT_EXIT 1
#endif
#ifdef ZRF_LEAK_CHECK_AT_EXIT
#include <sanitizer/lsan_interface.h>
#endif

#include "frameworklib/log/zrf_log.h"
#include "frameworklib/system/zrf_sys.h"
#include "platform/os/paths.h"
#include "platform/os/process.h"

// The running environment, handed unchanged to every spawned program.
extern char** environ;

namespace {

// Only the exact value "1" turns a setting on; unset, "true" or "yes" all count as off.
bool SettingOn(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

int SystemChannel() {
    return ZRFlog::Instance()->RegisterChannel("System");
}

// A child that ends by a signal, or in any way other than a normal exit, reports
// kRunProcessFailed.
int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return ZRFsys::kRunProcessFailed;
}

// Waits for a child with a time limit in ms (0 = none); kills it when the limit passes.
int WaitChild(pid_t pid, int timeoutMs) {
    int status = 0;
    // Without a limit the wait blocks, and it restarts after signal interruptions.
    if (timeoutMs <= 0) {
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return ZRFsys::kRunProcessFailed;
        }
        return ExitCodeOf(status);
    }
    // A pidfd turns readable when the child ends, so poll can wake at its exit. When the call
    // fails, the loop falls back to sleeps of at most 10 ms.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) {
            if (pidfd >= 0) close(pidfd);
            return ZRFsys::kRunProcessFailed;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        // On time-out the child is killed and then reaped with a blocking wait, so no zombie stays
        // behind.
        if (left <= 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            if (pidfd >= 0) close(pidfd);
            return ZRFsys::kRunProcessFailed;
        }
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            // Each poll lasts the time left, but at most one second, before the loop checks again.
            poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
        }
    }
    if (pidfd >= 0) close(pidfd);
    return ExitCodeOf(status);
}

// The name reaches ip and dhclient as an argument, so a leading '-' (an option to them), blanks,
// control bytes, '/' and non-ASCII bytes are refused. It must also fit IFNAMSIZ with its
// terminator and name an existing interface.
bool ValidAdapterName(const char* name) {
    if (name == nullptr || name[0] == '\0' || name[0] == '-') return false;
    const size_t n = std::strlen(name);
    if (n >= IFNAMSIZ) return false;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c <= ' ' || c == '/' || c >= 0x7f) return false;
    }
    return if_nametoindex(name) != 0;
}

// Prefix length of a contiguous IPv4 mask, or -1.
int MaskPrefix(const in_addr& mask) {
    const uint32_t m = ntohl(mask.s_addr);
    int bits = 0;
    while (bits < 32 && (m & (0x80000000u >> bits))) ++bits;
    // Zero bits is handled apart because shifting a 32-bit value by 32 is undefined.
    const uint32_t expect = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return m == expect ? bits : -1;
}

// Needs ZR_ALLOW_REBOOT=1. The log is flushed before systemctl runs, since the machine may go down
// with it. True means systemctl exited with 0, and it is waited for without a time limit.
bool Power(const char* what, const char* action) {
    const int ch = SystemChannel();
    if (!SettingOn("ZR_ALLOW_REBOOT")) {
        ZRFlog::Instance()->Print(ch, "%s requested, not enabled on this machine", what);
        return false;
    }
    ZRFlog::Instance()->Print(ch, "%s requested", what);
    ZRFlog::Instance()->Flush();
    return ZRFsys::RunProcess(std::vector<std::string>{"systemctl", action}, true) == 0;
}

}  // namespace

namespace ZRFsys {

bool IsEmbeddedWindows() {
    return SettingOn("ZR_EMBEDDED");
}

bool Reboot() {
    return Power("reboot", "reboot");
}

bool PowerOff() {
    return Power("power-off", "poweroff");
}

// fflush(nullptr) flushes every C output stream, which _exit would drop; _exit also skips atexit
// handlers and static destructors.
void Exit(int code) {
    std::fflush(nullptr);
#ifdef ZRF_LEAK_CHECK_AT_EXIT
    // _exit skips the leak check a sanitizer build runs at a normal exit: it runs here, and a
    // leak it finds ends the process with the sanitizer's own status.
    __lsan_do_leak_check();
#endif
    _exit(code);
}

// Blanks and tabs separate arguments outside quotes, a quote toggles quoting, and backslashes are
// literal unless a quote follows. So run "C:\My Dir\x.exe" 1 gives run, C:\My Dir\x.exe and 1, and
// "" gives one empty argument. An unclosed quote runs to the end of the line.
std::vector<std::string> SplitCommandLine(std::string_view line) {
    std::vector<std::string> args;
    size_t i = 0;
    const size_t n = line.size();
    while (i < n) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            if (line[i] == '\\') {
                size_t slashes = 0;
                while (i < n && line[i] == '\\') ++slashes, ++i;
                // 2n backslashes before a quote give n backslashes and leave the quote to toggle
                // quoting. 2n+1 give n backslashes and a literal quote, so d\\\"e becomes d\"e.
                if (i < n && line[i] == '"') {
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2) {
                        arg.push_back('"');
                        ++i;
                    }
                } else {
                    arg.append(slashes, '\\');
                }
                continue;
            }
            if (line[i] == '"') {
                if (quoted && i + 1 < n && line[i + 1] == '"') {  // "" inside quotes is a quote
                    arg.push_back('"');
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg.push_back(line[i++]);
        }
        args.push_back(std::move(arg));
    }
    return args;
}

int RunProcess(const std::vector<std::string>& argv, bool wait, int timeoutMs) {
    if (argv.empty() || argv[0].empty()) return kRunProcessFailed;
    std::vector<char*> raw;
    raw.reserve(argv.size() + 1);
    // The pointers point into argv's strings, and the array ends with the null entry that the exec
    // family requires.
    for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    // A program given with a folder goes through the drive map; a bare name is searched on PATH.
    std::string program = argv[0];
    // Only the path used to find the program is converted; the child's first argument keeps the
    // text as given.
    if (program.find('/') != std::string::npos || program.find('\\') != std::string::npos)
        program = platform::native_path(program);
    pid_t pid = 0;
    // posix_spawnp searches PATH only for a name without '/', so a converted path is used as it
    // stands.
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, raw.data(), environ) != 0)
        return kRunProcessFailed;
    // Without waiting, the result is 0 as soon as the program has started.
    if (!wait) {
        // Reap it when it ends, so no zombie stays behind.
        platform::reap_child(pid);
        return 0;
    }
    return WaitChild(pid, timeoutMs);
}

int RunProcess(const char* commandLine, bool wait) {
    // A null line becomes empty, which gives no arguments and so kRunProcessFailed; waiting has no
    // time limit.
    return RunProcess(SplitCommandLine(commandLine ? commandLine : ""), wait, 0);
}

bool SetIpAddress(const char* adapter, const char* address, const char* mask, const char* gateway) {
    ZRFlog* log = ZRFlog::Instance();
    const int ch = SystemChannel();
    // Refused unless ZR_ALLOW_NET_CONFIG=1.
    if (!SettingOn("ZR_ALLOW_NET_CONFIG")) {
        log->Print(ch, "SetIpAddress refused: adapter changes are not enabled on this machine");
        return false;
    }
    if (!ValidAdapterName(adapter)) {
        log->Print(ch, "SetIpAddress refused: unknown adapter");
        return false;
    }
    // "dhcp" starts dhclient without waiting for a lease, with a limit of 60 s.
    if (address != nullptr && std::strcmp(address, "dhcp") == 0) {
        log->Print(ch, "SetIpAddress %s dhcp", adapter);
        return RunProcess(std::vector<std::string>{"dhclient", "-nw", adapter}, true, 60000) == 0;
    }
    in_addr addr{}, netmask{}, gw{};
    const bool hasGateway = gateway != nullptr && gateway[0] != '\0';
    // Address and mask must both be dotted IPv4 text. The gateway may be null or empty, and then
    // stays 0.0.0.0.
    if (address == nullptr || mask == nullptr || inet_pton(AF_INET, address, &addr) != 1 ||
        inet_pton(AF_INET, mask, &netmask) != 1 || (hasGateway && inet_pton(AF_INET, gateway, &gw) != 1)) {
        log->Print(ch, "SetIpAddress refused: invalid address");
        return false;
    }
    const int prefix = MaskPrefix(netmask);
    if (prefix < 0) {
        log->Print(ch, "SetIpAddress refused: invalid mask");
        return false;
    }
    char a[INET_ADDRSTRLEN] = {}, g[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, a, sizeof a);
    inet_ntop(AF_INET, &gw, g, sizeof g);
    log->Print(ch, "SetIpAddress %s static %s/%d %s", adapter, a, prefix, hasGateway ? g : "");
    const std::string cidr = std::string(a) + "/" + std::to_string(prefix);
    // The steps run in order: remove every IPv4 address of the adapter, add the new one, then
    // replace the default route. A failing step returns false and leaves the earlier steps in
    // place.
    if (RunProcess(std::vector<std::string>{"ip", "-4", "addr", "flush", "dev", adapter}, true, 30000) != 0)
        return false;
    if (RunProcess(std::vector<std::string>{"ip", "-4", "addr", "add", cidr, "dev", adapter}, true, 30000) !=
        0)
        return false;
    if (hasGateway && gw.s_addr != 0 &&
        RunProcess(
            std::vector<std::string>{"ip", "-4", "route", "replace", "default", "via", g, "dev", adapter},
            true, 30000) != 0)
        return false;
    return true;
}

// A '*' ends the name and makes it a prefix, so "eth*" matches the first interface starting with
// eth in getifaddrs order; names are cut at 63 characters. The result is the last four bytes of
// the MAC, so 00:11:22:33:44:55 gives 0x22334455. When friendlyName is given, it must hold 64
// bytes.
uint32_t GetAdapterMac(const char* name, char* friendlyName) {
    if (friendlyName) friendlyName[0] = '\0';
    if (name == nullptr) return 0;
    std::string wanted;
    bool prefix = false;
    for (const char* p = name; *p && wanted.size() < 63; ++p) {
        if (*p == '*') {
            prefix = true;
            break;
        }
        wanted.push_back(*p);
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    uint32_t result = 0;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // Only link-layer (AF_PACKET) entries carry the MAC, so the interface's IP entries are
        // skipped.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET || it->ifa_name == nullptr)
            continue;
        const std::string_view ifname(it->ifa_name);
        const bool match = prefix ? ifname.substr(0, wanted.size()) == wanted : ifname == wanted;
        if (!match) continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
        // A matched interface with a shorter hardware address returns 0 but still fills
        // friendlyName.
        if (ll->sll_halen >= 6) {
            result = (uint32_t{ll->sll_addr[2]} << 24) | (uint32_t{ll->sll_addr[3]} << 16) |
                     (uint32_t{ll->sll_addr[4]} << 8) | uint32_t{ll->sll_addr[5]};
        }
        if (friendlyName) {
            std::snprintf(friendlyName, 64, "%s", it->ifa_name);
        }
        break;
    }
    freeifaddrs(list);
    return result;
}

bool GetFileVersion(const char* /*file*/, std::string* text) {
    // Linux programs and libraries carry no version block.
    if (text) text->clear();
    return false;
}

bool FlushVolume(const char* path) {
    std::string root = ".";
    // "X:" paths go through the drive map; anything else, null included, syncs the current
    // directory's filesystem.
    if (path && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':')
        root = platform::drive_root(path[0]);
    const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        // syncfs flushes the whole filesystem that holds the folder; a failed open or sync still
        // returns true.
        syncfs(fd);
        close(fd);
    }
    return true;
}

}  // namespace ZRFsys
