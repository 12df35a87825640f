// Parameter backups: making, writing, reading (with the older parameter-file format) and
// restoring them. zlib does the compression.
#include "frameworklib/app/zrf_backup.h"

#include <strings.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/app/zrf_app_internal.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/system/zrf_sys.h"
#include "platform/os/paths.h"

namespace {

// The older parameter file: a fixed header with two file tables, then the zlib stream.
constexpr size_t kOldHeaderSize = 3884;
// The parameter table of 32 records of 64 bytes runs from offset 44 to 44 + 2048 = 2092, where the
// media table starts, and 64 media records of 28 bytes end at 2092 + 1792 = 3884, the header size
// after which the zlib stream begins.
constexpr size_t kOldParmTable = 44;  // 64 records of name[24], title[36], int32 size
constexpr size_t kOldParmRecord = 64;
constexpr int kOldParmCount = 32;
constexpr size_t kOldMediaTable = 2092;  // 64 records of name[24], int32 size
constexpr size_t kOldMediaRecord = 28;
constexpr int kOldMediaCount = 64;

// The readers and writers use little-endian order whatever the host, as the file layout requires.
// Example: the bytes FE FF give 0xFFFE, which the int16_t cast turns into -2.
int16_t GetI16(const uint8_t* p) {
    return static_cast<int16_t>(p[0] | (p[1] << 8));
}
int32_t GetI32(const uint8_t* p) {
    // Each byte is widened to uint32_t before shifting, so p[3] << 24 cannot shift into the sign
    // bit of a plain int.
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}
void PutI16(uint8_t* p, int16_t v) {
    p[0] = static_cast<uint8_t>(v);
    // The high byte is taken from the unsigned form, so a negative value is shifted logically and
    // not arithmetically.
    p[1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
}
void PutI32(uint8_t* p, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

// Copies a text field, false when it has no terminator inside the field.
bool CopyField(char* out, const uint8_t* in, size_t size) {
    // A terminator must lie inside the field. After that the whole field is copied, including any
    // bytes after the terminator, so out must hold size bytes.
    if (std::memchr(in, 0, size) == nullptr) return false;
    std::memcpy(out, in, size);
    return true;
}

void SetField(char* out, size_t size, const char* text) {
    // The field is zeroed first so the bytes after the text are zero in a written file. snprintf
    // cuts text longer than size - 1 and always terminates it. A null text becomes empty.
    std::memset(out, 0, size);
    std::snprintf(out, size, "%s", text ? text : "");
}

// Entry layout: path at 0 (36 bytes), title at 36 (44 bytes), time at 80, size at 84, 88 bytes in
// all, which is kSize.
void PutEntry(uint8_t* p, const ZRFbackupEntry& e) {
    std::memcpy(p, e.path, ZRFbackupEntry::kPathSize);
    std::memcpy(p + 36, e.title, ZRFbackupEntry::kTitleSize);
    PutI32(p + 80, e.time);
    PutI32(p + 84, e.size);
}

// Inflates exactly `raw` bytes; false when the stream is bad or gives another length.
bool Inflate(const uint8_t* packed, size_t packedSize, size_t raw, std::vector<uint8_t>* out) {
    out->assign(raw, 0);
    uLongf length = static_cast<uLongf>(raw);
    // One more byte of room shows a stream that inflates to more than announced.
    std::vector<uint8_t> room(raw + 1);
    const int rc = uncompress(room.data(), &length, packed, static_cast<uLong>(packedSize));
    // A stream that inflates past raw bytes makes uncompress return an error, and a shorter one
    // leaves length below raw. Both cases are refused, so out is only filled with exactly raw
    // bytes.
    if (rc != Z_OK || length != raw) return false;
    std::memcpy(out->data(), room.data(), raw);
    return true;
}

bool IsAccountFile(const char* path) {
    // The match is case-insensitive and may fall anywhere in the path, so "Media/USERS.DAT.old"
    // counts as an account file too.
    return strcasestr(path, "admins.dat") != nullptr || strcasestr(path, "users.dat") != nullptr;
}

// What a backup may write: a parameter file (a plain ".par" name in the working directory) or
// a plain name in "Media/". No folders above, no absolute paths, no drive letters.
bool RestorablePath(const char* path) {
    // Examples: "machine.par" passes. "Media/logo.png" passes once the prefix is stripped.
    // "Media/sub/x" fails because a '/' remains. "../x.par", "C:x" and "/x" fail on "..", ':' and
    // the leading '/'. "Media/" alone becomes empty and fails.
    std::string p = path;
    if (p.empty() || p.find("..") != std::string::npos || p.find('\\') != std::string::npos ||
        p.find(':') != std::string::npos || p.front() == '/')
        return false;
    if (p.rfind("Media/", 0) == 0) p.erase(0, 6);
    if (p.empty() || p.find('/') != std::string::npos) return false;
    return true;
}

bool RestorableEntry(const ZRFbackupEntry& e) {
    // Markers and account files pass without a path check because the restore never writes them.
    // Any other entry needs a Media file or a case-sensitive ".par" name longer than ".par"
    // itself, so "X.PAR" is refused here.
    if (e.IsMarker() || IsAccountFile(e.path)) return true;
    if (!RestorablePath(e.path)) return false;
    const size_t n = std::strlen(e.path);
    return std::strncmp(e.path, "Media/", 6) == 0 || (n > 4 && std::strcmp(e.path + n - 4, ".par") == 0);
}

// A parameter file of the working directory (what Load reads); Media files are not.
bool IsParameterFile(const char* path) {
    const size_t n = std::strlen(path);
    // The suffix test here ignores case. A path with any '/' is excluded, so "Media/a.par" is not
    // a parameter file.
    return std::strchr(path, '/') == nullptr && n > 4 && strcasecmp(path + n - 4, ".par") == 0;
}

ZRFbackup* Fail(std::string* message, const char* text) {
    // The message is set only when one is asked for. The null result lets callers write return
    // Fail(...), and their unique_ptr frees the partly built record.
    if (message) *message = text;
    return nullptr;
}

// Converts a version-0 file into the read form. The entries are a "[TITLE] Parameters" marker, the
// parameter records, a "[COLUMN]" marker, a "[TITLE] Media Settings" marker, then the media
// records under "Media/". The stream is then inflated into data.
ZRFbackup* ReadOld(const uint8_t* bytes, size_t size, std::string* message) {
    // An empty file is reported apart from a merely short one.
    if (size == 0) return Fail(message, "Invalid parameter file length!");
    if (size < kOldHeaderSize) return Fail(message, "Invalid parameter file!");
    auto record = std::make_unique<ZRFbackup>();
    record->version = ZRFbackup::kVersion;
    // The name lies at offset 4 in 32 bytes and must hold a terminator.
    if (!CopyField(record->name, bytes + 4, ZRFbackup::kNameSize))
        return Fail(message, "Invalid parameter file!");
    record->time = GetI32(bytes + 36);
    const int32_t raw = GetI32(bytes + 40);
    // raw is bounded before Inflate allocates raw + 1 bytes.
    if (raw < 0 || raw > ZRFbackup::kMaxRawSize) return Fail(message, "Invalid parameter file length!");

    // Every entry takes the file's creation time. SetField cuts text to the field sizes, so
    // "Media/" plus a 24-character name (30 bytes) still fits the 36-byte path.
    auto add = [&](const char* path, const char* title, int32_t size) {
        ZRFbackupEntry e;
        SetField(e.path, sizeof e.path, path);
        SetField(e.title, sizeof e.title, title);
        e.time = record->time;
        e.size = size;
        record->entries.push_back(e);
    };
    int64_t total = 0;
    add("[TITLE]", "Parameters", 0);
    for (int i = 0; i < kOldParmCount; ++i) {
        const uint8_t* r = bytes + kOldParmTable + i * kOldParmRecord;
        // The extra zero byte in each buffer ends the text even when the 24- or 36-byte field
        // holds no terminator.
        char name[25] = {}, title[37] = {};
        std::memcpy(name, r, 24);
        std::memcpy(title, r + 24, 36);
        // The first record with an empty name ends the table, and later records are not read.
        if (name[0] == 0) break;
        const int32_t n = GetI32(r + 60);
        if (n < 0) return Fail(message, "Invalid parameter file!");
        // The sum is kept in int64 so that up to 96 int32 sizes cannot overflow.
        total += n;
        add(name, title, n);
    }
    add("[COLUMN]", "", 0);
    add("[TITLE]", "Media Settings", 0);
    for (int i = 0; i < kOldMediaCount; ++i) {
        const uint8_t* r = bytes + kOldMediaTable + i * kOldMediaRecord;
        char name[25] = {};
        std::memcpy(name, r, 24);
        if (name[0] == 0) break;
        const int32_t n = GetI32(r + 24);
        if (n < 0) return Fail(message, "Invalid parameter file!");
        total += n;
        // Media entries use the bare name as their title.
        add(("Media/" + std::string(name)).c_str(), name, n);
    }
    // Example: parameters of 100 and 50 bytes and one media file of 30 give 180, which must equal
    // raw. This lets the entries' sizes cut data exactly.
    if (total != raw) return Fail(message, "Invalid parameter file!");
    if (!Inflate(bytes + kOldHeaderSize, size - kOldHeaderSize, static_cast<size_t>(raw), &record->data))
        return Fail(message, "Parameter file decompression error!");
    // packedSize stays 0 and raw is true, so FileBytes gives nothing for this record.
    record->rawSize = raw;
    record->raw = true;
    return record.release();
}

}  // namespace

std::string ZRFbackupText(const char* field, int size) {
    // strnlen stops at size, so a field without a terminator yields at most size characters.
    return std::string(field, strnlen(field, static_cast<size_t>(size)));
}

// Only a file-form record has bytes. Example: 3 entries and 500 packed bytes give 48 + 88 × 4 +
// 500 = 900. The fourth, zeroed slot is the spare entry slot, and data starts at 48 + 88 × (n +
// 1).
std::vector<uint8_t> ZRFbackup::FileBytes() const {
    std::vector<uint8_t> out;
    if (raw) return out;
    const size_t n = entries.size();
    out.assign(kHeaderSize + ZRFbackupEntry::kSize * (n + 1) + data.size(), 0);
    PutI16(out.data(), version);
    // The count is cast to int16, and WriteBackup keeps it at most 1024.
    PutI16(out.data() + 2, static_cast<int16_t>(n));
    std::memcpy(out.data() + 4, name, kNameSize);
    PutI32(out.data() + 36, time);
    PutI32(out.data() + 40, rawSize);
    PutI32(out.data() + 44, packedSize);
    for (size_t i = 0; i < n; ++i) PutEntry(out.data() + kHeaderSize + ZRFbackupEntry::kSize * i, entries[i]);
    if (!data.empty())
        std::memcpy(out.data() + kHeaderSize + ZRFbackupEntry::kSize * (n + 1), data.data(), data.size());
    return out;
}

// items ends at an entry with an empty path, or is null. Each file is read whole and appended to
// raw, and its entry records its modification time and the bytes read. Markers carry no data. A
// missing or non-regular file gets no entry at all.
ZRFbackup* ZRFapp::WriteBackup(const char* name, const ZRFbackupEntry* items) {
    auto record = std::make_unique<ZRFbackup>();
    std::vector<uint8_t> raw;
    for (const ZRFbackupEntry* item = items; item && item->path[0]; ++item) {
        // Entries past kMaxEntries are dropped, so the restore selection flags cover every index.
        if (static_cast<int>(record->entries.size()) >= ZRFbackup::kMaxEntries) break;
        ZRFbackupEntry e;
        // ZRFbackupText bounds the read of the caller's fields even when they hold no terminator.
        SetField(e.path, sizeof e.path, ZRFbackupText(item->path, ZRFbackupEntry::kPathSize).c_str());
        SetField(e.title, sizeof e.title, ZRFbackupText(item->title, ZRFbackupEntry::kTitleSize).c_str());
        if (!e.IsMarker()) {
            const std::string native = platform::native_path(e.path);
            struct stat st;
            if (::stat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // missing: left out
            std::FILE* f = std::fopen(native.c_str(), "rb");
            if (!f) continue;
            const size_t at = raw.size();
            raw.resize(at + static_cast<size_t>(st.st_size));
            const size_t got = std::fread(raw.data() + at, 1, static_cast<size_t>(st.st_size), f);
            std::fclose(f);
            // The buffer shrinks to the bytes actually read, so a file shorter than stat reported,
            // or a read error, still leaves the entry sizes summing to rawSize.
            raw.resize(at + got);
            e.time = static_cast<int32_t>(st.st_mtime);
            e.size = static_cast<int32_t>(got);
        }
        record->entries.push_back(e);
    }
    // packed goes in as the buffer size and comes back as the compressed length, to which data is
    // then cut.
    uLongf packed = static_cast<uLongf>(raw.size() + 10000);
    record->data.resize(packed);
    if (compress2(record->data.data(), &packed, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK)
        return nullptr;
    record->data.resize(packed);
    record->version = ZRFbackup::kVersion;
    SetField(record->name, sizeof record->name, name);
    // The creation time is truncated to int32 to fit the header field.
    record->time = static_cast<int32_t>(std::time(nullptr));
    record->rawSize = static_cast<int32_t>(raw.size());
    record->packedSize = static_cast<int32_t>(packed);
    return record.release();
}

int ZRFapp::BackupSize(const ZRFbackup* record) {
    // The arithmetic matches FileBytes. For a record built by WriteBackup it equals
    // FileBytes().size(). For a read record packedSize is the file's value, or 0 for an older
    // file.
    if (!record) return 0;
    return ZRFbackup::kHeaderSize + ZRFbackupEntry::kSize * (static_cast<int>(record->entries.size()) + 1) +
           record->packedSize;
}

// The record is deleted only when free is set and the write succeeded, so on failure the caller
// still owns it. A read record has no file bytes, so an empty file is written.
bool ZRFapp::WriteBackupFile(const char* path, ZRFbackup* record, bool free) {
    if (!record || !path) return false;
    const std::vector<uint8_t> bytes = record->FileBytes();
    std::FILE* f = std::fopen(platform::native_path(path).c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose is checked because buffered data may only fail to write at close. It runs before ok
    // is combined, so the file is closed either way.
    ok = (std::fclose(f) == 0) && ok;
    if (ok && free) delete record;
    return ok;
}

// The checks run in order: version, header size, bounded counts, list length, packed length, each
// entry's fields and sizes, the size total against raw, then an inflate to exactly raw bytes.
// Nothing is allocated from the file's numbers before the bounds pass.
ZRFbackup* ZRFapp::ReadBackupData(const uint8_t* bytes, size_t size, std::string* message) {
    if (message) message->clear();
    if (!bytes || size < 2) return Fail(message, "<Invalid backup file header>");
    const int16_t version = GetI16(bytes);
    // Below 100 only version 0, the older file, is accepted. Any higher version is read with the
    // current layout.
    if (version < ZRFbackup::kVersion) {
        if (version != 0) return Fail(message, "Invalid parameter file!");
        return ReadOld(bytes, size, message);
    }
    // The header plus at least the spare entry slot must be present.
    if (size < ZRFbackup::kHeaderSize + ZRFbackupEntry::kSize)
        return Fail(message, "<Invalid backup file header>");
    const int n = GetI16(bytes + 2);
    const int32_t raw = GetI32(bytes + 40);
    const int32_t packed = GetI32(bytes + 44);
    if (n < 0 || n > ZRFbackup::kMaxEntries || raw < 0 || raw > ZRFbackup::kMaxRawSize || packed < 0)
        return Fail(message, "<Invalid backup file header>");
    // Example: n = 2 gives 48 + 88 × 3 = 312, where the packed data begins. With n at most 1024
    // this cannot overflow.
    const size_t list = ZRFbackup::kHeaderSize + ZRFbackupEntry::kSize * (static_cast<size_t>(n) + 1);
    if (size < list) return Fail(message, "<Invalid backup file list>");
    // The subtraction comes after size >= list has been checked, so it cannot wrap.
    if (size - list < static_cast<size_t>(packed)) return Fail(message, "<Invalid backup file data>");

    auto record = std::make_unique<ZRFbackup>();
    record->version = version;
    if (!CopyField(record->name, bytes + 4, ZRFbackup::kNameSize))
        return Fail(message, "<Invalid backup file header>");
    record->time = GetI32(bytes + 36);
    int64_t total = 0;
    for (int i = 0; i < n; ++i) {
        const uint8_t* p = bytes + ZRFbackup::kHeaderSize + ZRFbackupEntry::kSize * static_cast<size_t>(i);
        ZRFbackupEntry e;
        if (!CopyField(e.path, p, ZRFbackupEntry::kPathSize) ||
            !CopyField(e.title, p + 36, ZRFbackupEntry::kTitleSize))
            return Fail(message, "<Invalid backup file list>");
        e.time = GetI32(p + 80);
        e.size = GetI32(p + 84);
        // Negative sizes are refused so the sums and the size_t casts stay valid, and markers must
        // carry no bytes.
        if (e.size < 0 || (e.IsMarker() && e.size != 0)) return Fail(message, "<Invalid backup file list>");
        total += e.size;
        record->entries.push_back(e);
    }
    // Because the sizes sum to raw, they split the inflated data exactly. RestoreBackupData and
    // BackupForLevel walk data by position and rely on this.
    if (total != raw) return Fail(message, "<Invalid backup file list>");
    if (!Inflate(bytes + list, static_cast<size_t>(packed), static_cast<size_t>(raw), &record->data))
        return Fail(message, "<Backup file decompression error>");
    record->rawSize = raw;
    record->packedSize = packed;
    record->raw = true;
    return record.release();
}

// The file is read in 64 KiB chunks, and reading stops once more than 2 × 64 MiB is held.
// ReadBackupData then judges whatever was read. A null path is reported as not found.
ZRFbackup* ZRFapp::ReadBackup(const char* path, std::string* message) {
    if (message) message->clear();
    std::FILE* f = path ? std::fopen(platform::native_path(path).c_str(), "rb") : nullptr;
    if (!f) return Fail(message, "<Backup file not found>");
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
        if (bytes.size() > static_cast<size_t>(ZRFbackup::kMaxRawSize) * 2) break;  // no backup is this big
    }
    std::fclose(f);
    return ReadBackupData(bytes.data(), bytes.size(), message);
}

namespace {

// The selected parameter files of `record` that start-up could not read: they are not written
// this run, so a restore that holds one restores nothing.
std::vector<std::string> UnreadableSelected(const ZRFbackup& record, const char* selection) {
    // A null selection, or one starting with '*', means every entry. Otherwise selection[i] is the
    // flag for entry i, and entries from index 1024 on are never selected. Markers and account
    // files are skipped because a restore never writes them.
    const bool all = selection == nullptr || selection[0] == '*';
    std::vector<std::string> files;
    for (size_t i = 0; i < record.entries.size(); ++i) {
        const ZRFbackupEntry& e = record.entries[i];
        if (e.IsMarker() || IsAccountFile(e.path)) continue;
        if (!all && (i >= static_cast<size_t>(ZRFbackup::kMaxEntries) || selection[i] == 0)) continue;
        const std::string path = ZRFbackupText(e.path, ZRFbackupEntry::kPathSize);
        if (ZRFparm::Unreadable(path)) files.push_back(path);
    }
    return files;
}

}  // namespace

// Only a read-form record can be restored. Every entry is vetted first, then the unreadable check
// runs, and only then does the lambda given to ZRFparm::RewriteFiles write the selected files,
// listing each written path in written. The lambda's result is the result of the restore.
bool ZRFapp::RestoreBackupData(ZRFbackup* record, const char* selection, int level,
                               std::vector<std::string>* refused) {
    if (!record || !record->raw) return false;
    // The whole list is checked before the first file is written: a backup that names a file
    // it may not write restores nothing.
    for (const ZRFbackupEntry& e : record->entries)
        if (!RestorableEntry(e)) {
            ZRFappLog(0, "Backup refused: entry '%s' is not a parameter file",
                      ZRFbackupText(e.path, ZRFbackupEntry::kPathSize).c_str());
            return false;
        }
    // Nor is one written that start-up could not read.
    if (!UnreadableSelected(*record, selection).empty()) return false;
    const bool all = selection == nullptr || selection[0] == '*';
    // Parameters held in memory take the restored values: no pending save writes the old ones back.
    return ZRFparm::RewriteFiles([&](std::vector<std::string>& written) {
        bool ok = true;
        // position walks data in entry order and advances for every data entry, even a skipped
        // one, so later entries find their bytes. Example: sizes 100 (a.par), 40 (users.dat), 60
        // (Media/x) start at 0, 100 and 140.
        size_t position = 0;
        for (size_t i = 0; i < record->entries.size(); ++i) {
            const ZRFbackupEntry& e = record->entries[i];
            if (e.IsMarker()) continue;
            const size_t size = static_cast<size_t>(e.size);
            // Written this way, the bound cannot overflow, because position never passes
            // data.size(). Returning false stops the walk.
            if (size > record->data.size() - position) return false;
            const uint8_t* data = record->data.data() + position;
            position += size;
            if (IsAccountFile(e.path)) continue;  // accounts are never taken from a backup
            if (!all && (i >= static_cast<size_t>(ZRFbackup::kMaxEntries) || selection[i] == 0)) continue;
            const std::string path = ZRFbackupText(e.path, ZRFbackupEntry::kPathSize);
            std::string content(reinterpret_cast<const char*>(data), size);
            // A parameter file changes only what the restoring user may change.
            if (IsParameterFile(path.c_str()))
                content = ZRFparm::RestrictFileText(path, content, level, refused);
            // Written as the saver writes: a stop at any point leaves the old or the new file.
            if (!ZRFparm::WriteFile(path, content)) {
                // A failed write does not stop the remaining files, but the result becomes false.
                ok = false;
                continue;
            }
            written.push_back(path);
            // A false result here makes the restore fail, yet the path stays in written.
            if (!ZRFsys::WriteFilterCommit(e.path)) ok = false;
        }
        return ok;
    });
}

// Reads the backup, refuses with a message naming any selected file that could not be read at
// start-up, then restores. Refused names are logged and reported even when the restore succeeds.
bool ZRFapp::RestoreBackup(const char* path, const char* selection, std::string* message, int level) {
    if (message) message->clear();
    std::unique_ptr<ZRFbackup> record(ReadBackup(path, message));
    if (!record) return false;
    // RestoreBackupData makes the same check, but only this one builds a message.
    if (const std::vector<std::string> unreadable = UnreadableSelected(*record, selection);
        !unreadable.empty()) {
        std::string names;
        // The names are joined with ", ": {"a.par", "b.par"} gives "a.par, b.par".
        for (const std::string& name : unreadable) names += (names.empty() ? "" : ", ") + name;
        if (message)
            *message = "Nothing restored: " + names +
                       " could not be read when the program started, so it is not written until it is "
                       "mended and the program started again";
        ZRFappLog(0, "Restore refused: %s could not be read at start-up", names.c_str());
        return false;
    }
    std::vector<std::string> refused;
    const bool ok = RestoreBackupData(record.get(), selection, level, &refused);
    if (!refused.empty()) {
        std::string names;
        for (const std::string& name : refused) names += (names.empty() ? "" : ", ") + name;
        ZRFappLog(0, "Restore: %s not restored (access level %d is too low)", names.c_str(), level);
        if (message) *message = "Not restored (needs a higher access level): " + names;
    }
    // The generic text is used only when no more specific message was set.
    if (!ok && message && message->empty()) *message = "<Backup restore failed>";
    return ok;
}

// Takes a file-form record and passes it through FileBytes and ReadBackupData to get checked raw
// contents. Parameter files go through WithoutSecrets for the level, and the result is
// recompressed into a new file-form record. The input is not changed. Null comes back for a read
// record or on any failure.
ZRFbackup* ZRFapp::BackupForLevel(const ZRFbackup* record, int level) {
    if (!record || record->raw) return nullptr;
    const std::vector<uint8_t> bytes = record->FileBytes();
    std::unique_ptr<ZRFbackup> read(ReadBackupData(bytes.data(), bytes.size(), nullptr));
    if (!read) return nullptr;
    std::vector<uint8_t> raw;
    size_t position = 0;
    for (ZRFbackupEntry& e : read->entries) {
        if (e.IsMarker()) continue;
        // The positions stay inside data because ReadBackupData checked that the sizes sum to raw.
        std::string content(reinterpret_cast<const char*>(read->data.data()) + position,
                            static_cast<size_t>(e.size));
        position += static_cast<size_t>(e.size);
        if (IsParameterFile(ZRFbackupText(e.path, ZRFbackupEntry::kPathSize).c_str()))
            content = ZRFparm::WithoutSecrets(content, level);
        // Each size is updated to the filtered length, so the sizes again sum to the new rawSize.
        e.size = static_cast<int32_t>(content.size());
        raw.insert(raw.end(), content.begin(), content.end());
    }
    auto out = std::make_unique<ZRFbackup>();
    uLongf packed = static_cast<uLongf>(raw.size() + 10000);
    out->data.resize(packed);
    if (compress2(out->data.data(), &packed, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK)
        return nullptr;
    out->data.resize(packed);
    out->version = record->version;
    std::memcpy(out->name, record->name, sizeof out->name);
    out->time = record->time;
    out->entries = read->entries;
    out->rawSize = static_cast<int32_t>(raw.size());
    out->packedSize = static_cast<int32_t>(packed);
    return out.release();
}
