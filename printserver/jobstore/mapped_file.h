// MappedFile: a whole file mapped read-only (the job's ".data" file while printing).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class MappedFile {
  public:
    // Maps the file; an empty file gives a mapping without data. Null when the file cannot be
    // opened or mapped (errorNumber gets errno).
    static std::unique_ptr<MappedFile> Open(const std::string& path, int* errorNumber = nullptr);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const uint8_t* data() const { return data_; }
    uint64_t size() const { return size_; }

  private:
    MappedFile(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}
    const uint8_t* data_;
    uint64_t size_;
};
