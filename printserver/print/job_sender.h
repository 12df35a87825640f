// Job sender: prints the layout entry that the scheduler moved into "Out_Active.db".
//
// Runs on the panel's command thread (PrintJob_Run). Sequence:
//   Execute -> ConnectPrinter (status link, wait for state 8 "ready", data link)
//           -> loop { LoadLayout (Prepare, waiting while images arrive) -> SendLayout (challenge
//              on the first layout only, header frames, line engine, every line of every copy)
//              -> JoinNext (next play entry of "Out.db" while the controller accepts 'J', none
//              once a stop, an abort or the program's end is asked, looked at last) -> Finish(joined) }
//           -> WaitEnd ('E', controller status until it is no longer printing) -> Finish -> Close.
//
// Print status (PrintStatus): this thread writes state, colour, text, percent, copies done and
// metres; the user-interface thread writes request (3 stop, 4 abort), pause and copies total, read
// here at every line. A request names the entry it was asked on (the card's): it is taken while
// that entry is the one being sent (and is then the print's), and one naming another (the question
// was answered as the card changed at a join) is dropped, logged. Every wait of the sender
// (controller ready, images, pause, end of printing, the challenge) gives up on a stop or abort
// request or the program's end (PrintStatus::ending); the wait for the controller to take the last
// bytes gives up on the operator's request only (the program's end cuts the connections when it
// runs out of time), and the key window's waits at a print's end (its proof, a FIN's) on nothing:
// the window bounds them.
//
// Queues: the entry is found by its stored name under the queue's lock each time it is read
// or filed (the sender keeps its own copy, never a pointer into a queue that other threads
// change); filing moves it to "Out_Printed.db", back to "Out.db" (a stop leaves a paused copy
// at its head) or leaves it in "Out_Active.db" (printer ended the print), under QueueLocks.
//
// Invariant: a print is filed printed only when its data connection was not reset before the
// print was judged, and a layout the controller took no byte of is never filed.
//
// What the wire tells. A controller acknowledges whatever arrives, read or not, and gives its
// verdict on the key only by closing the connection. Whoever closes with bytes unread resets
// the connection, so a reset says the controller did not read what was sent; a FIN proves
// nothing either way. This side therefore never ends its own sending before the print is
// judged (its half close crossing the controller's FIN would hide the reset of its close).
//
// The start is one attempt: status link, status replies until the controller is ready, data
// link, the 32-byte challenge, the answer, and a short verdict wait (the timings' answer wait;
// a close in it is a refused key). An attempt that fails closes both links, and the sender
// waits, 1 s doubling to 15 s, and tries again:
//   waiting (offline | no status | connection rejected | no challenge | key refused)
//     -> started (handshake done)      the controller answered
//     -> paused at the head of Out.db  the operator's stop, or the program's end
//     -> removed from Out_Active.db    the operator's abort (nothing printed, no record)
// The status line names what it waits for ("<Printer offline!>", "<Can't get printer
// status!>", "<Connection rejected!>", "<No challenge from printer!>", "<Printer refused the
// key!>"); stderr and the log say it once per reason, and once again when it answers.
//
// The key window (PrintTimings::refuseWindowMs): the longest a controller takes to refuse a key
// after its answer. A connection seen open that long after the answer (the sender looks in every
// wait: for room, for acknowledgements, in a pause), or on which the controller reports printing
// or gave figures of a print, took the key ("proven").
//
// The end of a print: the end frame, every byte acknowledged, then the wait until the
// connection is proven (only prints shorter than the window wait), the entry marked taken in
// Out_Active.db's file, the controller's status followed until it no longer prints, and the
// judgement: not reset, printed (7); reset, cut off (8, the controller's figures). A controller
// that closed its side first (its FIN) is given the key window to end the connection before the
// judgement, this side's kept open (its close would be answered by the reset unseen). Then the
// connection is closed; one cut off (a reset, or no data taken for the send time-out: one clock
// over every wait of the connection, since the last byte taken or nothing outstanding) with a
// reset, so that nothing it did not take reaches it later. A stop while the first layout of an
// unproven connection goes out waits for the proof the same way.
//
// A connection the controller resets (or a send that fails on it) before it was proven is
// unsettled: a late refusal and a cut-off look alike. Nothing of it is filed, the mark is taken
// back, and the next attempt of the start asks the verdict again with a verdict wait of the key
// window, sending nothing meanwhile:
//   refused                       nothing was taken: it waits as a refused key;
//   kept open, nothing of the connection acknowledged after the answer: it starts afresh;
//   kept open, bytes acknowledged  cut off: filed as below (none printed), nothing sent again;
//   a stop, an abort or the program's end meanwhile: as before the first byte (no record),
//                                 the later layouts back at the head of Out.db paused, as after a
//                                 kill (they may have been taken whole); an abort is the layout
//                                 being sent's, which stays the entry, the first going back too.
//
// Joined layouts. A joined layout acknowledged whole is held and filed printed once the connection
// is proven (whenever it is seen: after its close a controller acknowledges only what it still
// takes); until then it stays in Out_Active.db behind the one being sent, in play, unmarked. When
// the connection is cut off, each of its layouts is filed as the acknowledgements say: acknowledged
// whole on the proven connection, printed; some bytes acknowledged (or all, on a connection reset
// before its proof), cut off (8); no byte acknowledged, not filed: it goes back to the head of
// Out.db in play, with the others so, in the order they were sent (the one being sent too). An
// unsettled connection found refused puts its later layouts back the same way, the first staying
// the entry. A SIGKILL before the proof leaves every layout of Out_Active.db unfiled: the start-up
// puts them back paused at the head of Out.db in the order they were sent, its log saying the first
// may have been printed.
//
// Limits, where nothing on the wire or in the controller's word tells: a controller that reads a
// print (or its tail) whole into its own buffers and then refuses the key late or breaks it off
// closes without a reset, and one that reports ready while it leaves acknowledged bytes unread, or
// resets only after the judgement (later than the key window after its FIN), and a joined layout
// whose tail its side acknowledged unread before it broke off, by any close or reset (filed
// printed); one whose verdict changes between a connection and its check (taken as cut off); one
// that reads in bursts too small to open its receive window (under about 64 KB) for the send
// time-out shows no progress and is cut off, as a send that waits that long fails.
//
// Owed RIP requests at the start-up (job store maintenance): a request whose Source.db entry
// carries a mark is carried out when a layout with that mark is in an output queue. One without
// a mark (a store of an earlier version) counts as carried out only when a layout placing its
// image waits in "Out.db" or "Out_Active.db": a printed, archived or trashed layout of the image
// is an earlier print's, and a reprint owed at the upgrade is still owed (queued once more).
//
// Every path that files an entry:
//   - an entry not in play state when the run begins: put where its state belongs (no print);
//   - start failures: never filed, they wait;
//   - a stop or the program's end before the first byte: a paused copy at the head of Out.db,
//     no record ("started" is the start time, set only at the first byte); an abort: removed;
//   - a refusal at the start (its images fail to load, its figures do not fit the frames):
//     filed 8, since waiting would hold the queue for good;
//   - the end, judged as above: 7, or 8 with the controller's figures;
//   - a cut-off (a failed send, a reset, no data taken for the send time-out): 8, the layouts
//     of which no byte was acknowledged back in Out.db; unsettled before the proof;
//   - a stop, an abort or the program's end while sending: 4 with a paused copy at the head of
//     Out.db, or 8; on an unproven connection the controller then resets, as before the first
//     byte;
//   - a full disk: nothing is filed or started until the queues are saved again (the move into
//     Out_Active.db and the join are undone, the filing is retried).
// Tests (job_sender_e2e_test, controller_ends_e2e_test, against the simulated controller,
// counted at the controller): each start wait, with a stop and the program's end during it; a
// key refused late, alone and with three joined layouts, kept running, SIGTERM and SIGKILL;
// short and long prints cut off by a close, a shutdown then a close, or a reset, alone and
// joined; the crash soak's start and cut-off faults.
//
// Ownership: PrintJob owns the layout being printed; the line engine's workers are joined before
// the layout and its images are released.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "printserver/jobstore/queue_entry.h"
#include "printserver/panel_command.h"
#include "printserver/print/print_keys.h"
#include "printserver/print_mode.h"

