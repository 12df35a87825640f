#include "printserver/jobstore/queue_dbase.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/os/paths.h"
#include "printserver/jobstore/queue_file.h"
#include "printserver/jobstore/queue_log.h"

namespace {

std::atomic<uint64_t> g_next_rank{0};

std::mutex g_error_mutex;

// The file-backed queues alive in the process, for RetryFailedSaves.
std::mutex g_queues_mutex;
std::vector<QueueDbase*> g_queues;
std::function<void(int32_t, const std::string&)> g_error_handler;

// Guards every queue's list of queues to be saved first (after_); taken after g_queues_mutex
// and a queue's own lock, never before them.
std::mutex g_after_mutex;

// Records serialised per write call during a save: large enough for few system calls, small
// enough not to double the memory of a large queue.
constexpr size_t kRecordsPerWrite = 32;

uint32_t unix_now() {
    return static_cast<uint32_t>(std::time(nullptr));
}

std::string parent_folder(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

QueueDbase::QueueDbase(const char* name, bool clear_runtime, bool do_not_load) : rank_(g_next_rank++) {
    if (name && *name) {
        std::strncpy(name_, name, kNameSize - 1);
        {
            std::lock_guard<std::mutex> lock(g_queues_mutex);
            g_queues.push_back(this);
        }
        if (!do_not_load) {
            Load(clear_runtime);
        } else {
            // The file's size is still checked, so that a damaged file is reported and kept.
            struct stat st;
            if (::stat(FilePath().c_str(), &st) == 0 && st.st_size % QueueEntry::kSize != 0)
                RefuseFile(st.st_size);
        }
    }
}

QueueDbase::~QueueDbase() {
    std::lock_guard<std::mutex> lock(g_queues_mutex);
    g_queues.erase(std::remove(g_queues.begin(), g_queues.end(), this), g_queues.end());
    std::lock_guard<std::mutex> after(g_after_mutex);
    for (QueueDbase* q : g_queues) std::erase(q->after_, this);
}

int QueueDbase::RetryFailedSaves() {
    std::lock_guard<std::mutex> lock(g_queues_mutex);
    // A queue that waits for another's save goes in a later pass, once that one is saved.
    int pending = 0;
    for (size_t pass = 0; pass <= g_queues.size(); ++pass) {
        bool progress = false;
        pending = 0;
        for (QueueDbase* q : g_queues) {
            if (!q->save_pending_.load()) continue;
            // A queue in use is left for the next call, so this never waits on a queue's lock
            // while holding the list (a queue made or destroyed under another's lock waits on it).
            if (q->mutex_.try_lock()) {
                q->WriteFile();
                q->mutex_.unlock();
                if (!q->save_pending_.load()) progress = true;
            }
            if (q->save_pending_.load()) ++pending;
        }
        if (!progress || pending == 0) break;
    }
    return pending;
}

void QueueDbase::SaveAfter(QueueDbase& first) {
    if (&first == this || !first.name_[0] || !name_[0] || !first.save_pending_.load()) return;
    std::lock_guard<std::mutex> lock(g_after_mutex);
    if (std::find(after_.begin(), after_.end(), &first) == after_.end()) after_.push_back(&first);
}

// Under g_after_mutex: whether this queue waits, directly or through others, for `target`.
bool QueueDbase::Reaches(const QueueDbase* target, int depth) const {
    if (depth > 16) return false;
    for (const QueueDbase* q : after_) {
        if (!q->save_pending_.load()) continue;
        if (q == target || q->Reaches(target, depth + 1)) return true;
    }
    return false;
}

// Called with the lock held: whether a queue to be saved before this one still waits for its
// save. Saved ones are forgotten; two queues that wait for each other hold neither up (each
// holds a change the other needs, so no order of the two is safe, and both are saved).
bool QueueDbase::WaitsForAnother() {
    std::lock_guard<std::mutex> lock(g_after_mutex);
    std::erase_if(after_, [](const QueueDbase* q) { return !q->save_pending_.load(); });
    for (const QueueDbase* q : after_)
        if (!q->Reaches(this, 0)) return true;
    return false;
}

std::string QueueDbase::SaveError() const {
    if (!save_pending_.load()) return {};
    const int e = save_errno_.load();
    if (e == 0) return "waits for the save of another queue";
    return std::strerror(e);
}

std::string QueueDbase::UnsavedQueues() {
    std::lock_guard<std::mutex> lock(g_queues_mutex);
    std::string text;
    for (QueueDbase* q : g_queues) {
        if (!q->save_pending_.load()) continue;
        if (!text.empty()) text += ", ";
        text += std::string(q->name_) + " (" + q->SaveError() + ")";
    }
    return text;
}

std::string QueueDbase::FilePath() const {
    if (!name_[0]) return {};
    return platform::native_path(std::string(kFolder) + "\\" + name_);
}

void QueueDbase::Load(bool clear_runtime) {
    const std::string path = FilePath();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return;  // no file yet: empty queue
    if (st.st_size % QueueEntry::kSize != 0) {
        RefuseFile(st.st_size);
        return;
    }
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        queue_log("Queue file %s cannot be opened", name_);
        return;
    }
    const size_t want = static_cast<size_t>(st.st_size) / QueueEntry::kSize;
    std::vector<uint8_t> buf(kRecordsPerWrite * QueueEntry::kSize);
    entries_.reserve(want);
    float total = 0.0f;
    while (entries_.size() < want) {
        const size_t n = std::min(kRecordsPerWrite, want - entries_.size());
        const size_t got = std::fread(buf.data(), QueueEntry::kSize, n, f);
        for (size_t i = 0; i < got; ++i) {
            QueueEntry& e = entries_.emplace_back();
            e.Deserialize(std::span<const uint8_t, QueueEntry::kSize>(buf.data() + i * QueueEntry::kSize,
                                                                      QueueEntry::kSize),
                          !clear_runtime);
            total += e.SizeMb();
        }
        if (got < n) {
            // Only whole records count; a file that shrank under us loads what it holds.
            queue_log("Queue file %s: short read (%zu of %zu entries)", name_, entries_.size(), want);
            break;
        }
    }
    std::fclose(f);
    total_size_.store(total);
    SetCount();
    loaded_whole_.store(entries_.size() == want);
}

// A file the queue refused still holds every entry's place in its queue: it is moved aside
// before the queue's first save could write over it, and the operator is told where it went.
void QueueDbase::RefuseFile(long long size) {
    queue_log("Queue file %s: size %lld is not a multiple of %zu; the queue starts empty", name_, size,
              QueueEntry::kSize);
    refused_pending_.store(true);
    std::string kept;
    KeepRefusedFile(&kept);
    const std::string text = kept.empty() ? std::string(name_) + " damaged, not saved over"
                                          : std::string(name_) + " damaged, kept as " + kept;
    PostError(kErrorQueueFileSize, text);
}

// Called with the lock held or before the queue is shared. True when no refused file waits at
// the queue's path any more; *kept receives the name it was given.
bool QueueDbase::KeepRefusedFile(std::string* kept) {
    if (!refused_pending_.load()) return true;
    const std::string path = FilePath();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {  // gone already: nothing to keep
        refused_pending_.store(false);
        return true;
    }
    for (int n = 1; n <= kMaxRefusedCopies; ++n) {
        const std::string suffix = n == 1 ? ".refused" : ".refused-" + std::to_string(n);
        if (::stat((path + suffix).c_str(), &st) == 0) continue;  // an earlier one is kept too
        if (!queue_file_ops().Rename(path, path + suffix)) break;
        refused_pending_.store(false);
        if (kept) *kept = name_ + suffix;
        queue_log("Queue file %s kept as %s%s", name_, name_, suffix.c_str());
        return true;
    }
    queue_log("Queue file %s could not be kept aside; it is not saved over", name_);
    return false;
}

void QueueDbase::PostError(int32_t code, const std::string& text) {
    std::function<void(int32_t, const std::string&)> handler;
    {
        std::lock_guard<std::mutex> lock(g_error_mutex);
        handler = g_error_handler;
    }
    if (handler) handler(code, text);
}

void QueueDbase::SetErrorHandler(std::function<void(int32_t, const std::string&)> handler) {
    std::lock_guard<std::mutex> lock(g_error_mutex);
    g_error_handler = std::move(handler);
}

void QueueDbase::Lock() {
    mutex_.lock();
}

void QueueDbase::Unlock() {
    mutex_.unlock();
}

void QueueDbase::SetCount() {
    count_.store(static_cast<int32_t>(entries_.size()));
}

void QueueDbase::AddSize(float mb) {
    total_size_.store(total_size_.load() + mb);
}

int32_t QueueDbase::StoredIndex(int32_t view_index) const {
    return view_order_.load() == 1 ? static_cast<int32_t>(entries_.size()) - 1 - view_index : view_index;
}

void QueueDbase::SetViewOrder(int32_t order) {
    view_order_.store(order == 1 ? 1 : 0);
}

int32_t QueueDbase::Clear(bool save) {
    std::lock_guard<QueueDbase> lock(*this);
    entries_.clear();
    entries_.shrink_to_fit();
    SetCount();
    total_size_.store(0.0f);
    if (save) Save(-1);
    return 0;
}

int32_t QueueDbase::AppendLocked(const QueueEntry& entry, bool clear_runtime_and_stamp) {
    QueueEntry& e = entries_.emplace_back(entry);
    if (clear_runtime_and_stamp) {
        e.ClearRuntime();
        e.SetTime(unix_now());
    }
    AddSize(e.SizeMb());
    SetCount();
    return static_cast<int32_t>(entries_.size()) - 1;
}

int32_t QueueDbase::Append(const QueueEntry& entry, bool save) {
    std::lock_guard<QueueDbase> lock(*this);
    const int32_t index = AppendLocked(entry, true);
    if (save) Save(-1);
    return index;
}

int32_t QueueDbase::Insert(const QueueEntry& entry, int32_t stored_index, bool save) {
    std::lock_guard<QueueDbase> lock(*this);
    // The caller keeps the index in range; a stray one lands at the nearer end, never outside.
    const auto at = std::clamp<int64_t>(stored_index, 0, static_cast<int64_t>(entries_.size()));
    entries_.insert(entries_.begin() + at, entry);
    AddSize(entry.SizeMb());
    SetCount();
    if (save) Save(-1);
    return static_cast<int32_t>(entries_.size()) - 1;
}

void QueueDbase::RemoveStored(int32_t stored_index) {
    AddSize(-entries_[stored_index].SizeMb());
    entries_.erase(entries_.begin() + stored_index);
    SetCount();
}

int32_t QueueDbase::Remove(int32_t view_index, bool save) {
    std::lock_guard<QueueDbase> lock(*this);
    if (view_index < 0 || view_index >= static_cast<int32_t>(entries_.size())) return -1;
    RemoveStored(StoredIndex(view_index));
    if (save) Save(-1);
    return Count();
}

int32_t QueueDbase::MoveTo(int32_t view_index, QueueDbase& other, bool save) {
    if (view_index < 0 || view_index >= Count()) return -1;
    QueueLockPair locks(*this, other);
    // Checked again under the locks: another thread may have shrunk the queue meanwhile.
    if (view_index >= static_cast<int32_t>(entries_.size())) return -1;
    const int32_t stored = StoredIndex(view_index);
    QueueEntry moving = entries_[stored];
    moving.ClearRuntime();
    other.Append(moving, true);  // the destination file is always rewritten
    SaveAfter(other);            // this file loses the entry only once the other holds it
    RemoveStored(stored);
    if (save) Save(-1);
    return Count();
}

int32_t QueueDbase::MoveByName(std::string_view name, QueueDbase& other, bool /*save*/, bool* saved) {
    QueueLockPair locks(*this, other);
    if (saved) *saved = false;
    if (&other == this) return Count();
    bool moved = false;
    for (size_t i = 0; i < entries_.size();) {
        if (entries_[i].Name() == name) {
            other.AppendLocked(entries_[i], true);
            RemoveStored(static_cast<int32_t>(i));  // drops the entry's hold on its job
            moved = true;
        } else {
            ++i;
        }
    }
    // The destination file is rewritten once for all of them.
    if (moved) {
        const bool ok = other.Save(-1);
        if (saved) *saved = ok;
        SaveAfter(other);
    }
    return Count();
}

int32_t QueueDbase::MoveRangeTo(int32_t first, int32_t end, QueueDbase& other, bool save) {
    QueueLockPair locks(*this, other);
    const auto count = static_cast<int32_t>(entries_.size());
    if (first < 0 || first >= count || end < 0 || end > count) return -1;
    if (&other == this) return count;
    for (int32_t v = first; v < end; ++v) {
        const QueueEntry& e = entries_[StoredIndex(v)];
        if (e.mark) other.Append(e, false);
    }
    RemoveMarked(false);
    if (save) {
        // The entries reach the other file before they leave this one.
        other.Save(-1);
        SaveAfter(other);
        Save(-1);
    }
    return Count();
}

int32_t QueueDbase::Move(int32_t a, int32_t b, bool save) {
    std::lock_guard<QueueDbase> lock(*this);
    const auto count = static_cast<int32_t>(entries_.size());
    if (a < 0 || a >= count || b < 0 || b >= count) return -1;
    // In a reversed view the positions map crosswise, so the item seen at b lands where a is seen.
    const int32_t from = view_order_.load() == 1 ? count - 1 - b : a;
    const int32_t to = view_order_.load() == 1 ? count - 1 - a : b;
    auto it = entries_.begin();
    if (from < to)
        std::rotate(it + from, it + from + 1, it + to + 1);
    else if (from > to)
        std::rotate(it + to, it + from, it + from + 1);
    if (save) Save(-1);
    return count;
}

int32_t QueueDbase::Swap(int32_t a, int32_t b) {
    std::lock_guard<QueueDbase> lock(*this);
    const auto count = static_cast<int32_t>(entries_.size());
    if (a < 0 || a >= count || b < 0 || b >= count) return -1;
    std::swap(entries_[StoredIndex(a)], entries_[StoredIndex(b)]);
    return count;
}

int32_t QueueDbase::RemoveMarked(bool save) {
    std::lock_guard<QueueDbase> lock(*this);
    float dropped = 0.0f;
    for (const QueueEntry& e : entries_)
        if (e.mark) dropped += e.SizeMb();
    std::erase_if(entries_, [](const QueueEntry& e) { return e.mark != 0; });
    AddSize(-dropped);
    SetCount();
    if (save) Save(-1);
    return Count();
}

int32_t QueueDbase::SetStatus(int32_t first, int32_t end, uint8_t state, bool save) {
    std::lock_guard<QueueDbase> lock(*this);
    const auto count = static_cast<int32_t>(entries_.size());
    if (first < 0 || first > count || end < 0 || end > count) return -1;
    for (int32_t v = first; v < end; ++v) {
        QueueEntry& e = entries_[StoredIndex(v)];
        if (e.mark) e.SetState(state);
        e.ClearRuntime();
    }
    if (save) Save(-1);
    return count;
}

int32_t QueueDbase::TakeEntries(QueueDbase& from, bool save) {
    QueueLockPair locks(*this, from);
    if (&from == this) return Count();
    entries_ = std::move(from.entries_);
    from.entries_.clear();
    total_size_.store(from.total_size_.load());
    from.total_size_.store(0.0f);
    SetCount();
    from.SetCount();
    if (save) Save(-1);
    return Count();
}

QueueEntry* QueueDbase::Entry(int32_t view_index) {
    return &entries_[StoredIndex(view_index)];
}

QueueEntry* QueueDbase::Find(std::string_view name) {
    std::lock_guard<QueueDbase> lock(*this);
    for (QueueEntry& e : entries_)
        if (e.Name() == name) return &e;
    return nullptr;
}

int32_t QueueDbase::IndexOf(std::string_view name) {
    std::lock_guard<QueueDbase> lock(*this);
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].Name() == name) return static_cast<int32_t>(i);
    return -1;
}

