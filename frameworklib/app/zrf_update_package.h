// ZRFupdatePackage: one file carrying zlib-compressed files, a directory of them and a 128-byte
// trailer at its end ("RVQINST", directory offset at 116, entry count at 124).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class ZRFupdatePackage {
  public:
    static constexpr size_t kTrailerSize = 128;
    static constexpr size_t kEntrySize = 516;
    static constexpr size_t kPathSize = 500;
    static constexpr int kBufferSize = 65536;
    static constexpr uint8_t kKindFile = 7;      // a file to extract
    static constexpr uint8_t kKindRequired = 5;  // a path whose presence is checked

    struct Entry {
        uint8_t kind = 0;
        int32_t offset = 0;  // of the zlib stream from the start of the file
        int32_t length = 0;  // of the zlib stream
        char path[kPathSize] = {};
    };

    ZRFupdatePackage();
    ~ZRFupdatePackage();
    ZRFupdatePackage(const ZRFupdatePackage&) = delete;
    ZRFupdatePackage& operator=(const ZRFupdatePackage&) = delete;

    bool Open(const char* path);
    void SetTargetFolder(const char* folder);
    // Extracts every file entry; true only when all of them were extracted (and committed).
    bool ExtractAll(bool commit);
    bool Extract(int index, const char* targetPath);
    bool AnyRequiredMissing();
    std::string TargetPath(const Entry& entry) const;
    void Close();

    // A stored path may name a file below a drive or the current directory, never above it.
    static bool SafePath(const std::string& path);

    int EntryCount() const { return static_cast<int>(directory_.size()); }
    const Entry& GetEntry(int index) const { return directory_[index]; }

  private:
    std::FILE* file_ = nullptr;
    uint8_t trailer_[kTrailerSize] = {};
    std::vector<Entry> directory_;
    char targetFolder_[256] = {};
    int bufferSize_ = kBufferSize;
    std::unique_ptr<uint8_t[]> in_;
    std::unique_ptr<uint8_t[]> out_;
    std::string path_;
};