class Layout;
class PrintStatus;
class PrinterStatusChannel;
class QueueDbase;
class ZRFsocket;

// Waits of the sender in milliseconds (tests shorten them).
struct PrintTimings {
    int statusPollMs = 500;     // controller not ready yet
    int imageWaitMs = 3000;     // an image is still being received
    int imageWaitStepMs = 500;  // ... checked for requests this often
    int endPollMs = 1000;       // controller status while it prints the rest
    int pauseStepMs = 100;      // operator editing the copies
    int receiveStepMs = 1000;   // waiting for the challenge, re-checking requests
    // A controller that sends no whole challenge in this time is tried again (nothing is sent).
    int challengeTimeoutMs = 10000;
    // After the answer: a controller that closes the data connection within this time refused
    // the key.
    int answerWaitMs = 300;
    // The key window: the longest a controller takes to refuse a key after the answer. A
    // connection seen open this long after it took the key; no print is judged before.
    int refuseWindowMs = 2500;
    // A start that failed before the first byte is tried again after this pause, doubled at
    // every attempt up to the longest.
    int startRetryMs = 1000;
    int startRetryMaxMs = 15000;
    // A status request unanswered for this long fails (the start is tried again).
    int statusReplyMs = 10000;
    int connectTimeoutS = 1;
    // A controller that takes no data for this long ends the print as not completed (also
    // while the sender waits, after the end frame, for it to take the last bytes).
    int sendTimeoutMs = 30000;
    // A controller that gives a print's length only once the data connection has ended is
    // asked for it this long after the close.
    int figureWaitMs = 3000;
};

