#include "printserver/jobstore/maintenance.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "frameworklib/system/zrf_sys.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/layout.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/jobstore/queue_log.h"
#include "printserver/jobstore/store_paths.h"

namespace {

constexpr double kBytesPerMb = 1048576.0;

// Base names (the file name cut at its last '.') of the store folder's files of one extension,
// sorted by name; empty when the folder holds none or cannot be listed. The listing matches
// without regard to case but the store opens "<name><ext>" exactly as written, so only files
// with that exact extension count: "x.IMAGE" would read as a damaged job and "x.Image" beside
// "x.image" would be filed twice.
std::vector<std::string> ListStoreNames(const char* folder, const char* ext) {
    const std::string pattern = std::string("D:\\Varnolt\\") + folder + "\\*" + ext;
    const std::string_view exact(ext);
    std::vector<std::string> names;
    for (const ZRFfileInfo& f : ZRFsys::ListFiles(pattern.c_str(), nullptr, ZRFsys::CompareByName)) {
        std::string name(f.name, strnlen(f.name, sizeof f.name));
        const size_t dot = name.rfind('.');
        if (dot == std::string::npos || std::string_view(name).substr(dot) != exact) continue;
        name.resize(dot);
        names.push_back(std::move(name));
    }
    return names;
}

bool FileExists(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// What an image's files occupy, whichever of them exist: a failed image's purgeable size.
uint64_t ImageFilesBytes(const std::string& name) {
    uint64_t total = 0;
    const std::string paths[] = {StoreFile(kStoreData, name, ".data"), StoreFile(kStoreData, name, ".index"),
                                 StoreFile(kStoreSource, name, ".image")};
    for (const std::string& p : paths) {
        struct stat st;
        if (!p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            total += static_cast<uint64_t>(st.st_size);
    }
    return total;
}

// A layout entry is sound when its layout file loads and every placed image has its files. A
// file that does not load (missing, empty, truncated, badly named) has no placements, so none of
// its images is missing, but it can never be printed.
bool LayoutSound(std::string_view storedName) {
    const std::string name(storedName);
    Layout layout(name.c_str());
    return layout.Loaded() && layout.ImagesPresent();
}

// A ".image" file holds the stored name its job was saved under, and the job is read under that
// name. A hand copy or a restore under another file name would give a second entry of that name
// sharing its files (emptying the trash for one would delete the files of the other), so such
// a file is reported and never filed.
bool StoredUnderItsFileName(const ImageJob& job, const std::string& fileName, const char* when) {
    const std::string inside(job.storedName, strnlen(job.storedName, sizeof job.storedName));
    if (inside == fileName) return true;
    queue_log("%sImage file %s.image holds image %s; not filed, left as it is", when, fileName.c_str(),
              inside.c_str());
    return false;
}

// True when some queue of the list names the image.
bool Named(std::initializer_list<QueueDbase*> queues, const std::string& name) {
    for (QueueDbase* q : queues)
        if (q && q->IndexOf(name) >= 0) return true;
    return false;
}

// Entries of the queues that the rebuilt list lacks but whose files are sound: jobs received or
// layouts saved after the folder was listed. They join the rebuilt list rather than being lost
// with the old lists. Called with the family's locks held.
void KeepArrivedMeanwhile(QueueDbase& built, std::initializer_list<QueueDbase*> family,
                          bool (*sound)(const std::string&), uint8_t* state) {
    for (QueueDbase* q : family) {
        if (!q) continue;
        for (int32_t i = 0; i < q->Count(); ++i) {
            QueueEntry entry = *q->Entry(i);
            const std::string name(entry.Name());
            if (built.IndexOf(name) >= 0 || !sound(name)) continue;
            if (state) entry.SetState(*state);
            built.Append(entry, false);
        }
    }
}

bool ImageSound(const std::string& name) {
    return ImageFilesSize(name.c_str(), nullptr);
}

bool LayoutFileSound(const std::string& name) {
    return LayoutSound(name);
}

}  // namespace

int CheckSourceDb(QueueDbase& queue) {
    queue_log("Checking %s...", queue.Name());
    std::lock_guard<QueueDbase> lock(queue);
    uint64_t total = 0;
    uint64_t purgeable = 0;
    int failed = 0;
    for (int32_t i = 0; i < queue.Count(); ++i) {
        QueueEntry& e = *queue.Entry(i);
        e.SetFailed(0);
        const std::string name(e.Name());
        uint64_t size = 0;
        if (!ImageFilesSize(name.c_str(), &size)) {
            size = ImageFilesBytes(name);
            e.SetFailed(1);
            ++failed;
            purgeable += size;
        }
        e.SetSizeMb(static_cast<float>(size / kBytesPerMb));
        total += size;
    }
    queue.SetTotalSize(static_cast<float>(total / kBytesPerMb));
    queue.SetPurgeableSize(static_cast<float>(purgeable / kBytesPerMb));
    if (failed) queue_log("%d entries failed (%.1f MB purgeable)", failed, purgeable / kBytesPerMb);
    return failed;
}

int CheckLayoutDb(QueueDbase& queue) {
    queue_log("Checking %s...", queue.Name());
    std::lock_guard<QueueDbase> lock(queue);
    int failed = 0;
    for (int32_t i = 0; i < queue.Count(); ++i) {
        QueueEntry& e = *queue.Entry(i);
        // The flag is only ever set here; an entry once failed stays failed.
        if (!LayoutSound(e.Name())) {
            e.SetFailed(1);
            ++failed;
        }
    }
    if (failed) queue_log("%d entries failed", failed);
    return failed;
}

// The rebuilds read the files (seconds for a large store) into a list of their own with the
// queues free, so that the views keep drawing and the receivers keep filing; the family is
// locked only to exchange the lists.
int RebuildSourceImages(const JobQueues& queues) {
    queue_log("Rebuilding Image Dbase...");
    const std::vector<std::string> names = ListStoreNames(kStoreSource, ".image");
    if (names.empty()) return 0;
    QueueDbase built(nullptr, false, true);
    for (const std::string& name : names) {
        // The stored print mode is kept while reading and matched again below, so that no
        // operator box is raised from this thread.
        ImageJob job(name.c_str(), true);
        if (job.state == kJobComplete) {
            if (!StoredUnderItsFileName(job, name, "")) continue;
            job.MatchPrintMode();
            job.MakePreview();
            const int32_t index = built.AddImage(job, false);
            uint64_t size = 0;
            ImageFilesSize(name.c_str(), &size);
            const auto mb = static_cast<float>(size / kBytesPerMb);
            built.Entry(index)->SetSizeMb(mb);
            built.SetTotalSize(built.TotalSize() + mb);
        } else {
            DeleteImageFiles(name.c_str());
        }
    }
    QueueLocks locks({queues.source, queues.sourceArchive, queues.sourceTrash});
    KeepArrivedMeanwhile(built, {queues.source, queues.sourceArchive, queues.sourceTrash}, ImageSound,
                         nullptr);
    // Source.db holds every image before the other files lose theirs: the start-up removes
    // images that no source queue file names.
    queues.source->TakeEntries(built, true);
    for (QueueDbase* q : {queues.sourceTrash, queues.sourceArchive}) {
        if (!q) continue;
        q->SaveAfter(*queues.source);
        q->Clear(true);
    }
    return 0;
}

int RebuildJobQueue(const JobQueues& queues) {
    queue_log("Rebuilding Layout Dbase...");
    const std::vector<std::string> names = ListStoreNames(kStoreLayout, ".layout");
    if (names.empty()) return 0;
    QueueDbase built(nullptr, false, true);
    for (const std::string& name : names) {
        Layout layout(name.c_str());
        if (layout.Loaded() && layout.ImagesPresent())
            built.AddLayout(layout, QueueEntry::kStateNone, false);
        else
            DeleteLayoutFile(name.c_str());
    }
    QueueLocks locks({queues.out, queues.outPrinted, queues.outArchive, queues.outTrash});
    uint8_t archived = QueueEntry::kStateNone;
    KeepArrivedMeanwhile(built, {queues.out, queues.outPrinted, queues.outArchive, queues.outTrash},
                         LayoutFileSound, &archived);
    for (QueueDbase* q : {queues.out, queues.outTrash, queues.outPrinted})
        if (q) q->Clear(true);
    queues.outArchive->TakeEntries(built, true);
    return 0;
}

int PurgeSourceImages(const JobQueues& queues) {
    queue_log("Purging Images...");
    QueueLocks locks({queues.source, queues.sourceArchive, queues.sourceTrash});
    for (QueueDbase* q : {queues.source, queues.sourceArchive, queues.sourceTrash}) {
        if (!q) continue;
        for (int32_t i = 0; i < q->Count(); ++i) {
            QueueEntry& e = *q->Entry(i);
            const std::string name(e.Name());
            if (ImageFilesSize(name.c_str(), nullptr)) {
                e.mark = 0;
            } else {
                e.mark = 1;
                DeleteImageFiles(name.c_str());
            }
        }
        q->RemoveMarked(true);
    }
    return 0;
}

int PurgeJobQueue(const JobQueues& queues) {
    queue_log("Purging Images...");
    QueueLocks locks({queues.out, queues.outPrinted, queues.outArchive, queues.outTrash});
    for (QueueDbase* q : {queues.out, queues.outPrinted, queues.outArchive, queues.outTrash}) {
        if (!q) continue;
        for (int32_t i = 0; i < q->Count(); ++i) {
            QueueEntry& e = *q->Entry(i);
            const std::string name(e.Name());
            if (LayoutSound(name)) {
                e.mark = 0;
            } else {
                e.mark = 1;
                DeleteLayoutFile(name.c_str());
            }
        }
        q->RemoveMarked(true);
    }
    return 0;
}

namespace {

// Removes what interrupted receptions left behind; returns the number of files removed.
int RemoveReceivingLeftovers() {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::set<std::string> names;
    int removed = 0;
    for (fs::directory_iterator it(StoreFolder(kStoreReceiving), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string file = it->path().filename().string();
        const size_t dot = file.rfind('.');
        names.insert(dot == std::string::npos ? file : file.substr(0, dot));
        if (fs::remove(it->path(), ec)) ++removed;
        queue_log("Start-up: removed %s, left by an interrupted reception", file.c_str());
    }
    // A job stopped between its two file moves has its data moved but no image in "source":
    // it was never accepted, so its other files go too.
    for (const std::string& name : names)
        if (StoredNameValid(name) && !FileExists(StoreFile(kStoreSource, name, ".image")))
            DeleteImageFiles(name.c_str());
    return removed;
}

// Removes the temporary files of queue and layout saves that a stop cut off (the file they
// were to replace is still whole); returns the number removed.
int RemoveInterruptedSaves() {
    namespace fs = std::filesystem;
    int removed = 0;
    for (const std::string& folder : {StoreRoot(), StoreFolder(kStoreLayout)}) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() != ".tmp" || !it->is_regular_file(ec)) continue;
            const std::string file = it->path().filename().string();
            std::error_code rc;
            if (fs::remove(it->path(), rc)) ++removed;
            queue_log("Start-up: removed %s, left by an interrupted save", file.c_str());
        }
    }
    return removed;
}

// Whether a queue's file is there (or was refused and set aside): a queue without one (never
// saved, or deleted by hand) tells nothing of what it held.
bool QueueFileExistsOrRefused(const QueueDbase& q) {
    struct stat st;
    if (::stat(q.FilePath().c_str(), &st) == 0) return true;
    return ::stat((q.FilePath() + ".refused").c_str(), &st) == 0;
}

// Files complete images that no source queue names back into Source.
// Invariant: a job is kept only if the RIP was (or may have been) told it was stored. The RIP
// hears so only once Source.db's file holds the job, so with the source queues' files loaded
// whole, an image none of them names was cut off before that save (the RIP saw a reset) and is
// removed; an image is filed back only when some source queue's file was missing or refused
// (its entries are not known).
int FileBackOrphanImages(const JobQueues& queues) {
    if (!queues.source) return 0;
    QueueLocks locks({queues.receiving, queues.source, queues.sourceArchive, queues.sourceTrash});
    QueueDbase& source = *queues.source;
    bool known = true;
    for (QueueDbase* q : {queues.source, queues.sourceArchive, queues.sourceTrash})
        if (q && !q->LoadedWhole() && QueueFileExistsOrRefused(*q)) known = false;
    if (!source.LoadedWhole()) known = false;
    int filed = 0;
    for (const std::string& name : ListStoreNames(kStoreSource, ".image")) {
        if (Named({queues.receiving, queues.source, queues.sourceArchive, queues.sourceTrash}, name))
            continue;
        uint64_t size = 0;
        bool complete = false;
        {
            ImageJob job(name.c_str(), true);
            complete = job.state == kJobComplete && ImageFilesSize(name.c_str(), &size);
            if (!complete) {
                queue_log("Start-up: image %s is in no queue and not complete; left as it is", name.c_str());
                continue;
            }
            if (!StoredUnderItsFileName(job, name, "Start-up: ")) continue;
        }
        if (known) {
            DeleteImageFiles(name.c_str());
            queue_log("Start-up: job %s was in no queue; its reception ended before it was stored; removed",
                      name.c_str());
            continue;
        }
        ImageJob job(name.c_str(), true);
        job.MatchPrintMode();
        job.MakePreview();
        const int32_t index = source.AddImage(job, false);
        const auto mb = static_cast<float>(size / kBytesPerMb);
        source.Entry(index)->SetSizeMb(mb);
        source.SetTotalSize(source.TotalSize() + mb);
        queue_log("Start-up: job %s was in no queue; filed back into %s", name.c_str(), source.Name());
        ++filed;
    }
    if (filed) source.Save(-1);
    return filed;
}

bool FiledState(uint8_t state) {
    return state == QueueEntry::kStateStopped || state == QueueEntry::kStatePrinted ||
           state == QueueEntry::kStateAborted;
}

// Whether Out_Printed holds the record of this very print attempt. The filing keeps the mark
// the entry got when it moved into Out_Active (QueueEntry::PrintMark), so a record is this
// attempt's exactly when it carries the same mark; clock times never decide. Entries without a
// mark were written by an earlier program, which had only the times to go by.
bool HoldsRecord(QueueDbase& printed, const QueueEntry& e) {
    for (int32_t i = 0; i < printed.Count(); ++i) {
        const QueueEntry& p = *printed.Entry(i);
        if (p.Name() != e.Name()) continue;
        if (e.PrintMark() != 0) {
            if (p.PrintMark() == e.PrintMark()) return true;
        } else if (p.PrintMark() == 0 && p.State() == e.State() && p.Time() == e.Time() &&
                   p.TimeEnd() == e.TimeEnd()) {
            return true;
        }
    }
    return false;
}

// A layout of Out_Active.db still to print whose print Out_Printed already filed, as stores
// written by an earlier program (no print marks) before Out_Active.db kept the filed record
// first are left by a stop between the two saves: the last record filed names it, and is the
// entry as it moved, stamped with the moment it moved (no earlier than it entered Out_Active)
// and still holding the entry's end time. A record with a print's own times (start no later
// than end) is an earlier print of a layout queued again. With marks, HoldsRecord decides.
bool FiledBeforeActiveSaved(QueueDbase& printed, const QueueEntry& e) {
    const int32_t n = printed.Count();
    if (n == 0 || e.PrintMark() != 0) return false;
    const QueueEntry& last = *printed.Entry(printed.ViewOrder() == 1 ? 0 : n - 1);
    return last.PrintMark() == 0 && last.Name() == e.Name() && FiledState(last.State()) &&
           last.Time() >= e.Time() && last.TimeEnd() == e.TimeEnd() && last.Time() > last.TimeEnd();
}

// Puts the layouts of the "Out_Active.db" file back at the head of Out, paused; a layout whose
// print was being filed goes to Out_Printed (once) instead, never to be printed again.
// Invariant: an Out_Active entry goes back to print only when no record of its print attempt
// (same print mark) is in Out_Printed and its own state is not a filed one.
int RequeueActiveLayouts(const JobQueues& queues) {
    if (!queues.out || !queues.outActive) return 0;
    QueueDbase onDisk(queues.outActive->Name(), true, false);
    if (onDisk.Count() == 0) return 0;
    QueueLocks locks({queues.out, queues.outPrinted, &onDisk});
    QueueDbase& out = *queues.out;
    int back = 0, filed = 0;
    // Layouts joined on one connection: the one being sent is entry 0, the ones sent before it
    // wait behind it in their order; they go back in the order they were sent.
    const int32_t count = onDisk.Count();
    for (int32_t k = 0; k < count; ++k) {
        QueueEntry entry = *onDisk.Entry((k + 1) % count);
        const std::string name(entry.Name());
        if (queues.outPrinted && HoldsRecord(*queues.outPrinted, entry)) {
            queue_log("Start-up: layout %s was printed and is filed in %s; not queued again", name.c_str(),
                      queues.outPrinted->Name());
            continue;
        }
        if (queues.outPrinted && FiledState(entry.State())) {
            queues.outPrinted->Insert(entry, queues.outPrinted->Count(), false);
            ++filed;
            queue_log("Start-up: layout %s was printed; filed into %s", name.c_str(), queues.outPrinted->Name());
            continue;
        }
        if (queues.outPrinted && FiledBeforeActiveSaved(*queues.outPrinted, entry)) {
            queue_log("Start-up: layout %s was printed and is filed in %s; not queued again", name.c_str(),
                      queues.outPrinted->Name());
            continue;
        }
        if (out.IndexOf(name) >= 0) continue;  // already back there (a stop during this step)
        entry.SetState(QueueEntry::kStatePause);
        out.Insert(entry, back++, false);
        queue_log("Start-up: layout %s was printing (it may have been printed, in part or whole); back at "
                  "the head of %s, paused",
                  name.c_str(), out.Name());
    }
    // The other queues first: a stop in between finds the layouts there and adds none twice.
    const bool printedSaved = filed == 0 || queues.outPrinted->Save(-1);
    const bool outSaved = back == 0 || out.Save(-1);
    if (printedSaved && outSaved) onDisk.Clear(true);
    return back + filed;
}

// Layouts saved but never entered in a queue (a stop between the two steps): those whose
// images are all there go to the output archive, where the operator finds them and nothing
// prints unasked; the others cannot be printed any more and are deleted.
int FileBackOrphanLayouts(const JobQueues& queues) {
    if (!queues.outArchive) return 0;
    QueueLocks locks({queues.out, queues.outActive, queues.outPrinted, queues.outArchive, queues.outTrash});
    QueueDbase& archive = *queues.outArchive;
    int filed = 0;
    for (const std::string& name : ListStoreNames(kStoreLayout, ".layout")) {
        if (Named({queues.out, queues.outActive, queues.outPrinted, queues.outArchive, queues.outTrash},
                  name))
            continue;
        if (!LayoutSound(name)) {
            DeleteLayoutFile(name.c_str());
            queue_log("Start-up: layout %s was in no queue and lacks images; deleted", name.c_str());
            continue;
        }
        Layout layout(name.c_str());
        archive.AddLayout(layout, QueueEntry::kStateNone, false);
        queue_log("Start-up: layout %s was in no queue; filed into %s", name.c_str(), archive.Name());
        ++filed;
    }
    if (filed) archive.Save(-1);
    return filed;
}

}  // namespace

