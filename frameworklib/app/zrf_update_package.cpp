// Update packages and firmware image checks. zlib inflates the entries and computes CRC-32.
#include "frameworklib/app/zrf_update_package.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/app/zrf_app_internal.h"
#include "frameworklib/system/zrf_sys.h"
#include "platform/os/paths.h"

namespace {

constexpr size_t kMagicLength = 7;  // "RVQINST"
constexpr size_t kDirectoryOffsetAt = 116;
constexpr size_t kEntryCountAt = 124;
constexpr size_t kImageCrcAt = 28;
constexpr size_t kImageDataAt = 32;
constexpr size_t kImageVersionAt = 56;
constexpr size_t kImageMinSize = kImageVersionAt + 4;
constexpr size_t kImageReadPiece = 1 << 20;  // a firmware image is read in pieces of this size

// Little-endian regardless of host byte order: bytes 01 02 00 00 give 0x0201 = 513.
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

ZRFupdatePackage::ZRFupdatePackage() = default;
ZRFupdatePackage::~ZRFupdatePackage() {
    Close();
}

// Also works on an unopened package, and file_ is reset, so a second call does nothing more.
void ZRFupdatePackage::Close() {
    directory_.clear();
    in_.reset();
    out_.reset();
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
}

// Reads the fixed-size trailer at the end, checks its magic, then reads the directory from the
// offset the trailer gives; each failure logs, closes and returns false, and the buffers are
// allocated only on success, so a non-null file_ means Extract has them.
bool ZRFupdatePackage::Open(const char* path) {
    Close();
    path_ = path;
    file_ = std::fopen(platform::native_path(path).c_str(), "rb");
    if (file_ == nullptr) return false;
    struct stat st {};
    // A failed fstat gives -1, which the size check below rejects.
    const int64_t size = fstat(fileno(file_), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    if (size < static_cast<int64_t>(kTrailerSize) ||
        std::fseek(file_, -static_cast<long>(kTrailerSize), SEEK_END) != 0 ||
        std::fread(trailer_, 1, kTrailerSize, file_) != kTrailerSize ||
        std::memcmp(trailer_, "RVQINST", kMagicLength) != 0) {
        ZRFappLog(0, "%s: invalid update package!", path);
        Close();
        return false;
    }
    const int32_t dirOffset = static_cast<int32_t>(Le32(trailer_ + kDirectoryOffsetAt));
    // Stored as 16 bits; a value above 32767 turns negative here and is refused below.
    const int16_t count = static_cast<int16_t>(trailer_[kEntryCountAt] | trailer_[kEntryCountAt + 1] << 8);
    if (dirOffset < 0 || std::fseek(file_, dirOffset, SEEK_SET) != 0) {
        ZRFappLog(0, "%s: seek failed!", path);
        Close();
        return false;
    }
    // The directory lies between its offset and the trailer.
    const int64_t dirBytes = static_cast<int64_t>(count) * static_cast<int64_t>(kEntrySize);
    // Computed in 64 bits so count * kEntrySize cannot overflow; the directory must end no later
    // than where the trailer starts.
    if (count < 0 || dirOffset + dirBytes > size - static_cast<int64_t>(kTrailerSize)) {
        ZRFappLog(0, "%s: can't read directory!", path);
        Close();
        return false;
    }
    uint8_t raw[kEntrySize];
    for (int i = 0; i < count; ++i) {
        if (std::fread(raw, 1, kEntrySize, file_) != kEntrySize) {
            ZRFappLog(0, "%s: can't read directory!", path);
            Close();
            return false;
        }
        Entry e;
        e.kind = raw[0];
        e.offset = static_cast<int32_t>(Le32(raw + 4));
        e.length = static_cast<int32_t>(Le32(raw + 8));
        std::memcpy(e.path, raw + 16, kPathSize);
        // Forced terminator: a path filling all kPathSize bytes is still a C string.
        e.path[kPathSize - 1] = 0;
        // Every stream must lie inside the file.
        if (e.kind == kKindFile &&
            (e.offset < 0 || e.length < 0 || static_cast<int64_t>(e.offset) + e.length > size)) {
            ZRFappLog(0, "%s: directory entry %d outside the file!", path, i);
            Close();
            return false;
        }
        directory_.push_back(e);
    }
    in_ = std::make_unique<uint8_t[]>(bufferSize_);
    out_ = std::make_unique<uint8_t[]>(bufferSize_);
    return true;
}

void ZRFupdatePackage::SetTargetFolder(const char* folder) {
    // Truncates to the buffer; null clears the folder, after which TargetPath uses the stored path
    // as it stands.
    std::snprintf(targetFolder_, sizeof(targetFolder_), "%s", folder != nullptr ? folder : "");
}

// With a folder, the part from the last backslash (or, lacking one, slash) on is appended,
// separator included: folder "/upd" and stored "bin\app.exe" give "/upd\app.exe".
std::string ZRFupdatePackage::TargetPath(const Entry& entry) const {
    if (targetFolder_[0] == 0) return entry.path;
    const char* last = std::strrchr(entry.path, '\\');
    if (last == nullptr) last = std::strrchr(entry.path, '/');
    return std::string(targetFolder_) + (last != nullptr ? last : entry.path);
}

// After a drive-letter prefix is dropped, every component between separators, the last included,
// is compared with "..": "C:\bin\app" passes, while "C:\bin\..\x", "\x" and "" are refused.
bool ZRFupdatePackage::SafePath(const std::string& path) {
    if (path.empty()) return false;
    std::string rest = path;
    // A drive letter maps below that drive's folder; a rooted path without one, or a share
    // ("\\host\..."), leaves the drive map.
    if (rest.size() >= 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0])))
        rest = rest.substr(2);
    else if (rest[0] == '/' || rest[0] == '\\')
        return false;
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find_first_of("/\\", start);
        if (end == std::string::npos) end = rest.size();
        if (rest.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

// Reads at most the entry's stored length; if those bytes run out before the stream ends, the next
// read gets nothing and the extraction fails with "can't read".
bool ZRFupdatePackage::Extract(int index, const char* targetPath) {
    if (file_ == nullptr || index < 0 || index >= EntryCount()) return false;
    const Entry& e = directory_[index];
    const std::string target = platform::native_path(targetPath);
    // Written beside the target and renamed over it once whole: a failed extraction never
    // leaves a damaged file in the target's place.
    const std::string temp = target + ".part";
    std::FILE* out = std::fopen(temp.c_str(), "wb");
    if (out == nullptr) {
        ZRFappLog(0, "can't open %s for write", targetPath);
        return false;
    }
    auto fail = [&](const char* message) {
        ZRFappLog(0, "%s", message);
        std::fclose(out);
        std::remove(temp.c_str());
        return false;
    };
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return fail("inflate error");
    // Ends the inflate state on every return after a successful inflateInit, the fail paths
    // included.
    struct InflateEnd {
        z_stream* z;
        ~InflateEnd() { inflateEnd(z); }
    } guard{&zs};
    if (std::fseek(file_, e.offset, SEEK_SET) != 0) return fail("can't seek");
    int64_t remaining = e.length;
    for (;;) {
        if (zs.avail_in == 0) {
            size_t want = static_cast<size_t>(std::min<int64_t>(bufferSize_, remaining));
            size_t got = want > 0 ? std::fread(in_.get(), 1, want, file_) : 0;
            if (got == 0) return fail("can't read");
            remaining -= static_cast<int64_t>(got);
            zs.next_in = in_.get();
            zs.avail_in = static_cast<uInt>(got);
        }
        zs.next_out = out_.get();
        zs.avail_out = static_cast<uInt>(bufferSize_);
        int rc = inflate(&zs, Z_NO_FLUSH);
        // Z_BUF_ERROR only means no progress with these buffers; the loop then refills the input
        // or empties the output and tries again.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return fail("inflate error");
        size_t produced = static_cast<size_t>(bufferSize_) - zs.avail_out;
        if (produced > 0 && std::fwrite(out_.get(), 1, produced, out) != produced) {
            ZRFappLog(0, "%s write error", targetPath);
            std::fclose(out);
            std::remove(temp.c_str());
            return false;
        }
        if (rc == Z_STREAM_END) break;
    }
    // Flushed and synced before the rename so the data is on disk before it replaces the target;
    // fclose runs even when the flush failed.
    bool ok = std::fflush(out) == 0 && fsync(fileno(out)) == 0;
    ok = std::fclose(out) == 0 && ok;
    if (!ok || std::rename(temp.c_str(), target.c_str()) != 0) {
        ZRFappLog(0, "%s write error", targetPath);
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

// A refused or failed entry does not stop the others; the result is false when any entry failed,
// and with commit each extracted file is committed through the write filter at once.
bool ZRFupdatePackage::ExtractAll(bool commit) {
    bool all = true;
    for (int i = 0; i < EntryCount(); ++i) {
        const Entry& e = directory_[i];
        if (e.kind != kKindFile) continue;
        const std::string target = TargetPath(e);
        // With a target folder only the stored name is used; without one the whole stored path.
        const char* name = std::strrchr(e.path, '\\');
        if (name == nullptr) name = std::strrchr(e.path, '/');
        // Checks exactly what TargetPath uses: with a folder, "bin\..\app" is checked only as
        // "app".
        const bool safe =
            targetFolder_[0] != 0 ? SafePath(name != nullptr ? name + 1 : e.path) : SafePath(e.path);
        if (!safe) {
            ZRFappLog(0, "%s: path refused", e.path);
            all = false;
            continue;
        }
        if (!Extract(i, target.c_str())) {
            all = false;
            continue;
        }
        if (commit && !ZRFsys::WriteFilterCommit(target.c_str())) all = false;
    }
    return all;
}

// True at the first required entry whose target path does not exist; an error while checking also
// counts as missing.
bool ZRFupdatePackage::AnyRequiredMissing() {
    for (const Entry& e : directory_) {
        if (e.kind != kKindRequired) continue;
        std::error_code ec;
        if (!std::filesystem::exists(platform::native_path(TargetPath(e)), ec)) return true;
    }
    return false;
}

// zlib's crc32 takes a uInt length, so the data goes in pieces of at most 2^30 bytes; chaining
// them gives the same CRC as one pass, and empty input gives crc32's start value.
uint32_t ZRFapp::Crc32(const uint8_t* bytes, size_t length) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (length > 0) {
        uInt piece = static_cast<uInt>(std::min<size_t>(length, 1u << 30));
        crc = crc32(crc, bytes, piece);
        bytes += piece;
        length -= piece;
    }
    return static_cast<uint32_t>(crc);
}

// True only when the file has at least 60 bytes, its version is greater (unsigned) than the
// current header's, and the CRC-32 from kImageDataAt to the end equals the one stored at
// kImageCrcAt; currentHeader must hold kImageMinSize bytes.
bool ZRFapp::IsNewerImage(const uint8_t* currentHeader, const char* path) {
    std::error_code ec;
    const std::string native = platform::native_path(path);
    const auto size = std::filesystem::file_size(native, ec);
    if (ec || size < kImageMinSize || currentHeader == nullptr) return false;
    std::FILE* f = std::fopen(native.c_str(), "rb");
    if (f == nullptr) return false;
    // Read piece by piece: a file of any size is read whole without holding it in memory, and a
    // file that cannot be read gives false.
    std::vector<uint8_t> piece(kImageReadPiece);
    uint8_t head[kImageMinSize];
    bool read = std::fread(head, 1, sizeof head, f) == sizeof head;
    // The rest is read only for a newer version; an older or equal one returns false without a
    // CRC.
    bool newer = read && Le32(head + kImageVersionAt) > Le32(currentHeader + kImageVersionAt);
    uLong crc = crc32(0L, Z_NULL, 0);
    if (newer) crc = crc32(crc, head + kImageDataAt, static_cast<uInt>(sizeof head - kImageDataAt));
    // E.g. a 100-byte file: the CRC covers bytes 32 to 59 of the head, then the 40 bytes left.
    uint64_t left = size - sizeof head;
    while (newer && left > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
        if (std::fread(piece.data(), 1, want, f) != want) {
            read = false;
            break;
        }
        crc = crc32(crc, piece.data(), static_cast<uInt>(want));
        left -= want;
    }
    std::fclose(f);
    if (!read || !newer) return false;
    return static_cast<uint32_t>(crc) == Le32(head + kImageCrcAt);
}