// What the sender takes from the application: the controller's address and ports, the letters
// of the optional commands it accepts, the print status, the output queues, the handshake key
// and the panel's command queue.
struct PrintContext {
    std::string controllerAddress = "127.0.0.1";
    int32_t portBase = 9100;                       // data = base, status = base + 1
    bool noPrinter = false;                        // "-no_printer": status from replay files
    std::string replayFolder;                      // of the replay files ("" = working directory)
    std::function<std::string()> extendedLetters;  // current XR_EXTENDED_COMMANDS reply (<= 10)
    PrintStatus* status = nullptr;
    QueueDbase* out = nullptr;                                   // "Out.db"
    QueueDbase* outActive = nullptr;                             // "Out_Active.db"
    QueueDbase* outPrinted = nullptr;                            // "Out_Printed.db"
    std::function<PrintKeys::Key()> handshakeKey;                // null: PrintKeys::HandshakeKey()
    std::function<void(int32_t id, int32_t value)> postCommand;  // ZRFapp::PostCommand
    // Whether a queued layout lies within the media; a layout that does not is never joined.
    // Null: every layout does.
    std::function<bool(const QueueEntry& entry)> fitsMedia;
    PrintTimings timings;
    int lineWorkers = 0;                 // 0: the engine's default
};

// Each of the data link's two send buffers is 8 MiB, fixed: a send goes out in large pieces,
// so a controller that stops reading stops the send (buffers of a few lines let it creep on,
// a few KB at a time, as the controller's system takes in a little more now and then).
constexpr uint32_t kDataSendBuffer = 8u << 20;

// Frame limits of the controller's data port.
constexpr std::size_t kMaxFramePayload = 255;
constexpr std::size_t kMaxJobNameBytes = 254;     // 'J' carries the name and its 0 in 255 bytes
constexpr std::size_t kMaxTextCommand = 39;       // 'U'
constexpr int64_t kMaxLineBytesField = 0xFFFFFF;  // 'D' length: 24 bits