namespace {

// Whether a layout waiting to print (Out.db, Out_Active.db) places that image. A printed,
// archived or trashed one is an earlier print's.
bool PlacedInAWaitingLayout(const JobQueues& queues, const std::string& image) {
    for (QueueDbase* q : {queues.out, queues.outActive}) {
        if (!q) continue;
        for (int32_t i = 0; i < q->Count(); ++i) {
            Layout layout(std::string(q->Entry(i)->Name()).c_str());
            for (const LayoutImage& p : layout.placements)
                if (image == std::string_view(p.storedName, strnlen(p.storedName, sizeof p.storedName)))
                    return true;
        }
    }
    return false;
}

// Whether an output queue holds the layout made for the request of that mark.
bool RequestLayoutQueued(const JobQueues& queues, uint64_t mark) {
    for (QueueDbase* q : {queues.out, queues.outActive, queues.outPrinted, queues.outArchive, queues.outTrash}) {
        if (!q) continue;
        for (int32_t i = 0; i < q->Count(); ++i)
            if (q->Entry(i)->LayoutRequestMark() == mark) return true;
    }
    return false;
}

// Invariant: a Source.db entry keeps its owed command exactly while no output queue holds the
// layout made for that request. A stop after the layout was queued and before Source.db was
// saved again left the command: the layout is there, so the command goes rather than the layout
// being made twice. The layout is told by the request's mark, which its queue entry carries, so
// an earlier layout of the same image (a reprint) never counts; an entry of an earlier version
// (no mark) is judged by whether a layout waiting to print places the image, so a reprint owed
// at the upgrade is not taken for done by the print before it.
// Runs before layouts in no queue are filed into the archive, so a layout the stop left
// unqueued does not count (the command is carried out again).
int SettleDoneImageCommands(const JobQueues& queues) {
    if (!queues.source) return 0;
    QueueLocks locks({queues.source, queues.out, queues.outActive, queues.outPrinted, queues.outArchive,
                      queues.outTrash});
    int settled = 0;
    for (int32_t i = 0; i < queues.source->Count(); ++i) {
        QueueEntry& e = *queues.source->Entry(i);
        if (e.PendingCommand() == 0) continue;
        const std::string name(e.Name());
        const uint64_t mark = e.RequestMark();
        if (mark != 0 ? !RequestLayoutQueued(queues, mark) : !PlacedInAWaitingLayout(queues, name)) {
            queue_log("Start-up: the layout the RIP asked for with job %s is still to be queued",
                      name.c_str());
            continue;
        }
        e.SetPendingCommand(0);
        e.SetRequestMark(0);
        ++settled;
        queue_log("Start-up: the layout the RIP asked for with job %s was queued before the stop", name.c_str());
    }
    if (settled) queues.source->Save(-1);
    return settled;
}

int ReconcileQueues(const JobQueues& queues) {
    queue_log("Start-up: reconciling the job store with its queues...");
    const int removed = RemoveReceivingLeftovers();
    if (removed) queue_log("Start-up: %d leftover files removed from receiving", removed);
    const int saves = RemoveInterruptedSaves();
    if (saves) queue_log("Start-up: %d files of interrupted saves removed", saves);
    const int requeued = RequeueActiveLayouts(queues);
    SettleDoneImageCommands(queues);
    const int layouts = FileBackOrphanLayouts(queues);
    return requeued + layouts;
}

}  // namespace

