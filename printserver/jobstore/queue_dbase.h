// QueueDbase: one queue of the job store, an in-memory array of QueueEntry records mirrored
// whole in one file under "D:\Varnolt" (or memory only, for the receiving queue).
//
// Threads: the RIP receivers, the panel's command thread (scheduler, job sender), maintenance
// threads, web handlers and the user-interface thread all use the queues. Each queue has one
// recursive mutex; every operation that changes a queue takes it, so operations may call each
// other while holding it.
//
// Two queues: operations on two queues lock both in one fixed global order (the order in which
// the queues were created), whichever queue they are called on, so that two moves in opposite
// directions cannot wait on each other. Maintenance locks families in creation order as well.
//
// Readers: Entry() and Find() return pointers into the array, valid only until the next
// insertion; callers hold Lock() around them and around any walk over the entries. IndexOf(),
// CopyEntry() and the counters lock (or are atomic) by themselves.
//
// Refused files: a queue file whose size is not a whole number of records is refused (error
// 200, the queue starts empty) and renamed aside at once, so that no save writes over it; when
// the rename fails, saves fail until it succeeds.
//
// Saving: a save writes a temporary file, syncs it, renames it over the queue file and syncs
// the folder (queue_file.h); a failed save is logged and returns false, and the previous file
// stays whole. The in-memory queue keeps its change either way; the failure is posted to the
// operator (kErrorQueueSave, once until a save succeeds again) and RetryFailedSaves, driven by
// the program's periodic tick, saves the queue again until it succeeds.
//
// Order of saves: a queue's file is never written in a state that needs a change of another
// queue which is not on disk yet (SaveAfter): an entry moved from A to B leaves A's file only
// once B's file holds it, so a failed save (a full disk) can delay a change but never lose an
// entry from both files. Such a queue waits, marked as failed, until the other is saved.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "printserver/jobstore/queue_entry.h"

class ImageJob;
class Layout;

class QueueDbase {
  public:
    // Error number posted when a queue file's size is not a whole number of records.
    static constexpr int32_t kErrorQueueFileSize = 200;
    // Error number posted when a queue file could not be saved (the change is kept in memory).
    static constexpr int32_t kErrorQueueSave = 201;
    static constexpr size_t kNameSize = 24;
    // The folder of the queue files.
    static constexpr const char* kFolder = "D:\\Varnolt";

    // Opens a queue: with a name, the file "D:\Varnolt\<name>" is read unless do_not_load is
    // set; clear_runtime clears the run-time fields of the loaded entries. Without a name (empty
    // or null) the queue lives in memory only.
    QueueDbase(const char* name, bool clear_runtime, bool do_not_load);
    ~QueueDbase();
    QueueDbase(const QueueDbase&) = delete;
    QueueDbase& operator=(const QueueDbase&) = delete;

    void Lock();
    void Unlock();
    // For std::lock_guard and friends.
    void lock() { Lock(); }
    void unlock() { Unlock(); }

    int32_t Clear(bool save);
    int32_t AddImage(const ImageJob& image, bool save);
    int32_t AddLayout(const Layout& layout, uint8_t state, bool save);
    int32_t Append(const QueueEntry& entry, bool save);
    int32_t Insert(const QueueEntry& entry, int32_t stored_index, bool save);
    int32_t Remove(int32_t view_index, bool save);
    int32_t MoveTo(int32_t view_index, QueueDbase& other, bool save);
    // `saved` (when given): whether the other queue's file holds the moved entries.
    int32_t MoveByName(std::string_view name, QueueDbase& other, bool save, bool* saved = nullptr);
    int32_t MoveRangeTo(int32_t first, int32_t end, QueueDbase& other, bool save);
    int32_t Move(int32_t a, int32_t b, bool save);
    int32_t Swap(int32_t a, int32_t b);
    int32_t RemoveMarked(bool save);
    int32_t SetStatus(int32_t first, int32_t end, uint8_t state, bool save);
    // Replaces this queue's entries with those of another queue (left empty), in one step
    // under both locks; returns the new count.
    int32_t TakeEntries(QueueDbase& from, bool save);

    // No range check: the caller passes a valid view index and holds the lock.
    QueueEntry* Entry(int32_t view_index);
    // First entry of that name or null; the caller holds the lock while it uses the pointer.
    QueueEntry* Find(std::string_view name);
    // Stored index of the first entry of that name, -1 when none.
    int32_t IndexOf(std::string_view name);

    void SetViewOrder(int32_t order);
    int32_t ViewOrder() const { return view_order_.load(); }
    // The stored index behind a view index (no range check).
    int32_t StoredIndex(int32_t view_index) const;