std::unique_ptr<uint8_t[]> QueueDbase::CopyEntry(std::string_view name, int32_t& length) {
    std::lock_guard<QueueDbase> lock(*this);
    const QueueEntry* e = Find(name);
    if (!e) return nullptr;
    auto copy = std::make_unique<uint8_t[]>(QueueEntry::kSize);
    e->Serialize(std::span<uint8_t, QueueEntry::kSize>(copy.get(), QueueEntry::kSize));
    length = static_cast<int32_t>(QueueEntry::kSize);
    return copy;
}

bool QueueDbase::Save(int32_t index) {
    if (!name_[0]) return true;
    std::lock_guard<QueueDbase> lock(*this);
    if (index < 0) return WriteFile();
    const std::string folder = parent_folder(FilePath());
    if (!queue_file_ops().SyncFolder(folder)) {
        queue_log("Queue %s: flush failed", name_);
        return false;
    }
    return true;
}

// Called with the lock held. A failure is posted to the operator when the queue's saves begin
// to fail, and the queue stays marked for RetryFailedSaves until a save succeeds.
bool QueueDbase::WriteFile() {
    const StoreSaveScope saving;
    if (!saving) {
        // The program is ending: the file stays as the last save left it, whole.
        queue_log("Queue %s: not saved, the program is ending", name_);
        return false;
    }
    if (WaitsForAnother()) {
        // Its file would lose entries another queue's file does not hold yet.
        save_pending_.store(true);
        save_errno_ = 0;
        if (!told_waiting_) queue_log("Queue %s: not saved until the queue that took its entries is saved", name_);
        told_waiting_ = true;
        return false;
    }
    told_waiting_ = false;
    const bool ok = WriteFileSteps();
    const bool was_pending = save_pending_.exchange(!ok);
    if (!ok && !was_pending) {
        const int e = save_errno_.load();
        const std::string why = e ? std::strerror(e) : "unknown error";
        queue_log("Queue %s: save failed (%s); the change is kept in memory and the save is retried", name_,
                  why.c_str());
        PostError(kErrorQueueSave, std::string(name_) + ": " + why);
    } else if (ok && was_pending) {
        queue_log("Queue %s: saved after an earlier failure", name_);
    }
    if (ok) {
        save_errno_ = 0;
        loaded_whole_.store(true);  // the file holds the queue as it stands
    }
    return ok;
}

