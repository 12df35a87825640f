/*
 * Builds every path of the job store from its root and four folders, and never builds one from a
 * name that fails StoredNameValid: StoreFile then returns "", which FileExists treats as absent.
 * NewStoredName keeps a separate NameSource per kind, each under its own mutex. It marks each
 * candidate as issued for its second and checks it against existing files through NameInUse before
 * handing it out. FlushStoreFolders syncs each folder's directory entry on its own.
 */
#include "printserver/jobstore/store_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bitset>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "platform/os/paths.h"

namespace {

// Leaves room for the terminating zero of the kStoredNameSize buffer that NewStoredName formats
// into.
constexpr std::size_t kMaxStoredNameLength = kStoredNameSize - 1;

bool FileExists(const std::string& path) {
    struct stat st;
    // An empty path, which is what StoreFile gives for an invalid name, counts as absent without a
    // system call.
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool NameInUse(StoredNameKind kind, const std::string& name) {
    if (kind == StoredNameKind::Layout) return FileExists(StoreFile(kStoreLayout, name, ".layout"));
    return FileExists(StoreFile(kStoreData, name, ".data")) ||
           FileExists(StoreFile(kStoreData, name, ".index")) ||
           FileExists(StoreFile(kStoreSource, name, ".image")) ||
           FileExists(StoreFile(kStoreReceiving, name, ".data")) ||
           FileExists(StoreFile(kStoreReceiving, name, ".image"));
}

// Names handed out for one second of time: the 8-bit counter goes on from where it was, and a
// value already given in that second (or whose files exist) is skipped. When all 256 are taken
// the next second is used, so a burst never repeats a name.
struct NameSource {
    std::mutex mutex;
    int64_t second = 0;
    std::bitset<256> issued;
    uint32_t counter = 0;
};

// Index 0 serves jobs and index 1 serves layouts, as chosen in NewStoredName.
NameSource g_sources[2];

}  // namespace

std::string StoreRoot() {
    return platform::native_path("D:\\Varnolt");
}

std::string StoreFolder(const char* folder) {
    return StoreRoot() + "/" + folder;
}

std::string StoreFile(const char* folder, std::string_view storedName, const char* ext) {
    if (!StoredNameValid(storedName)) return {};
    return StoreFolder(folder) + "/" + std::string(storedName) + ext;
}

bool StoredNameValid(std::string_view name) {
    if (name.empty() || name.size() > kMaxStoredNameLength) return false;
    std::size_t dash = name.find('-');
    // Rejects a leading '-', a trailing '-' or no '-' at all; a second '-' then fails the digit
    // test below, so "12-3" passes while "-3", "12-" and "1-2-3" fail.
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (i != dash && (name[i] < '0' || name[i] > '9')) return false;
    return true;
}

std::string SavedEntryName(std::string_view queueFile, std::string_view storedName) {
    std::string name(queueFile);
    name += '_';
    name += storedName;
    return name;
}

std::string SavedEntryStoredName(std::string_view fileName) {
    const std::size_t sep = fileName.find_last_of("\\/");
    if (sep != std::string_view::npos) fileName.remove_prefix(sep + 1);
    const std::size_t us = fileName.rfind('_');
    if (us == std::string_view::npos) return {};
    const std::string_view stored = fileName.substr(us + 1);
    return StoredNameValid(stored) ? std::string(stored) : std::string();
}

bool CreateStoreFolders() {
    bool ok = true;
    for (const char* folder : {kStoreData, kStoreLayout, kStoreReceiving, kStoreSource}) {
        std::error_code ec;
        std::filesystem::create_directories(StoreFolder(folder), ec);
        // Checked after the attempt, so a folder that already existed counts as success whatever
        // the error code says.
        ok = ok && std::filesystem::is_directory(StoreFolder(folder), ec);
    }
    return ok;
}

std::string NewStoredName(StoredNameKind kind) {
    NameSource& src = g_sources[kind == StoredNameKind::Job ? 0 : 1];
    std::lock_guard lock(src.mutex);
    const int64_t now = static_cast<int64_t>(::time(nullptr));
    // Only a later second clears the set. A clock at or behind the current second keeps it,
    // including a second pushed past now by an exhausted burst.
    if (now > src.second) {
        src.second = now;
        src.issued.reset();
    }
    for (;;) {
        for (int tries = 0; tries < 256; ++tries) {
            // Goes on from the previous counter rather than from 0; the mask wraps at 256, so
            // counter 257 gives 1.
            const uint32_t c = src.counter++ & 0xFF;
            if (src.issued[c]) continue;
            src.issued[c] = true;
            char name[kStoredNameSize];
            std::snprintf(name, sizeof name, "%d-%d", static_cast<int>(src.second), static_cast<int>(c));
            // A name whose files exist stays marked issued, so it is not tried again within this
            // second.
            if (!NameInUse(kind, name)) return name;
        }
        // All 256 counter values were tried: the next second starts with an empty set.
        ++src.second;
        src.issued.reset();
    }
}

bool FlushStoreFolders(std::initializer_list<const char*> folders) {
    bool ok = true;
    for (const char* folder : folders) {
        const int fd = ::open(StoreFolder(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            ok = false;
            continue;
        }
        // fsync is called before ok is tested, so every folder is still synced after an earlier
        // one failed.
        ok = ::fsync(fd) == 0 && ok;
        ::close(fd);
    }
    return ok;
}
