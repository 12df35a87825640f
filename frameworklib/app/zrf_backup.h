// Parameter backups (".zrfbk"): a header, 88-byte entries and the zlib-compressed contents of
// the entries' files, one after the other. Entries whose path begins with '[' are section
// markers ("[TITLE]" opens a titled section, "[COLUMN]" a new column) and carry no data.
//
// File layout, little-endian: int16 version (100), int16 entry count, char[32] name, int32
// creation time, int32 raw size, int32 packed size, the entries, one spare entry slot, then
// the packed data. The older parameter file (version 0) is read and converted.
//
// Backups come from uploads, so the reader checks every count and size against the others and
// against the inflated length before it uses them, and refuses the whole backup otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ZRFbackupEntry {
    static constexpr int kPathSize = 36;
    static constexpr int kTitleSize = 44;
    static constexpr int kSize = 88;

    char path[kPathSize] = {};    // file path relative to the working directory, or a marker
    char title[kTitleSize] = {};  // display name
    int32_t time = 0;             // modification time of the file
    int32_t size = 0;             // bytes of the file's data (0 for markers)

    bool IsMarker() const { return path[0] == '['; }
};

struct ZRFbackup {
    static constexpr int kHeaderSize = 48;
    static constexpr int kVersion = 100;
    static constexpr int kNameSize = 32;
    // Uploads are checked against these bounds before anything is allocated.
    static constexpr int kMaxEntries = 1024;          // the restore selection has 1024 flags
    static constexpr int32_t kMaxRawSize = 64 << 20;  // parameter files are small

    int16_t version = kVersion;
    char name[kNameSize] = {};
    int32_t time = 0;
    int32_t rawSize = 0;
    int32_t packedSize = 0;
    std::vector<ZRFbackupEntry> entries;
    // File form (WriteBackup, MakeBackup): the packed stream. Read form (ReadBackup): the raw
    // data of the entries.
    std::vector<uint8_t> data;
    bool raw = false;

    // The file's bytes (file form only; empty for a read record).
    std::vector<uint8_t> FileBytes() const;
};

// The entry's text fields as C strings (always terminated within their fields when read).
std::string ZRFbackupText(const char* field, int size);
