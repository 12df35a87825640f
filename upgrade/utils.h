// Free functions the upgraders share: packed versions, version tags inside files, the file
// version of Windows executables, running installers, the program's folder and path texts.
//
// Path texts are written the Windows way ("C:\Updates\Rte\setup.exe"); every file-system call
// maps them through the drive map. Nothing here throws: failures show as 0, false or "".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zr::upgradelib::utils {

// (a << 28) | (b << 24) | (c << 16) | d with each part cut to 16 bits; 0 means no version.
uint32_t packVersion(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
// Up to four numbers separated by "." ("%u.%u.%u.%u"); 0 for null, no number or a part above
// 65535.
uint32_t parseVersion(const char* text);
// The version written right after the first occurrence of tag (compared without case) in the
// file; 0 when there is none.
uint32_t readVersionTag(const char* path, const char* tag);
// The file version of a Windows executable's version resource as "a.b.c.d".
bool getFileVersion(const std::wstring& path, std::wstring& out);

// Exit code a run gets when it did not end within its time limit (it is killed).
constexpr uint32_t kProcessTimedOut = 1460;
// Installers get this long unless the caller says otherwise.
constexpr uint32_t kDefaultProcessTimeoutMs = 60u * 60u * 1000u;

// Setting naming the program that runs Windows programs on this machine (looked up on PATH
// unless it names a folder); without it a Windows program fails to start (193).
inline constexpr const char* kWindowsLauncherSetting = "ZR_WINDOWS_LAUNCHER";

// Starts the program (looked up on PATH when it names no folder) with the arguments, without a
// shell, and waits at most timeoutMs for it. Returns its exit code; a start failure returns the
// system's error number in the Windows form (2 file not found, 5 access denied, 193 not a
// program); a killed program 0xFFFFFFFF; a run past the limit kProcessTimedOut.
uint32_t runProcess(const std::string& program, const std::vector<std::string>& args,
                    uint32_t timeoutMs = kDefaultProcessTimeoutMs);
// Whether a run's result is the Windows code `code`. Exit statuses here keep only their low 8
// bits, so a program that ends with 301 is seen as 45: both forms count.
bool isResult(uint32_t result, uint32_t code);
// The same for a command line split the way Windows programs split theirs.
uint32_t runProcess(const std::wstring& commandLine, uint32_t timeoutMs = kDefaultProcessTimeoutMs);

// The folder of the running program, with "\" separators.
std::string getModuleDirectory();
// The folder part of a program path: up to the last "\" (the whole text without one).
std::string moduleDirectoryOf(const std::string& programPath);
// Restarts the machine when the setting ZR_ALLOW_REBOOT=1 allows it; otherwise refuses (false).
bool rebootSystem(uint32_t flags);
// The folder "<parent of the last 'bin'>\src\upgradelib_test", or "" without a "bin" folder.
std::string testDataDirectory();

std::wstring toWide(const std::string& text);
std::string toAnsi(const std::wstring& text);
std::string currentDirectory();
std::string toBackslashes(const std::string& path);
std::string toBackslashesInsensitive(const std::string& path);
bool endsWithBackslash(const std::string& text);
bool endsWithBackslashInsensitive(const std::string& text);
std::string appendBackslash(const std::string& text);
// folder + "\" + name, without doubling a "\" the folder already ends with.
std::string joinPath(const std::string& folder, const std::string& name);
// The folder part of a path text ("" when it has no separator).
std::string parentOf(const std::string& path);
bool isDirectory(const std::string& path);
bool isRegularFile(const std::string& path);
bool fileExists(const std::string& path);
bool createDirectories(const std::string& path);
bool removeFile(const std::string& path);
bool renameFile(const std::string& from, const std::string& to);
bool copyFile(const std::string& from, const std::string& to);

// A file name relative to its folder that stays inside it: not empty, no drive or root, no
// "." or ".." component, no empty component, no control characters.
bool isContainedRelativePath(const std::string& name);

}  // namespace zr::upgradelib::utils