// The old file is replaced only by a complete, synced new one.
bool QueueDbase::WriteFileSteps() {
    save_errno_ = 0;
    if (!KeepRefusedFile(nullptr)) {  // the refused file is not written over
        save_errno_ = EEXIST;
        return false;
    }
    QueueFileOps& ops = queue_file_ops();
    const std::string path = FilePath();
    const std::string temp = path + ".tmp";
    const int fd = ops.Create(temp);
    if (fd < 0) {
        save_errno_ = errno ? errno : EIO;
        queue_log("Queue %s: cannot create %s", name_, temp.c_str());
        return false;
    }
    std::vector<uint8_t> buf(std::min(kRecordsPerWrite, std::max<size_t>(entries_.size(), 1)) *
                             QueueEntry::kSize);
    bool ok = true;
    for (size_t i = 0; ok && i < entries_.size();) {
        const size_t n = std::min(kRecordsPerWrite, entries_.size() - i);
        for (size_t k = 0; k < n; ++k)
            entries_[i + k].Serialize(
                std::span<uint8_t, QueueEntry::kSize>(buf.data() + k * QueueEntry::kSize, QueueEntry::kSize));
        ok = ops.Write(fd, buf.data(), n * QueueEntry::kSize);
        i += n;
    }
    if (!ok) save_errno_ = errno;
    if (ok && !(ok = ops.Sync(fd))) save_errno_ = errno;
    if (!ops.Close(fd) && ok) {
        ok = false;
        save_errno_ = errno;
    }
    if (ok && !(ok = ops.Rename(temp, path))) save_errno_ = errno;
    if (!ok) {
        if (save_errno_ == 0) save_errno_ = EIO;
        ops.Remove(temp);
        queue_log("Queue %s: save failed, the previous file is kept", name_);
        return false;
    }
    if (after_rename_) after_rename_();
    if (!ops.SyncFolder(parent_folder(path))) {
        save_errno_ = errno ? errno : EIO;
        queue_log("Queue %s: saved but the folder could not be flushed", name_);
        return false;
    }
    return true;
}

QueueLocks::QueueLocks(std::initializer_list<QueueDbase*> queues) {
    for (QueueDbase* q : queues)
        if (q && std::find(held_.begin(), held_.end(), q) == held_.end()) held_.push_back(q);
    std::sort(held_.begin(), held_.end(),
              [](const QueueDbase* a, const QueueDbase* b) { return a->rank_ < b->rank_; });
    for (QueueDbase* q : held_) q->Lock();
}

QueueLocks::~QueueLocks() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) (*it)->Unlock();
}
