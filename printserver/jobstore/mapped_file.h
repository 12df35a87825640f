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

    // Asks the kernel to read [begin, end) in and map its pages now, so that reading them does
    // not wait for the disk or fault page by page.
    void Populate(uint64_t begin, uint64_t end) const;
    // Starts reading [begin, end) into the page cache without mapping it.
    void ReadAhead(uint64_t begin, uint64_t end) const;
    // Unmaps the pages of [begin, end) from this process (whole pages inside the range); the
    // data stays readable and is mapped again from the page cache when read.
    void Drop(uint64_t begin, uint64_t end) const;

  private:
    MappedFile(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}
    const uint8_t* data_;
    uint64_t size_;
};
