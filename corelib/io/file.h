// A stream over a file opened through the platform's C runtime file operations. Transfers move
// at most 1 MiB per platform call. Without a platform (before zr_corelib_init) nothing opens.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>
#include <cstdio>
#include <string>

#include "corelib/io/stream.h"

namespace zr::system {
class IPlatform;
}

namespace zr::io {

class File : public IStream {
  public:
    enum Mode : uint32_t {
        READ = 1,
        WRITE = 2,
        APPEND = 4,
        // With READ and WRITE: start from an empty file. Without it an existing file keeps its
        // content (a missing one is created).
        TRUNCATE = 8,
        TEXT = 16,
    };
    static constexpr uint32_t kChunk = 1024 * 1024;

    File() = default;
    File(const std::string& path, uint32_t mode);
    ~File() override;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool isOpen() override { return stream_ != nullptr; }
    bool close() override;
    uint32_t read(void* buffer, uint32_t size) override;
    uint32_t write(const void* data, uint32_t size) override;
    bool seek(int64_t offset, int origin) override;
    int64_t tell() override;
    int64_t size() override;
    bool flush() override;

    virtual bool open(const std::wstring& path, uint32_t mode);
    virtual bool open(const std::string& path, uint32_t mode);
    // 0 UTF-8 (EF BB BF), 1 UTF-16 little-endian (FF FE); true when every byte was written.
    virtual bool writeBOM(uint32_t encoding);
    virtual bool eof();

    bool stat(boost::posix_time::ptime* created, boost::posix_time::ptime* modified,
              boost::posix_time::ptime* accessed);
    static bool stat(const std::string& path, boost::posix_time::ptime* created,
                     boost::posix_time::ptime* modified, boost::posix_time::ptime* accessed);

    // The C runtime mode text of the mode bits; empty when neither READ nor WRITE is set.
    static std::string modeText(uint32_t mode);

  private:
    template <typename Path>
    bool openWith(const Path& path, uint32_t mode);

    FILE* stream_ = nullptr;
};

// The platform the files use: the process-wide one unless a test put another in its place.
// Returns the previous override.
system::IPlatform* set_file_platform(system::IPlatform* platform);
system::IPlatform* file_platform();

}  // namespace zr::io