// XR_STATUS reply fields used by the sender.
struct ControllerStatus {
    uint8_t state = 0;       // byte 0: 8 ready, 9 printing
    uint8_t percent = 0;     // byte 39
    uint32_t printedMm = 0;  // uint32 at byte 48
};
constexpr uint8_t kControllerReady = 8;
constexpr uint8_t kControllerPrinting = 9;
// Reads the fields a reply holds; short replies leave the missing fields 0. False when empty.
bool ParseControllerStatus(const uint8_t* reply, int32_t length, ControllerStatus& out);

// The scheduling rule: view index of the first entry of "Out.db" in state play before any
// entry in state pause, -1 when none. The caller holds the queue's lock.
int32_t FindNextPlayEntry(QueueDbase& out);
// True when a layout of print mode b can be joined to a print of mode a: the frames sent at the
// start of a print (resolutions, mode bytes, letter, dots per pixel) would be the same.
bool SamePrintSettings(const PrintMode& a, const PrintMode& b);
// A fresh, non-zero print mark (QueueEntry::PrintMark).
uint64_t NewPrintMark();
// Moves the entry at that view index of "Out.db" to the end of "Out_Active.db" (saved there)
// with a fresh print mark; returns Out's new count, -1 when the index is out of range.
int32_t MoveToActive(QueueDbase& out, int32_t viewIndex, QueueDbase& outActive);
// Moves that entry to "Out_Active.db" (saved) when "Out_Active.db" is empty; true when moved.
bool ScheduleNextPrint(QueueDbase& out, QueueDbase& outActive);
// Files the entry of "Out_Active.db" at that view index, state and times already set, at the
// end of "Out_Printed.db": saved first where it is, then into "Out_Printed.db", then out of
// "Out_Active.db", so that a stop between any two saves leaves it where the start-up finds
// it filed (ReconcileStore).
void FileAsPrinted(QueueDbase& active, int32_t viewIndex, QueueDbase& printed);

class PrintJob {
  public:
    PrintJob(PrintContext& context, std::string entryName);
    ~PrintJob();
    PrintJob(const PrintJob&) = delete;
    PrintJob& operator=(const PrintJob&) = delete;

    void Execute();
    // Connects and answers the controller's challenge, trying again while the controller does
    // not answer; false on a stop, an abort, the program's end or the entry gone from
    // "Out_Active.db" (nothing sent).
    bool ConnectPrinter();
    bool LoadLayout();
    bool SendLayout(bool joined);
    bool JoinNext();
    // Sends the end and waits while the controller prints; whether the print completed (the
    // controller's side took every byte and the end, and the data connection was not reset
    // before the controller's status left printing).
    bool WaitEnd(bool completed);
    // The data connection is still open both ways: neither closed (FIN) nor reset by the
    // controller.
    bool DataLinkSound() const;
    // The controller reset the data connection (or it failed under a send): this side never
    // ends its own sending before a print is judged, so a closed connection was not closed here.
    bool LinkReset() const;
    void Finish(bool completed, bool joined);
    void Close();
    void SetStatus(uint8_t state, uint32_t colour, const char* text);
    void SetProgress(int32_t percent);

    // What a start that sent nothing waits for.
    enum class StartWait { kNone, kNoKeyFile, kOffline, kNoStatus, kRejected, kNoChallenge, kKeyRefused };

