// ZRFsys: the framework's operating-system services.
//
// The write-filter front (every writer of a file on the system disk commits it right after
// writing), the embedded-machine test, adapters, processes, reboot and power-off, file lists,
// paths, UTF-8 conversions and IPv4 text forms. All free functions; the only shared state is the
// write-filter flags (written once at start-up) and two log channels.
//
// Machine settings (environment, read when used):
//   ZR_EMBEDDED=1            the machine counts as an embedded edition (system disk protected)
//   ZR_ALLOW_REBOOT=1        Reboot/PowerOff really restart or halt the machine
//   ZR_ALLOW_NET_CONFIG=1    SetIpAddress may change an adapter's address
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One file-list entry.
struct ZRFfileInfo {
    char name[256];  // file name without folder
    int64_t size;
    int32_t time;  // last write, seconds since 1970 cut to 32 bits
};

// A text file split into lines in place (used by the web log pages).
class ZRFtextLines {
  public:
    static constexpr size_t kMaxFileBytes = 64u << 20;  // bigger files are not loaded

    ZRFtextLines() = default;
    ZRFtextLines(const ZRFtextLines&) = delete;
    ZRFtextLines& operator=(const ZRFtextLines&) = delete;

    // Reads the file; a line ends at LF (a CR before it is dropped); text after the last LF is
    // not a line. A missing file gives no lines.
    void Load(const char* path);
    void Free();
    // Splits line `index` in place at any of the separators (strtok rules): the first field goes
    // to `first`, further fields to the further char** outputs up to a terminating nullptr.
    // Returns the number of fields found.
    int Split(int index, const char* separators, char** first, ...);

    int count = 0;
    std::vector<char*> lines;
    std::vector<char> bytes;
};

namespace ZRFsys {

using Comparator = int (*)(const ZRFfileInfo* a, const ZRFfileInfo* b);

// ---- write filter ----
bool WriteFilterInit();
bool WriteFilterInitOnly();
bool SetMachineFlags();
bool WriteFilterCommit(const char* path);
bool WriteFilterCommitFile(const char* path);
bool WriteFilterCommitFolder(const char* folder);
bool WriteFilterEnable();
bool WriteFilterDisable();
bool WriteFilterIsEnabled();
void WriteFilterCleanup();
void WriteFilterMessage(const char* text, int32_t level);
bool WriteFilterInitialized();
bool WriteFilterActive();
// The embedded flag taken at initialisation (read by the application object and others).
bool EmbeddedMachine();

// ---- machine and processes ----
bool IsEmbeddedWindows();
bool Reboot();
bool PowerOff();
[[noreturn]] void Exit(int code);
constexpr int kRunProcessFailed = static_cast<int>(0xb669fd2e);
// The command line is split the Windows way (blanks, double quotes) and run without a shell.
int RunProcess(const char* commandLine, bool wait);
// Same with an argument vector; a time limit in ms (0 = none) kills the process after it and
// gives kRunProcessFailed.
int RunProcess(const std::vector<std::string>& argv, bool wait, int timeoutMs = 0);
// Splits a command line by the Windows rules (blanks separate, quotes group, \" is a quote).
std::vector<std::string> SplitCommandLine(std::string_view commandLine);
// Changes an adapter's address ("dhcp" or a static address with mask and gateway); refused
// unless ZR_ALLOW_NET_CONFIG is set. Every address is checked; no shell runs. True when done.
bool SetIpAddress(const char* adapter, const char* address, const char* mask, const char* gateway);
// Bytes 2..5 of the first adapter whose name equals `name` (or begins with it, when it ends in
// '*'); its name is copied to friendlyName (64 bytes) when given. 0 when none.
uint32_t GetAdapterMac(const char* name, char* friendlyName);
bool GetFileVersion(const char* file, std::string* text);
bool FlushVolume(const char* path);

// ---- files and paths ----
constexpr size_t kPatternListMax = 1023;
std::vector<ZRFfileInfo> ListFiles(const char* patterns, int* count = nullptr,
                                   Comparator comparator = nullptr);
int CompareByName(const ZRFfileInfo* a, const ZRFfileInfo* b);
int CompareByNameDesc(const ZRFfileInfo* a, const ZRFfileInfo* b);
int CompareByTime(const ZRFfileInfo* a, const ZRFfileInfo* b);
int CompareByTimeDesc(const ZRFfileInfo* a, const ZRFfileInfo* b);
int CompareBySize(const ZRFfileInfo* a, const ZRFfileInfo* b);
int CompareBySizeDesc(const ZRFfileInfo* a, const ZRFfileInfo* b);
std::vector<std::wstring> ListFilesRecursive(const std::wstring& folder);
std::string JoinPath(std::string_view a, std::string_view b);
std::wstring JoinPath(std::wstring_view a, std::wstring_view b);
std::wstring AbsolutePath(const std::wstring& path);
std::string AbsolutePath(const std::string& path);
const char* LastSeparator(const char* path);
bool EnsureFolder(const char* path);
// Strict conversions; invalid input throws std::domain_error.
std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);
// Locale conversion into `buffer` (at least 128 wide characters) or a per-thread buffer.
const wchar_t* ToWide(const char* text, wchar_t* buffer = nullptr);
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- IPv4 text forms (first byte most significant) ----
uint32_t ParseIp(const char* text);
std::string IpToText(uint32_t address, bool strip);
uint32_t MakeIp(int a, int b, int c, int d);
void SplitIp(uint32_t address, int* a, int* b, int* c, int* d);
uint32_t ParseShortAddress(const char* text);
uint32_t ReadIpFromFile(const char* path, const char* key);

}  // namespace ZRFsys