    // Rewrites the queue file (index < 0) and makes it durable; a non-negative index writes
    // nothing and only flushes. False when the file could not be written.
    bool Save(int32_t index = -1);

    // A 40960-byte copy of the first entry of that name, length set to 40960; null (length left
    // as it was) when no entry has the name.
    std::unique_ptr<uint8_t[]> CopyEntry(std::string_view name, int32_t& length);

    const char* Name() const { return name_; }
    int32_t Count() const { return count_.load(); }
    float TotalSize() const { return total_size_.load(); }
    void SetTotalSize(float mb) { total_size_.store(mb); }
    float PurgeableSize() const { return purgeable_size_.load(); }
    void SetPurgeableSize(float mb) { purgeable_size_.store(mb); }
    // The queue file's full path on this system (empty for a memory-only queue).
    std::string FilePath() const;

    // True when the queue was loaded from an existing file that it did not refuse, or has been
    // saved since: every entry its file holds is known to the queue.
    bool LoadedWhole() const { return loaded_whole_.load(); }
    // True while the last save of the queue failed (or waits for another queue's save).
    bool SavePending() const { return save_pending_.load(); }
    // Run by a save of this queue's file right after the new file took the old one's name,
    // before the folder is synced: the moment from which the file holds the change. The caller
    // sets it and clears it again around one save, holding the queue's lock throughout.
    void SetAfterRename(std::function<void()> hook) { after_rename_ = std::move(hook); }
    // From now on this queue's file is written only once `first` has no failed save left; no
    // effect when `first` is saved (or has no file). Where two queues would wait for each
    // other, the newer wait replaces nothing and both are saved as they come.
    void SaveAfter(QueueDbase& first);
    // Why the last save failed (strerror text), empty when it did not.
    std::string SaveError() const;
    // Names and reasons of the queues whose changes are not on disk, "" when none.
    static std::string UnsavedQueues();
    // Saves every queue whose last save failed, skipping a queue that another thread holds
    // (the next call takes it). Returns how many queues still wait for a good save.
    static int RetryFailedSaves();

    // Where queue errors (kErrorQueueFileSize, kErrorQueueSave) go, with a text for the operator
    // (may be empty): the application installs a handler that posts them through its error
    // registry (ZRFapp::PostError). Without one they are only logged.
    static void SetErrorHandler(std::function<void(int32_t code, const std::string& text)> handler);

    // A refused queue file is renamed to "<file>.refused" (or ".refused-2" and so on, never
    // over an earlier one) before anything is saved under its name.
    static constexpr int kMaxRefusedCopies = 100;

  private:
    friend class QueueLocks;
    void SetCount();
    void AddSize(float mb);
    int32_t AppendLocked(const QueueEntry& entry, bool clear_runtime_and_stamp);
    void RemoveStored(int32_t stored_index);
    bool WriteFile();
    bool WriteFileSteps();
    bool WaitsForAnother();
    bool Reaches(const QueueDbase* target, int depth) const;
    void Load(bool clear_runtime);
    void RefuseFile(long long size);
    bool KeepRefusedFile(std::string* kept);
    static void PostError(int32_t code, const std::string& text = {});

    char name_[kNameSize] = {};
    std::atomic<float> total_size_{0.0f};
    std::atomic<float> purgeable_size_{0.0f};
    std::atomic<int32_t> count_{0};
    std::atomic<int32_t> view_order_{0};
    std::atomic<bool> save_pending_{false};
    std::atomic<bool> loaded_whole_{false};
    std::atomic<bool> refused_pending_{false};  // a refused file still waits to be kept aside
    std::vector<QueueEntry> entries_;
    std::vector<QueueDbase*> after_;  // queues to be saved before this one, under g_after_mutex
    std::function<void()> after_rename_;  // SetAfterRename, under the lock
    std::atomic<int> save_errno_{0};  // of the last failed save (0: none, or waiting for another)
    bool told_waiting_ = false;       // the wait was logged, under the lock
    std::recursive_mutex mutex_;
    // Position in the global lock order.
    const uint64_t rank_;
};

// Holds the locks of several queues, taken in the global order whatever order they are given
// in (null and repeated queues are skipped), released in reverse.
class QueueLocks {
  public:
    QueueLocks(std::initializer_list<QueueDbase*> queues);
    ~QueueLocks();
    QueueLocks(const QueueLocks&) = delete;
    QueueLocks& operator=(const QueueLocks&) = delete;

  private:
    std::vector<QueueDbase*> held_;
};

// The two queues of a move.
class QueueLockPair : public QueueLocks {
  public:
    QueueLockPair(QueueDbase& a, QueueDbase& b) : QueueLocks({&a, &b}) {}
};
