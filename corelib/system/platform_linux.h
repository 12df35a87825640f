// The Linux platform: IPlatform over the OS layer (platform/os) and POSIX.
#pragma once

#include <memory>

#include "corelib/pimpl.h"
#include "corelib/system/iplatform.h"

namespace zr::system {

class PlatformLinux;

}  // namespace zr::system

namespace zr {
// Only declared here and defined in platform_linux.cpp, so this header needs no OS includes.
template <>
class pimpl<system::PlatformLinux>;
}  // namespace zr

namespace zr::system {

// Linux implementation of IPlatform. The methods are independent except that failures leave a
// per-thread message for lastErrorText, and processCpuUsage measures from its previous call.
class PlatformLinux : public IPlatform {
  public:
    explicit PlatformLinux(platform_events_t* events = nullptr);
    // Declared here but defaulted in the .cpp, where the pimpl type is complete, so unique_ptr can
    // delete it.
    ~PlatformLinux() override;

    std::string lastErrorText() override;
    std::wstring executableFolder() override;
    std::wstring appDataFolder() override;
    std::wstring tempFolder() override;
    std::wstring tempFileName(const std::wstring& folder) override;
    bool isUserAdmin() override;
    int32_t processorCount() override;
    std::optional<uint64_t> processMemory() override;
    // Empty when the process times cannot be read. Otherwise a 0 to 100 percentage for the
    // interval since the last call, or since construction on the first call.
    std::optional<int32_t> processCpuUsage() override;
    // loadLibrary, freeLibrary and procAddress wrap dlopen, dlclose and dlsym; the handle
    // loadLibrary returns is the one the other two take.
    ModuleHandle loadLibrary(const std::string& path) override;
    int freeLibrary(ModuleHandle module) override;
    void* procAddress(ModuleHandle module, const std::string& name) override;
    void errorBox(const std::string& text) override;
    void infoBox(const std::string& text) override;
    uint32_t currentThreadId() override;
    bool setThreadPriority(uint32_t threadId, int32_t level) override;
    bool sameThread(uint32_t a, uint32_t b) override;
    uint32_t currentProcessId() override;
    bool isProcessAlive(uint32_t processId) override;
    double milliseconds() override;
    void sleep(uint32_t milliseconds) override;
    bool mimeTypeOf(const std::string& extension, std::string& out) override;
    bool extensionOf(const std::string& mimeType, std::string& out) override;
    // show is accepted for the interface but not used here.
    bool shellExecuteEx(const std::string& file, const std::string& parameters, bool show,
                        bool wait) override;
    void shellExecute(WindowHandle owner, const std::string& operation, const std::string& file,
                      const std::string& parameters, const std::string& folder, int8_t show) override;
    // The narrow overload widens its arguments and calls this one; streams from either are closed
    // with closeFile.
    FILE* openFile(const std::wstring& path, const std::wstring& mode) override;
    FILE* openFile(const std::string& path, const std::string& mode) override;
    bool closeFile(FILE* stream) override;
    size_t readFile(FILE* stream, uint8_t* data, uint32_t size) override;
    size_t writeFile(FILE* stream, const uint8_t* data, uint32_t size) override;
    bool seekFile(FILE* stream, int64_t offset, int32_t origin) override;
    int64_t tellFile(FILE* stream) override;
    bool flushFile(FILE* stream) override;
    bool endOfFile(FILE* stream) override;
    bool statFile(FILE* stream, boost::posix_time::ptime* created, boost::posix_time::ptime* modified,
                  boost::posix_time::ptime* accessed) override;

    // The Windows-style code of a failed start (2 not found, 5 access denied, ...) for an errno.
    static int64_t shell_error_code(int error);

  private:
    std::unique_ptr<pimpl<PlatformLinux>> impl_;  // a zr::Object: freed through the library heap
};

}  // namespace zr::system