  private:
    // One attempt of the start: status link, ready, data link, challenge, answer, verdict.
    StartWait TryStart();
    // The challenge and the answer on the data link; kNone when the controller took the key.
    StartWait Handshake();
    // Files an entry that is not in play state where its state belongs.
    void PutAwayNotPlay();
    // Sets the status line for that wait, and says it on stderr and in the log once.
    void SayWait(StartWait wait);
    // Closes both links after a failed attempt.
    void DropLinks();
    // What became of the bytes handed to the data connection.
    enum class Taken { kAll, kBroken, kStalled, kRequest };
    // Waits until the controller's side has acknowledged every byte handed to the data
    // connection; ends on a close (FIN) or reset, on no progress for the send time-out, or on
    // the operator's request.
    Taken WaitTaken();
    // Waits, through requests, until the data connection has lived the key window after the
    // answer or the controller reset it; true (the key taken) when it was not reset.
    bool AwaitProof();
    // The key is seen taken once the connection is seen open the key window after the answer.
    void NoteProof();
    // Marks the entry in Out_Active.db's file as printed once the controller took all of it.
    void SaveTaken();
    // Takes that mark back: the print turned out unsettled.
    void UnmarkTaken();
    // Notes when the controller ended the data connection (a close or reset), once per connection.
    void NoteLinkEnded();
    // The print ended on a connection the controller ended before it was seen to take this,
    // its first layout, and without its figures: a refusal of the key cannot be told from a
    // cut-off until the controller gives its verdict again.
    bool Unsettled(bool completed) const;
    // Leaves the print unsettled, not filed, for the next attempt of the start to check the key.
    void Unsettle();
    // The controller's figures of this print from the last status reply, when it gives them.
    void TakeFigure(int64_t height);
    // Status replies after the data connection has ended, until the controller gives this
    // print's length (bounded).
    void WaitLateFigure(int64_t height);
    // The operator's stop or abort, or the program's end.
    bool RequestPending() const;
    bool OperatorRequest() const;
    // The operator's request for the entry being sent (one asked on another is dropped, logged).
    uint8_t Request() const;
    // Sleeps up to ms, in short steps, ending early on a stop or abort request.
    void Pause(int ms) const;
    bool Frame(char letter, const uint8_t* payload, std::size_t length);
    bool ReadEntry();  // refreshes entry_ from "Out_Active.db"; false when it is gone
    bool RequestStatus(ControllerStatus& out);
    void FileEntry(uint8_t state, bool pausedCopy, bool started);
    // The same for the entry of that name, with the figures of `filed` and those times.
    void FileEntry(const std::string& name, const QueueEntry& filed, uint32_t start, uint32_t end,
                   uint8_t state, bool pausedCopy, bool started);
    // Bytes of the data connection the controller's side has acknowledged (a lower bound); -1
    // when it cannot be read.
    int64_t BytesAcknowledged() const;
    // The joined layout sent before this one: filed as printed once the controller has
    // acknowledged its last byte. At the end (final) it is waited for (bounded by the send
    // time-out and the connection) and, when not taken, filed as a print cut off.
    void SettleHeld(bool final);
    // Before a send of `length` bytes (0: a flush) while a joined layout is held or the key is not
    // yet seen taken: waits for room (and for the buffered send still going out, when this one
    // would wait for it), settling the held layout and noting the proof.
    void AwaitRoom(int length);
    // Whether the controller's side took a byte within the send time-out (one clock for every
    // wait of the connection); the acknowledged count seen last, when it last changed, and
    // whether bytes were outstanding at that look.
    bool Progressing();
    int64_t progressAcknowledged_ = -1;
    bool progressOutstanding_ = false;
    std::chrono::steady_clock::time_point progressAt_{};
    void FileHeldNotTaken();
    // Whether the last joined layout before the one being sent went whole to the connection.
    bool LastHeldWhole() const;
    // The connection is seen to take the key: the joined layouts waiting for it are filed.
    void KeyTaken();
    // The joined layouts of a connection left unsettled go with it (Unsettle, or a stop).
    void TakeLinkUnsettled();
    // The check found the unsettled connection cut off: its joined layouts are filed.
    void FileUnsettledHeld();
    // The unsettled connection took nothing: the later layouts go back to the head of Out.db
    // and the first is the entry again.
    void UndoJoins();
    bool SendFailed(int64_t line);  // logs why the data stopped; false
    void EndEngine();
    void Post(int32_t id) const;
    bool HasLetter(char c) const;

