// Job store maintenance: checks that mark queue entries whose files are gone, and the four
// procedures of the panel's maintenance menu that rebuild a queue family from the files on
// disk or purge the entries whose files are missing.
//
// Threads: the checks run where the queues are loaded and after every received job; each
// procedure runs once on a thread of its own and returns 0. They post nothing: the views
// show the new contents at their next refresh.
//
// Locks: a check holds the lock of the queue it walks. A purge holds the locks of its whole
// family for the whole run; a rebuild reads the files with the queues free and holds the
// family's locks only to exchange the lists. Families are locked in the order below (the
// queues' creation order, so the same global order that moves between two queues use).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class QueueDbase;

// The nine queues of the job store, owned by the queue views that created them.
struct JobQueues {
    QueueDbase* receiving = nullptr;      // memory only
    QueueDbase* source = nullptr;         // "Source.db"
    QueueDbase* sourceArchive = nullptr;  // "Source_Archive.db"
    QueueDbase* sourceTrash = nullptr;    // "Source_Trash.db"
    QueueDbase* out = nullptr;            // "Out.db"
    QueueDbase* outActive = nullptr;      // "Out_Active.db"
    QueueDbase* outPrinted = nullptr;     // "Out_Printed.db"
    QueueDbase* outArchive = nullptr;     // "Out_Archive.db"
    QueueDbase* outTrash = nullptr;       // "Out_Trash.db"
};

// Source-image queue: every entry's failed flag and size from its files; the queue's total and
// purgeable MB. Returns the number of failed entries.
int CheckSourceDb(QueueDbase& queue);

// Output queue: marks entries whose layout lacks some image's files (never clears the flag).
// Returns the number of failed entries.
int CheckLayoutDb(QueueDbase& queue);

// All complete images of "source" into Source (archive and trash emptied); incomplete images'
// files are deleted; a file holding another stored name than its own is reported and left.
// Nothing changes when the folder cannot be listed or holds no image.
int RebuildSourceImages(const JobQueues& queues);

// All layouts whose images exist into Out_Archive (Out, Out_Printed, Out_Trash emptied; Out_Active
// untouched); other layout files are deleted. Nothing changes without layout files.
int RebuildJobQueue(const JobQueues& queues);

// Drops (and deletes the files of) source entries whose image files are missing; the kept
// entries lose their marks.
int PurgeSourceImages(const JobQueues& queues);

// Drops (and deletes the layout file of) output entries whose layout lacks image files.
int PurgeJobQueue(const JobQueues& queues);

// Start-up reconciliation of the store with its queues, before any reception or print:
// - files left in "receiving" by interrupted receptions are removed, with the stored files of
//   those jobs that never reached "source";
// - every complete, consistent image in "source" that no source queue names is filed back at
//   the end of Source (a stop between a job's file moves and the save of its queue); a file
//   holding another stored name than its own (a copy) is reported and left as it is;
// - the layouts "Out_Active.db" held (a print cut off by the stop) go back to the head of Out,
//   paused, in their order, and "Out_Active.db" is emptied; a layout Out already holds is not
//   added twice; a layout whose print was being filed (its record is there in a printed,
//   stopped or aborted state, or Out_Printed's last record already names it) is not queued
//   again but filed once in Out_Printed;
// - a layout file that no output queue names is filed into the output archive when its images
//   are all there, else deleted;
// - temporary files of queue and layout saves that a stop cut off are removed.
// Everything done is logged. Returns the number of entries filed back.
int ReconcileStore(const JobQueues& queues);
// The program's start-up runs it in two steps, each only by the first call in the process
// (boot cycles repeat while receptions of the previous cycle may still be running): the queues
// and files before anything is received or printed, and the images once the controller's
// print-mode table is read, so that an image filed back gets its print mode as a received one.
int ReconcileStoreOnce(const JobQueues& queues);
int FileBackImagesOnce(const JobQueues& queues);

// Layouts the RIP asked for with an accepted job (QueueEntry::PendingCommand of a Source.db
// entry) and not yet queued when the program stopped.
struct PendingImageCommand {
    int code = 0;  // 56 or 58 (PanelCommand)
    std::string storedName;
};
// The commands still owed, in Source.db order, for the program's start to post to the panel
// once (the first call in the process; later calls return none). ReconcileStore has already
// cleared the marks of images whose layout reached an output queue before the stop.
std::vector<PendingImageCommand> PendingImageCommandsOnce(const JobQueues& queues);
// The panel has carried out (or refused) the command for that image's request of that mark
// (QueueEntry::RequestMark, 0 for an entry without one): the command is cleared and Source.db
// saved, after "Out.db" (which holds the layout) is on disk. A newer request of the image (another
// mark) stays owed.
void SettleImageCommand(const JobQueues& queues, std::string_view storedName, uint64_t requestMark);
// A mark for a newly accepted request: random, never 0.
uint64_t NewRequestMark();
