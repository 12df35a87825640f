// Files dropped on the panel: a queue entry saved from another machine (its file name names
// the queue and ends with "_<stored name>", as the web pages save it: SavedEntryName) and its
// companion files beside it
// ("<stored name>.<ext>+<2 characters><job-store folder>").
//
// A dropped file comes from outside, so it is checked before anything is taken: the path is
// bounded, the entry must be exactly one whole record of the kind its queue holds with a
// terminated stored name made of the stored-name characters, it is imported in state 0 (a
// drop never prints), and companion files go only into the job store's own folders under a
// name that starts with the stored name and holds no path.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "corelib/filesystem/filesystem.h"
#include "frameworklib/log/zrf_log.h"
#include "operator/queue_load.h"
#include "operator/vn_panel.h"
#include "platform/os/paths.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/jobstore/queue_entry.h"
#include "printserver/jobstore/store_paths.h"

namespace fs = std::filesystem;

namespace {

int Channel() {
    static const int channel = ZRFlog::Instance()->RegisterChannel("Varnolt");
    return channel;
}

// The queues a drop can fill, in the order their names are looked for in the path.
constexpr const char* kDropQueues[] = {"Source.db",      "Source_Archive.db", "Source_Trash.db", "Out.db",
                                       "Out_Printed.db", "Out_Archive.db",    "Out_Trash.db"};
constexpr int kSourceQueues = 3;  // the first three hold image entries
// The job store's folders that companion files may go to.
constexpr const char* kStoreFolders[] = {"data", "layout", "receiving", "source"};
constexpr std::size_t kStoredNameMax = QueueEntry::kNameSize - 1;
constexpr int kMaxDotsPerPixel = 8;    // dot sizes of a job header
constexpr int kMaxLayoutImages = 128;  // images one layout holds
constexpr int kMaxEntryState = 13;     // the highest state an output entry takes

// A stored name is "%d-%d": digits and '-' only.
bool StoredName(std::string_view s) {
    if (s.empty() || s.size() > kStoredNameMax) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

QueueDbase* QueueByIndex(int i) {
    const JobQueues& q = StoreQueues();
    QueueDbase* all[] = {q.source,     q.sourceArchive, q.sourceTrash, q.out,
                         q.outPrinted, q.outArchive,    q.outTrash};
    return i >= 0 && i < 7 ? all[i] : nullptr;
}

// The text of a fixed field is terminated inside it.
bool Terminated(const uint8_t* field, std::size_t size) {
    return std::memchr(field, 0, size) != nullptr;
}

}  // namespace

bool VNpanel::ImportEntry(const std::string& path, int queueIndex, std::string* stored) {
    QueueDbase* queue = QueueByIndex(queueIndex);
    if (queue == nullptr) return false;
    std::vector<uint8_t> bytes(QueueEntry::kSize + 1);
    std::FILE* f = std::fopen(platform::native_path(path).c_str(), "rb");
    if (f == nullptr) {
        ZRFlog::Instance()->Print(Channel(), "Dropped file %s: cannot open", path.c_str());
        return false;
    }
    const std::size_t n = std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    if (n != QueueEntry::kSize) {
        ZRFlog::Instance()->Print(Channel(), "Dropped file %s: %zu bytes, not one queue entry", path.c_str(),
                                  n);
        return false;
    }
    const uint8_t* b = bytes.data();
    if (!Terminated(b + QueueEntry::kNameOffset, QueueEntry::kNameSize) ||
        !StoredName(reinterpret_cast<const char*>(b + QueueEntry::kNameOffset))) {
        ZRFlog::Instance()->Print(Channel(), "Dropped file %s: no valid stored name", path.c_str());
        return false;
    }
    QueueEntry entry;
    entry.Deserialize(std::span<const uint8_t, QueueEntry::kSize>(b, QueueEntry::kSize), false);
    const bool imageQueue = queueIndex < kSourceQueues;
    bool rightKind = false;
    if (imageQueue) {
        // An image entry carries its job header: a picture with a size, a resolution, a mode
        // letter and a dot size (the same bytes of a layout entry hold counters and floats).
        const JobHeader h = entry.Header();
        const bool letter =
            (h.modeLetter >= 'A' && h.modeLetter <= 'Z') || (h.modeLetter >= 'a' && h.modeLetter <= 'z');
        rightKind = h.width > 0 && h.height > 0 && h.xResolution > 0 && h.yResolution > 0 && letter &&
                    h.dotsPerPixel >= 1 && h.dotsPerPixel <= kMaxDotsPerPixel &&
                    Terminated(b + QueueEntry::kHeaderOffset, kJobNameSize);
    } else {
        // A layout entry: one to the most images a layout holds, copies, a queue state and
        // terminated texts.
        rightKind = entry.ImageCount() >= 1 && entry.ImageCount() <= kMaxLayoutImages &&
                    entry.Copies() >= 1 && entry.State() <= kMaxEntryState &&
                    Terminated(b + QueueEntry::kLayoutNameOffset, QueueEntry::kLayoutNameSize) &&
                    Terminated(b + QueueEntry::kLayoutTextOffset, QueueEntry::kLayoutTextSize);
        entry.SetState(0);  // imported, never printed by being dropped
    }
    if (!rightKind) {
        ZRFlog::Instance()->Print(Channel(), "Dropped file %s: not an entry of %s", path.c_str(),
                                  queue->Name());
        return false;
    }
    // Invariant: one stored name is held by at most one entry of the job store, since it names
    // the files that deleting any entry of that name removes.
    const std::string name = reinterpret_cast<const char*>(b + QueueEntry::kNameOffset);
    const JobQueues& q = StoreQueues();
    const std::vector<QueueDbase*> family =
        imageQueue ? std::vector<QueueDbase*>{q.receiving, q.source, q.sourceArchive, q.sourceTrash}
                   : std::vector<QueueDbase*>{q.out, q.outActive, q.outPrinted, q.outArchive, q.outTrash};
    std::optional<QueueLocks> locks;
    if (imageQueue)
        locks.emplace({q.receiving, q.source, q.sourceArchive, q.sourceTrash, queue});
    else
        locks.emplace({q.out, q.outActive, q.outPrinted, q.outArchive, q.outTrash, queue});
    for (QueueDbase* held : family) {
        if (held != nullptr && held->IndexOf(name) >= 0) {
            ZRFlog::Instance()->Print(Channel(), "Dropped file %s: entry %s is already in %s; not taken again",
                                      path.c_str(), name.c_str(), held->Name());
            return false;
        }
    }
    if (queue->Append(entry, true) < 0) return false;
    *stored = name;
    return true;
}

void VNpanel::CopyCompanions(const std::string& path, const std::string& stored) {
    // The record says whose files these are; a file renamed after saving ("... (1)", another
    // stored name) must not bring, or overwrite, another entry's files.
    if (SavedEntryStoredName(path) != stored)
        ZRFlog::Instance()->Print(Channel(), "Dropped file %s holds entry %s: its files are taken",
                                  path.c_str(), stored.c_str());
    const std::size_t sep = path.find_last_of("\\/");
    const std::string folder = sep == std::string::npos ? std::string(".") : path.substr(0, sep);
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(platform::native_path(folder), ec)) {
        const std::string name = e.path().filename().string();
        if (name.compare(0, stored.size(), stored) != 0 || !e.is_regular_file(ec)) continue;
        const std::size_t plus = name.rfind('+');
        if (plus == std::string::npos || plus + 3 > name.size()) continue;
        const std::string target = name.substr(0, plus);
        const std::string sub = name.substr(plus + 3);
        bool known = false;
        for (const char* d : kStoreFolders) known = known || sub == d;
        // The target is the stored name and an extension: no separators, no "..".
        const std::string ext = target.substr(stored.size());
        const bool plain = ext.empty() || (ext[0] == '.' && ext.find_first_of("/\\") == std::string::npos &&
                                           ext.find("..") == std::string::npos);
        if (!known || !plain) {
            ZRFlog::Instance()->Print(Channel(), "Dropped companion %s refused", name.c_str());
            continue;
        }
        const std::string to = std::string(QueueDbase::kFolder) + "\\" + sub + "\\" + target;
        fs::copy_file(e.path(), platform::native_path(to), fs::copy_options::overwrite_existing, ec);
        if (ec) ZRFlog::Instance()->Print(Channel(), "Dropped companion %s not copied", name.c_str());
    }
}

bool VNpanel::DropFile(const std::string& path) {
    if (path.empty() || path.size() > kDropPathMax) {
        ZRFlog::Instance()->Print(Channel(), "Dropped file refused: path of %zu characters", path.size());
        return false;
    }
    // The queue is named in the file's own name (a folder named like a queue does not count).
    const std::size_t sep = path.find_last_of("\\/");
    const std::string file = sep == std::string::npos ? path : path.substr(sep + 1);
    int queueIndex = -1;
    for (int i = 0; i < 7 && queueIndex < 0; ++i)
        if (file.find(kDropQueues[i]) != std::string::npos) queueIndex = i;
    if (queueIndex < 0) {
        outputView_->Draw();
        return false;
    }
    std::string stored;
    const bool imported = ImportEntry(path, queueIndex, &stored);
    // Companion files only with an entry taken: a refused entry brings no files in.
    if (imported) CopyCompanions(path, stored);
    if (queueIndex < kSourceQueues)
        sourceView_->Draw();
    else
        outputView_->Draw();
    return imported;
}