    PrintContext& ctx_;
    PrintStatus& status_;
    std::string entryName_;
    QueueEntry entry_;
    char text_[64] = {};
    int64_t lines_ = 0;
    ControllerStatus reply_;
    std::unique_ptr<PrinterStatusChannel> statusLink_;
    std::unique_ptr<ZRFsocket> dataLink_;
    bool overlapped_ = false;
    StartWait said_ = StartWait::kNone;  // the wait said last on stderr
    // The controller's verdict on the key is waited for this long after the answer (-1: the
    // timings' answer wait); longer once a connection ended unsettled.
    int verdictMs_ = -1;
    std::chrono::steady_clock::time_point answeredAt_{};
    int64_t linkEndedMs_ = -1;       // when, after the answer, the controller ended the connection
    uint64_t answerEnd_ = 0;         // bytes written on the data connection up to the answer's end
    bool linkAcknowledged_ = false;  // ... and whether it had acknowledged any after them
    int layoutsOnLink_ = 0;          // layouts whose sending began on this data connection
    bool markedTaken_ = false;       // SaveTaken marked the entry in Out_Active.db
    // A print left unsettled (Unsettle) waits for the key's verdict: refused, nothing was
    // taken; kept open, it was cut off and is filed with these times.
    bool checking_ = false;
    bool unsettledAcknowledged_ = false;  // of the layout left unsettled: none, not filed
    uint32_t unsettledStart_ = 0;
    uint32_t unsettledEnd_ = 0;
    uint32_t startTime_ = 0;
    uint32_t endTime_ = 0;
    // What went out of the layout being printed: its lines, and the copies they make whole
    // (in repeat mode every requested copy, once the one pass is out).
    bool repeat_ = false;
    int64_t linesSent_ = 0;
    int32_t copiesSent_ = 0;
    // The controller's printed length before this print's data went out: a figure still equal
    // to it after the end is the print before's, not this one's.
    uint32_t counterBefore_ = 0;
    bool figureTaken_ = false;  // the controller's figures of this print were taken
    // The controller closed, reset or stopped taking the data connection before it had taken
    // all of this print: what it printed is known only from its own figures.
    bool cutOff_ = false;
    // A joined layout wholly handed to the data connection, not yet acknowledged by the
    // controller: its entry stays in "Out_Active.db" (behind the one being sent) until then.
    struct Held {
        std::string name;
        QueueEntry entry;  // its figures as sent
        uint32_t start = 0;
        uint64_t endOffset = 0;  // BytesWritten() once its last byte was written
        bool notTaken = false;   // settled: the connection ended before the controller took it
        uint64_t startOffset = 0;  // BytesWritten() when its first byte was about to go
        bool untouched = false;    // ... and the controller acknowledged none of it
    };
    std::optional<Held> held_;
    // Files a joined layout the controller did not take whole as a print cut off.
    void FileNotTaken(Held h);
    bool keyTaken_ = false;  // the data connection was seen to take the key (see the note)
    // Joined layouts sent whole (or ended under) before the key was seen taken, in order: in
    // Out_Active.db, filed once it is.
    std::vector<Held> unproven_;
    std::vector<std::string> linkLayouts_;  // the layouts sent on this connection, in order
    // Layouts of a cut-off connection that the controller took no byte of: they go back to the
    // head of Out.db (Close), never filed.
    std::vector<std::pair<uint64_t, std::string>> untaken_;  // with the offset each began at
    uint64_t layoutStart_ = 0;        // BytesWritten() when the layout being sent began
    bool currentUntouched_ = false;   // ... and the controller acknowledged none of it at its cut
    // Whether the controller acknowledged no byte from that offset on (false when it cannot tell).
    bool NothingTakenFrom(uint64_t offset) const;
    // Moves those layouts from Out_Active.db to the head of Out.db in that state and order.
    void ReturnToOut(const std::vector<std::string>& names, uint8_t state = QueueEntry::kStatePlay);
    void ReturnUntaken();
    // Of a connection left unsettled: its joined layouts before the last, and every layout's name.
    std::vector<Held> unsettledHeld_;
    std::vector<std::string> unsettledLayouts_;
    bool joinMoved_ = false;  // the last join moved the next layout in (Finish, joined)
    // The layout joined last sent nothing: the end closes the held layout before it.
    bool endsWhole_ = false;
    std::unique_ptr<Layout> layout_;
    PrintMode printMode_;
};

// Prints the entry (null: the first stored entry of "Out_Active.db"), then closes both links.
void PrintJob_Run(PrintContext& context, const QueueEntry* entry = nullptr);