int ReconcileStore(const JobQueues& queues) {
    const int queued = ReconcileQueues(queues);
    return FileBackOrphanImages(queues) + queued;
}

int ReconcileStoreOnce(const JobQueues& queues) {
    static std::atomic<bool> done{false};
    if (done.exchange(true)) return 0;
    return ReconcileQueues(queues);
}

int FileBackImagesOnce(const JobQueues& queues) {
    static std::atomic<bool> done{false};
    if (done.exchange(true)) return 0;
    return FileBackOrphanImages(queues);
}

std::vector<PendingImageCommand> PendingImageCommandsOnce(const JobQueues& queues) {
    static std::atomic<bool> done{false};
    std::vector<PendingImageCommand> owed;
    if (!queues.source || done.exchange(true)) return owed;
    std::lock_guard<QueueDbase> lock(*queues.source);
    for (int32_t i = 0; i < queues.source->Count(); ++i) {
        const QueueEntry& e = *queues.source->Entry(i);
        if (e.PendingCommand() != 0) owed.push_back({e.PendingCommand(), std::string(e.Name())});
    }
    return owed;
}

void SettleImageCommand(const JobQueues& queues, std::string_view storedName, uint64_t requestMark) {
    if (!queues.source) return;
    std::lock_guard<QueueDbase> lock(*queues.source);
    QueueEntry* e = queues.source->Find(storedName);
    if (!e || e->PendingCommand() == 0 || e->RequestMark() != requestMark) return;
    e->SetPendingCommand(0);
    e->SetRequestMark(0);
    // Source.db's file drops the mark only once Out.db's file holds the layout.
    if (queues.out) queues.source->SaveAfter(*queues.out);
    queues.source->Save(-1);
}

uint64_t NewRequestMark() {
    uint64_t mark = 0;
    while (mark == 0)
        if (::getrandom(&mark, sizeof mark, 0) != static_cast<ssize_t>(sizeof mark)) mark = 0;
    return mark;
}
