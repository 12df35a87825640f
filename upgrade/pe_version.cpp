/*
 * Reads the fixed version record of a PE image by following its headers, section table and
 * resource tree with bounded reads instead of loading the file. Reader does every little-endian
 * read and refuses any range past the file's end. file_offset maps an image address to a file
 * offset, and directory_entry picks one entry of a resource directory. readFixedVersion chains
 * these and returns nullopt at the first failed read or check; readFileVersion formats its result
 * as four dotted numbers.
 */
#include "upgrade/pe_version.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

namespace zr::upgradelib::pe {
namespace {

constexpr uint32_t kResourceTypeVersion = 16;
constexpr uint32_t kFixedInfoSignature = 0xFEEF04BD;
// Limits against crafted files: a real image has a handful of sections and resource entries.
constexpr uint16_t kMaxSections = 96;
constexpr uint32_t kMaxDirectoryEntries = 4096;
constexpr uint32_t kMaxVersionResource = 64 * 1024;

class Reader {
  public:
    // The size is taken once at open; if the file cannot be opened, size_ stays 0 and every read
    // fails.
    explicit Reader(const std::string& path) : in_(path, std::ios::binary) {
        if (in_) {
            in_.seekg(0, std::ios::end);
            size_ = static_cast<uint64_t>(in_.tellg());
        }
    }
    bool ok() const { return static_cast<bool>(in_); }

    bool read(uint64_t offset, void* out, size_t n) {
        // offset is compared first so size_ - offset cannot wrap; 4 bytes at offset 10 of a
        // 12-byte file are refused.
        if (offset > size_ || n > size_ - offset) return false;
        // A short earlier read leaves the stream failed, and seekg would then do nothing; clear()
        // lets each read start fresh.
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(offset));
        in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
        return static_cast<size_t>(in_.gcount()) == n;
    }
    bool u16(uint64_t offset, uint16_t& v) {
        uint8_t b[2];
        if (!read(offset, b, 2)) return false;
        v = static_cast<uint16_t>(b[0] | (b[1] << 8));
        return true;
    }
    bool u32(uint64_t offset, uint32_t& v) {
        uint8_t b[4];
        if (!read(offset, b, 4)) return false;
        v = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
            (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
        return true;
    }

  private:
    std::ifstream in_;
    uint64_t size_ = 0;
};

struct Section {
    uint32_t virtualAddress = 0;
    uint32_t virtualSize = 0;
    uint32_t rawSize = 0;
    uint32_t rawOffset = 0;
};

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// File offset of an address inside the image, when a section holds it in the file.
std::optional<uint64_t> file_offset(const std::vector<Section>& sections, uint32_t rva, uint32_t length) {
    for (const Section& s : sections) {
        // A section covers the larger of its virtual and raw sizes, but the bytes asked for must
        // lie in its raw data. Example: a section at 0x1000 with raw size 0x400 at file offset
        // 0x600, with rva 0x1100 and length 16, gives delta 0x100 and file offset 0x700.
        const uint32_t span = std::max(s.virtualSize, s.rawSize);
        if (rva >= s.virtualAddress && rva - s.virtualAddress < span) {
            const uint64_t delta = rva - s.virtualAddress;
            if (delta + length > s.rawSize) return std::nullopt;
            return uint64_t{s.rawOffset} + delta;
        }
    }
    return std::nullopt;
}

// The first entry of a resource directory, or the entry with the wanted id (when wanted != 0).
// Returns the entry's offset field.
std::optional<uint32_t> directory_entry(Reader& r, uint64_t dir, uint32_t wanted) {
    uint16_t named = 0, ids = 0;
    // The directory header is 16 bytes, with the named and id counts at 12 and 14; 8-byte entries
    // follow.
    if (!r.u16(dir + 12, named) || !r.u16(dir + 14, ids)) return std::nullopt;
    const uint32_t count = uint32_t{named} + ids;
    if (count == 0 || count > kMaxDirectoryEntries) return std::nullopt;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t name = 0, offset = 0;
        if (!r.u32(dir + 16 + i * 8, name) || !r.u32(dir + 20 + i * 8, offset)) return std::nullopt;
        if (wanted == 0) return offset;
        // Named entries have the top bit of their name field set, so only id entries can match.
        if ((name & 0x80000000u) == 0 && name == wanted) return offset;
    }
    return std::nullopt;
}

}  // namespace

