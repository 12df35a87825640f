// The library's one way to the operating system: folders, temporary files, processes and
// threads, shared libraries, message boxes, content types, starting programs and C runtime file
// streams. PlatformLinux is the only implementation; PlatformManager is the process-wide one.
//
// Narrow texts are in the ANSI code page (UTF-8 here). Folder and file results are wide texts
// with the system's separator "/" throughout.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "corelib/object.h"

namespace zr::system {

class IPlatform;

struct platform_events_t {
    bool (*init_callback)(IPlatform*, platform_events_t*) = nullptr;
    void (*exit_callback)(IPlatform*) = nullptr;
    void (*thread_start_callback)(IPlatform*) = nullptr;
    void (*thread_end_callback)(IPlatform*) = nullptr;
};

using ModuleHandle = void*;
using WindowHandle = void*;

class IPlatform : public zr::Object {
  public:
    // Throws zr::Exception "text initialization failed" or "internal error (init_callback
    // failed)"; in the latter case the exit callback is not called.
    explicit IPlatform(platform_events_t* events);
    ~IPlatform() override;
    IPlatform(const IPlatform&) = delete;
    IPlatform& operator=(const IPlatform&) = delete;

    virtual std::string lastErrorText() = 0;
    virtual std::wstring executableFolder() = 0;
    virtual std::wstring appDataFolder() = 0;
    virtual std::wstring tempFolder() = 0;
    virtual std::wstring tempFileName(const std::wstring& folder) = 0;
    virtual bool isUserAdmin() = 0;
    virtual int32_t processorCount() = 0;
    virtual std::optional<uint64_t> processMemory() = 0;
    virtual std::optional<int32_t> processCpuUsage() = 0;
    virtual ModuleHandle loadLibrary(const std::string& path) = 0;
    virtual int freeLibrary(ModuleHandle module) = 0;
    virtual void* procAddress(ModuleHandle module, const std::string& name) = 0;
    virtual void errorBox(const std::string& text) = 0;
    virtual void infoBox(const std::string& text) = 0;
    virtual uint32_t currentThreadId() = 0;
    virtual bool setThreadPriority(uint32_t threadId, int32_t level) = 0;
    virtual bool sameThread(uint32_t a, uint32_t b) = 0;
    virtual uint32_t currentProcessId() = 0;
    virtual bool isProcessAlive(uint32_t processId) = 0;
    virtual double milliseconds() = 0;
    virtual void sleep(uint32_t milliseconds) = 0;
    virtual bool mimeTypeOf(const std::string& extension, std::string& out) = 0;
    virtual bool extensionOf(const std::string& mimeType, std::string& out) = 0;
    virtual bool shellExecuteEx(const std::string& file, const std::string& parameters, bool show,
                                bool wait) = 0;
    // Throws std::runtime_error with the text of shell_execute_error_text on failure.
    virtual void shellExecute(WindowHandle owner, const std::string& operation, const std::string& file,
                              const std::string& parameters, const std::string& folder, int8_t show) = 0;
    virtual FILE* openFile(const std::wstring& path, const std::wstring& mode) = 0;
    virtual FILE* openFile(const std::string& path, const std::string& mode) = 0;
    virtual bool closeFile(FILE* stream) = 0;
    virtual size_t readFile(FILE* stream, uint8_t* data, uint32_t size) = 0;
    virtual size_t writeFile(FILE* stream, const uint8_t* data, uint32_t size) = 0;
    virtual bool seekFile(FILE* stream, int64_t offset, int32_t origin) = 0;
    virtual int64_t tellFile(FILE* stream) = 0;
    virtual bool flushFile(FILE* stream) = 0;
    virtual bool endOfFile(FILE* stream) = 0;
    virtual bool statFile(FILE* stream, boost::posix_time::ptime* created, boost::posix_time::ptime* modified,
                          boost::posix_time::ptime* accessed) = 0;

    void threadStarted();
    void threadEnded();
    void yield();
    std::wstring executablePath(const std::wstring& name);
    int32_t numberOfProcessors();

  protected:
    const platform_events_t& events() const { return events_; }

  private:
    platform_events_t events_;
};

// The version record the system reports.
struct OsVersion {
    uint32_t size = 276;
    uint32_t majorVersion = 0;
    uint32_t minorVersion = 0;
    uint32_t buildNumber = 0;
    uint32_t platformId = 0;
    wchar_t servicePack[128] = {};
};

// Fills the record from the system's (configured) version.
OsVersion& get_os_version(OsVersion& version);
bool is_windows_10();
bool is_windows_10(const OsVersion& version);
bool is_windows_7();
bool is_windows_7(const OsVersion& version);

// The library's priority levels as Windows thread priorities: 0 -> -15, 1 -> -2, 3 -> 2,
// 4 -> 15, others -> 0.
int32_t to_windows_priority(int32_t level);

// Writes "file(line): text" (or just the text) as one line to the debug output (stderr).
void debug_output(const std::string& text, const char* file, uint64_t line);

// The folder and the name joined with one separator; "\\" becomes "/".
std::wstring join_path(const std::wstring& folder, const std::wstring& name);
// The path with "\\" made "/"; with trailing set, ending in "/". Empty stays empty.
std::wstring folder_path(const std::wstring& path, bool trailing);
// Replaces every occurrence in place, left to right; mode 1 ignores case.
void replace_all(std::wstring& text, const wchar_t* what, const wchar_t* with, int32_t mode);

// The texts of shellExecute's failures by the Windows-style code (2 file not found, ...).
const char* shell_execute_error_text(int64_t code);

}  // namespace zr::system