std::optional<FixedVersion> readFixedVersion(const std::string& nativePath) {
    Reader r(nativePath);
    if (!r.ok()) return std::nullopt;
    uint16_t mz = 0;
    uint32_t peOffset = 0, peSig = 0;
    // The file must start with the DOS signature, and the offset stored at 0x3C must point at the
    // PE signature.
    if (!r.u16(0, mz) || mz != 0x5A4D || !r.u32(0x3C, peOffset) || !r.u32(peOffset, peSig) ||
        peSig != 0x00004550)
        return std::nullopt;
    const uint64_t coff = uint64_t{peOffset} + 4;
    uint16_t sectionCount = 0, optionalSize = 0, magic = 0;
    if (!r.u16(coff + 2, sectionCount) || !r.u16(coff + 16, optionalSize)) return std::nullopt;
    if (sectionCount == 0 || sectionCount > kMaxSections) return std::nullopt;
    const uint64_t opt = coff + 20;
    if (!r.u16(opt, magic)) return std::nullopt;
    uint64_t countField = 0, dirs = 0;
    // The magic selects the 32- or 64-bit layout, whose directory count and array sit at different
    // offsets.
    if (magic == 0x10b) {
        countField = opt + 92;
        dirs = opt + 96;
    } else if (magic == 0x20b) {
        countField = opt + 108;
        dirs = opt + 112;
    } else {
        return std::nullopt;
    }
    uint32_t dirCount = 0, rsrcRva = 0, rsrcSize = 0;
    if (!r.u32(countField, dirCount) || dirCount < 3) return std::nullopt;
    // Resources are directory entry 2, so three entries must exist inside the declared optional
    // header.
    if (dirs + 3 * 8 > opt + optionalSize) return std::nullopt;
    if (!r.u32(dirs + 2 * 8, rsrcRva) || !r.u32(dirs + 2 * 8 + 4, rsrcSize) || rsrcRva == 0)
        return std::nullopt;

    std::vector<Section> sections;
    // The section table follows the optional header at 40 bytes per entry.
    const uint64_t table = opt + optionalSize;
    for (uint16_t i = 0; i < sectionCount; ++i) {
        uint8_t raw[40];
        if (!r.read(table + uint64_t{i} * 40, raw, sizeof raw)) return std::nullopt;
        sections.push_back({le32(raw + 12), le32(raw + 8), le32(raw + 16), le32(raw + 20)});
    }
    const auto root = file_offset(sections, rsrcRva, 16);
    if (!root) return std::nullopt;

    // Three levels: type (the version type), name (the first), language (the first).
    uint64_t dir = *root;
    std::optional<uint32_t> entry = directory_entry(r, dir, kResourceTypeVersion);
    for (int level = 1; entry && level < 3; ++level) {
        // Above the language level each entry must point to a subdirectory, whose offset is
        // relative to the root and must stay within rsrcSize.
        if ((*entry & 0x80000000u) == 0) return std::nullopt;
        const uint32_t sub = *entry & 0x7FFFFFFFu;
        if (sub >= rsrcSize) return std::nullopt;
        dir = *root + sub;
        entry = directory_entry(r, dir, 0);
    }
    if (!entry || (*entry & 0x80000000u) != 0 || *entry >= rsrcSize) return std::nullopt;
    uint32_t dataRva = 0, dataSize = 0;
    if (!r.u32(*root + *entry, dataRva) || !r.u32(*root + *entry + 4, dataSize)) return std::nullopt;
    // The header, key and padding take 40 bytes and the fixed record takes 52, so a smaller
    // resource cannot hold the fields read below.
    if (dataSize < 40 + 52 || dataSize > kMaxVersionResource) return std::nullopt;
    const auto data = file_offset(sections, dataRva, dataSize);
    if (!data) return std::nullopt;
    std::vector<uint8_t> buf(dataSize);
    if (!r.read(*data, buf.data(), buf.size())) return std::nullopt;

    // VS_VERSIONINFO: length, value length, type, the key "VS_VERSION_INFO" in UTF-16, padding
    // to four bytes, then the fixed record.
    static const char key[] = "VS_VERSION_INFO";
    // sizeof key is 16, so the loop also requires the UTF-16 terminator after the 15 characters.
    for (size_t i = 0; i < sizeof key; ++i)
        if (le16(buf.data() + 6 + 2 * i) != static_cast<uint8_t>(key[i])) return std::nullopt;
    // 6 header bytes plus 32 key bytes give 38, which rounds up to 40.
    const size_t fixed = (6 + 2 * sizeof key + 3) & ~size_t{3};
    if (le16(buf.data() + 2) < 52 || le32(buf.data() + fixed) != kFixedInfoSignature) return std::nullopt;
    return FixedVersion{le32(buf.data() + fixed + 8), le32(buf.data() + fixed + 12)};
}

std::optional<std::string> readFileVersion(const std::string& nativePath) {
    const auto v = readFixedVersion(nativePath);
    if (!v) return std::nullopt;
    return std::to_string(v->fileVersionMS >> 16) + "." + std::to_string(v->fileVersionMS & 0xFFFF) + "." +
           std::to_string(v->fileVersionLS >> 16) + "." + std::to_string(v->fileVersionLS & 0xFFFF);
}

}  // namespace zr::upgradelib::pe
