#include "printserver/print/job_sender.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "frameworklib/net/zrf_socket.h"
#include "printserver/controller/printer_status_channel.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/job_store_env.h"
#include "printserver/jobstore/layout.h"
#include "printserver/jobstore/line_engine.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/jobstore/queue_file.h"
#include "printserver/print/challenge_answer.h"
#include "printserver/print/print_status.h"

namespace {

constexpr int kMaxLetters = 10;   // the controller's extended letters
constexpr int kWaitSliceMs = 20;  // granularity of the sender's interruptible waits
constexpr std::size_t kTextBytes = 64;
constexpr int64_t kReleaseBatch = 8;  // line slots handed back to the engine at once
constexpr int kProofAskMs = 50;       // status requests while the key window runs

uint32_t UnixNow() {
    return static_cast<uint32_t>(std::time(nullptr));
}

void PutU16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A name cut to at most max bytes without splitting a UTF-8 character.
std::size_t CutUtf8(const char* s, std::size_t len, std::size_t max) {
    if (len <= max) return len;
    std::size_t n = max;
    while (n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) --n;
    return n;
}

// The TCP state of a connection (TCP_ESTABLISHED, TCP_CLOSE_WAIT, ...), -1 when it cannot be read.
int TcpState(int fd) {
    if (fd < 0) return -1;
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return -1;
    return info.tcpi_state;
}

// View index of the entry of that stored name, -1 when none. The caller holds the lock.
int32_t ViewIndexOf(QueueDbase& q, std::string_view name) {
    for (int32_t i = 0; i < q.Count(); ++i)
        if (q.Entry(i)->Name() == name) return i;
    return -1;
}

}  // namespace

// Invariant: Out_Active.db's file loses a print's entry only once Out_Printed.db's file holds
// its record (with the entry's print mark); a failed save holds the later ones back until the
// retry has saved it.
void FileAsPrinted(QueueDbase& active, int32_t viewIndex, QueueDbase& printed) {
    QueueLocks locks({&active, &printed});
    const StoreSaveScope saving;
    if (!saving) return;
    // Out_Active.db keeps the filed record first: a stop before the move is done leaves it
    // there filed, which the start-up completes, never a layout to print again. When this save
    // fails, the record in Out_Printed.db alone still tells the start-up (by the print mark)
    // that this print is filed.
    active.Save(-1);
    QueueEntry filed = *active.Entry(viewIndex);
    filed.job.reset();
    filed.ClearRuntime();
    printed.Insert(filed, printed.Count(), true);  // its times kept
    active.SaveAfter(printed);
    active.Remove(viewIndex, true);
}

bool ParseControllerStatus(const uint8_t* reply, int32_t length, ControllerStatus& out) {
    out = ControllerStatus{};
    if (!reply || length < 1) return false;
    out.state = reply[0];
    if (length > 39) out.percent = reply[39];
    if (length >= 52)
        out.printedMm = static_cast<uint32_t>(reply[48]) | (static_cast<uint32_t>(reply[49]) << 8) |
                        (static_cast<uint32_t>(reply[50]) << 16) | (static_cast<uint32_t>(reply[51]) << 24);
    return true;
}

int32_t FindNextPlayEntry(QueueDbase& out) {
    for (int32_t i = 0; i < out.Count(); ++i) {
        const uint8_t s = out.Entry(i)->State();
        if (s == QueueEntry::kStatePause) return -1;
        if (s == QueueEntry::kStatePlay) return i;
    }
    return -1;
}

bool SamePrintSettings(const PrintMode& a, const PrintMode& b) {
    return a.letter == b.letter && a.xResolution == b.xResolution && a.yResolution == b.yResolution &&
           a.dotsPerPixel == b.dotsPerPixel && a.modeByte0 == b.modeByte0 && a.modeByte3 == b.modeByte3 &&
           a.direction == b.direction;
}

uint64_t NewPrintMark() {
    uint64_t mark = 0;
    while (mark == 0)
        if (::getrandom(&mark, sizeof mark, 0) != static_cast<ssize_t>(sizeof mark)) mark = 0;
    return mark;
}

// Each move into Out_Active.db gives the entry a mark no other print attempt has, so that the
// start-up tells this attempt's record from an earlier print's of the same layout.
int32_t MoveToActive(QueueDbase& out, int32_t viewIndex, QueueDbase& outActive) {
    QueueLockPair locks(out, outActive);
    if (viewIndex < 0 || viewIndex >= out.Count()) return -1;
    out.Entry(viewIndex)->SetPrintMark(NewPrintMark());
    return out.MoveTo(viewIndex, outActive, true);
}

// Invariant: a print starts only when the queues of the output side are on disk as they stand,
// so its move into Out_Active.db is saved before any line goes out (a full disk holds the
// printing back, told to the operator, instead of printing what a stop would print again).
bool ScheduleNextPrint(QueueDbase& out, QueueDbase& outActive) {
    QueueLockPair locks(out, outActive);
    if (outActive.Count() != 0) return false;
    if (out.SavePending() || outActive.SavePending()) return false;  // retried by the tick
    const int32_t i = FindNextPlayEntry(out);
    if (i < 0) return false;
    const QueueEntry before = *out.Entry(i);
    if (MoveToActive(out, i, outActive) < 0) return false;
    if (!outActive.SavePending()) return true;
    // Not on disk: the move is undone (Out.db's file still holds the entry) and tried again
    // once the retry has saved the queues.
    const int32_t last = outActive.Count() - 1;
    if (last >= 0 && outActive.Entry(last)->Name() == before.Name()) outActive.Remove(last, false);
    out.Insert(before, i, false);
    JobStoreEnv::Log("Print: %s not started, %s could not be saved", std::string(before.Name()).c_str(),
                     outActive.Name());
    return false;
}

// ---------------------------------------------------------------------------------------------

PrintJob::PrintJob(PrintContext& context, std::string entryName)
    : ctx_(context), status_(*context.status), entryName_(std::move(entryName)) {}

PrintJob::~PrintJob() {
    EndEngine();
    layout_.reset();
}

bool PrintJob::RequestPending() const {
    return OperatorRequest() || status_.ending.load();
}

bool PrintJob::OperatorRequest() const {
    const uint8_t r = Request();
    return r == kRequestStop || r == kRequestAbort;
}

uint8_t PrintJob::Request() const {
    std::string dropped;
    const uint8_t r = status_.RequestFor(entryName_, &dropped);
    if (!dropped.empty())
        JobStoreEnv::Log("Print: the request asked on %s is dropped: the print is at %s", dropped.c_str(),
                         entryName_.c_str());
    return r;
}

void PrintJob::Pause(int ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!RequestPending()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            end - now, std::chrono::milliseconds(kWaitSliceMs)));
    }
}

void PrintJob::Post(int32_t id) const {
    if (ctx_.postCommand) ctx_.postCommand(id, 0);
}

bool PrintJob::HasLetter(char c) const {
    if (!ctx_.extendedLetters) return false;
    const std::string letters = ctx_.extendedLetters();
    return letters.substr(0, kMaxLetters).find(c) != std::string::npos;
}

void PrintJob::SetStatus(uint8_t state, uint32_t colour, const char* text) {
    status_.Set(state, colour, text);
}

void PrintJob::SetProgress(int32_t percent) {
    status_.percent.store(percent);
}

bool PrintJob::Frame(char letter, const uint8_t* payload, std::size_t length) {
    if (!dataLink_ || length < 1 || length > kMaxFramePayload) return false;
    uint8_t frame[3 + kMaxFramePayload];
    frame[0] = 'X';
    frame[1] = static_cast<uint8_t>(letter);
    frame[2] = static_cast<uint8_t>(length);
    std::memcpy(frame + 3, payload, length);
    return dataLink_->Send(frame, static_cast<int>(3 + length)) > 0;
}

bool PrintJob::ReadEntry() {
    std::lock_guard<QueueDbase> lock(*ctx_.outActive);
    QueueEntry* e = ctx_.outActive->Find(entryName_);
    if (!e) return false;
    entry_ = *e;
    entry_.job.reset();
    return true;
}

bool PrintJob::RequestStatus(ControllerStatus& out) {
    if (!statusLink_) return false;
    int32_t length = 0;
    std::unique_ptr<uint8_t[]> reply = statusLink_->Request(XR_STATUS, &length);
    return ParseControllerStatus(reply.get(), length, out);
}

void PrintJob::EndEngine() {
    if (layout_) layout_->StopEngine();
}

// ---------------------------------------------------------------------------------------------

// Not to be printed: filed where its state belongs, so that the scheduler, which waits for an
// empty Out_Active.db, does not stall behind it.
void PrintJob::PutAwayNotPlay() {
    const uint8_t s = entry_.State();
    const bool done =
        s == QueueEntry::kStateStopped || s == QueueEntry::kStatePrinted || s == QueueEntry::kStateAborted;
    {
        QueueLocks locks({ctx_.out, ctx_.outActive, ctx_.outPrinted});
        const int32_t i = ViewIndexOf(*ctx_.outActive, entryName_);
        if (i >= 0) {
            if (done) {
                FileAsPrinted(*ctx_.outActive, i, *ctx_.outPrinted);
            } else {
                ctx_.out->Insert(entry_, 0, true);
                ctx_.outActive->Remove(i, true);
            }
        }
    }
    JobStoreEnv::Log("Print: %s not in play state (%d), filed in %s", entryName_.c_str(), s,
                     done ? "Out_Printed.db" : "Out.db");
}

void PrintJob::Execute() {
    status_.ClearRequest();
    // Figures of the previous print must not be filed with this one if it fails early.
    status_.copiesDone.store(0);
    status_.metres.store(0.0f);
    if (!ReadEntry()) {
        JobStoreEnv::Log("Print: %s is no longer in Out_Active.db", entryName_.c_str());
        Post(ID_PRINT_ENDED);
        return;
    }
    if (entry_.State() != QueueEntry::kStatePlay) {
        PutAwayNotPlay();
        Post(ID_PRINT_ENDED);
        return;
    }
    if (status_.ending.load()) {
        // The program is ending: nothing of it is sent, it waits paused at the head of Out.db.
        JobStoreEnv::Log("Print: %s not started, the program is ending", entryName_.c_str());
        Finish(false, false);
        Post(ID_PRINT_ENDED);
        return;
    }

    SetStatus(kPrintBusy, kStatusGreen, "<Starting job>...");
    for (;;) {
        // A request during the check of an unsettled connection's verdict: as before its first byte.
        if (!ConnectPrinter() || (checking_ && RequestPending())) {
            // Nothing was sent: a stop or the program's end leaves it paused at the head of
            // Out.db, an abort removes it; an entry the operator took away is left where it went.
            // Layouts joined on an unsettled connection go back behind the first.
            UndoJoins();
            if (ReadEntry()) {
                if (entry_.State() != QueueEntry::kStatePlay)
                    PutAwayNotPlay();
                else if (RequestPending())
                    Finish(false, false);
            }
            Close();
            return;
        }
        if (checking_) {
            // No request when the check ended (read once, above): its verdict stands.
            checking_ = false;
            if (unsettledAcknowledged_) {
                // The controller kept the connection of the check open: it takes the key, so it
                // took the layout before and broke it off. Nothing more is sent; it is filed as
                // cut off.
                JobStoreEnv::Log("Print: the printer takes the key; %s was cut off, not refused",
                                 entryName_.c_str());
                startTime_ = unsettledStart_;
                endTime_ = unsettledEnd_;
                Finish(false, false);
                // After the last one's filing, so that a paused copy of each (a stop since) comes
                // in the order sent.
                FileUnsettledHeld();
                Close();
                return;
            }
            // It acknowledged nothing of the layout before it closed: nothing was taken, and the
            // print starts on this connection (with the layouts joined before, joined again).
            UndoJoins();
            cutOff_ = false;
            JobStoreEnv::Log("Print: the printer takes the key; nothing of %s was taken before, it starts",
                             entryName_.c_str());
        }
        JobStoreEnv::Log("Print: printer connected, ready to start");

        if (!RequestPending()) {
            bool joined = false;
            bool sent = false;
            for (;;) {
                if (!LoadLayout()) {
                    // Nothing of this layout went out: it ends as not completed, and a joined
                    // entry that failed to load is filed like any other. The controller never
                    // heard of it: its print is the layout before, which went whole, and the end
                    // says so.
                    endsWhole_ = joined && LastHeldWhole();
                    sent = false;
                    joined = false;
                    break;
                }
                sent = SendLayout(joined);
                if (!sent) {
                    joined = false;
                    break;
                }
                joined = JoinNext();
                if (!joined) break;
                JobStoreEnv::Log("Print: joining jobs");
                Finish(sent, true);
                // Nothing was joined after all (the next layout went, or its move could not be
                // saved): the print ends here with the layout held, which went whole; the end
                // closes it as completed, a stop or the program's end pending here included.
                if (!joinMoved_) {
                    endsWhole_ = LastHeldWhole();
                    if (RequestPending()) sent = false;
                    break;
                }
            }
            sent = WaitEnd(sent);
            if (Unsettled(sent)) {
                if (!RequestPending()) {
                    Unsettle();
                    continue;
                }
                // Stopped, aborted or ending with nothing known taken: as before the first
                // byte, for every layout of the connection, without a record (a stop leaves the
                // first paused at the head of Out.db, the ones joined to it behind it).
                JobStoreEnv::Log(
                    "Print: %s is not filed: the printer ended the connection before it was seen to "
                    "take the key",
                    entryName_.c_str());
                UnmarkTaken();
                TakeLinkUnsettled();
                UndoJoins();
                startTime_ = 0;
                joined = false;
            }
            if (!joined) Finish(sent, false);
            // After the last one's filing, so that a paused copy of it comes first in Out.db.
            FileHeldNotTaken();
        } else {
            Finish(false, false);
        }
        break;
    }
    Close();
}

bool PrintJob::Unsettled(bool completed) const {
    if (keyTaken_ || figureTaken_) return false;
    // Joined layouts wait for the key to be seen taken, whatever ended the connection.
    if (!unproven_.empty()) return true;
    return !completed && cutOff_ && linkEndedMs_ >= 0 && !held_ && startTime_ != 0;
}

bool PrintJob::LastHeldWhole() const {
    if (held_) return !held_->notTaken;
    return !unproven_.empty() && !unproven_.back().notTaken;
}

void PrintJob::KeyTaken() {
    if (keyTaken_) return;
    keyTaken_ = true;
    std::vector<Held> held = std::move(unproven_);
    unproven_.clear();
    for (Held& h : held) {
        if (h.notTaken) {
            FileNotTaken(std::move(h));
        } else {
            JobStoreEnv::Log("Print: joined layout %s taken by the printer; filed as printed",
                             h.name.c_str());
            FileEntry(h.name, h.entry, h.start, UnixNow(), QueueEntry::kStatePrinted, false, true);
        }
    }
}

void PrintJob::TakeLinkUnsettled() {
    unsettledHeld_ = std::move(unproven_);
    unproven_.clear();
    if (held_) {
        // The connection ended before the controller acknowledged it whole.
        held_->notTaken = true;
        unsettledHeld_.push_back(std::move(*held_));
        held_.reset();
    }
    unsettledLayouts_ = linkLayouts_;
    // A layout joined last that sent nothing (it did not load, or a stop came first) goes too.
    if (!unsettledLayouts_.empty() && unsettledLayouts_.back() != entryName_)
        unsettledLayouts_.push_back(entryName_);
}

void PrintJob::FileUnsettledHeld() {
    std::vector<Held> held = std::move(unsettledHeld_);
    unsettledHeld_.clear();
    unsettledLayouts_.clear();
    // The connection was reset before it was seen to take the key: none of it was judged, so
    // none is filed printed, however much the controller acknowledged. Last first: a paused copy
    // goes to the head of Out.db.
    for (auto h = held.rbegin(); h != held.rend(); ++h) FileNotTaken(std::move(*h));
}

// Invariant: the layouts of a connection that took nothing go back to where they waited before
// their joins: the first stays the entry of Out_Active.db, the later ones are at the head of
// Out.db in play state, in the order they were sent, never filed.
void PrintJob::UndoJoins() {
    unsettledHeld_.clear();
    std::vector<std::string> names = std::move(unsettledLayouts_);
    unsettledLayouts_.clear();
    if (names.size() <= 1) return;
    // An abort is the layout being sent's: that one stays the entry (removed, as before its first
    // byte); else the first does.
    // The request read once: one that comes after is the new entry's.
    const uint8_t request = Request();
    auto kept = names.begin();
    if (request == kRequestAbort)
        if (auto sent = std::find(names.begin(), names.end(), entryName_); sent != names.end()) kept = sent;
    const std::string entry = *kept;
    names.erase(kept);
    // Before a stop or the program's end they may have been taken whole: paused, for the
    // operator, as the start-up puts them back after a kill.
    const bool asked = request == kRequestStop || request == kRequestAbort || status_.ending.load();
    ReturnToOut(names, asked ? QueueEntry::kStatePause : QueueEntry::kStatePlay);
    entryName_ = entry;
    if (ReadEntry()) startTime_ = 0;
}

void PrintJob::ReturnToOut(const std::vector<std::string>& names, uint8_t state) {
    if (names.empty()) return;
    QueueLocks locks({ctx_.out, ctx_.outActive});
    const StoreSaveScope saving;
    if (!saving) {
        // The program's end: they stay in Out_Active.db, which the start-up puts back paused.
        JobStoreEnv::Log("Print: %s and the layouts after it left in Out_Active.db, the program is ending",
                         names[0].c_str());
        return;
    }
    int32_t at = 0;
    for (const std::string& name : names) {
        const int32_t i = ViewIndexOf(*ctx_.outActive, name);
        if (i < 0 || ctx_.out->IndexOf(name) >= 0) continue;
        QueueEntry e = *ctx_.outActive->Entry(i);
        e.job.reset();
        e.SetState(state);
        ctx_.out->Insert(e, at++, false);
    }
    // Out.db first: a stop in between leaves them in both, which the start-up puts back once.
    ctx_.out->Save(-1);
    if (!ctx_.out->SavePending()) {
        for (const std::string& name : names) {
            const int32_t i = ViewIndexOf(*ctx_.outActive, name);
            if (i >= 0) ctx_.outActive->Remove(i, false);
        }
        ctx_.outActive->Save(-1);
    }
    JobStoreEnv::Log("Print: %d layouts the printer took nothing of, from %s on, back at the head of %s", at,
                     names[0].c_str(), ctx_.out->Name());
}

// Invariant: a layout of a cut-off connection that the controller acknowledged no byte of is
// never filed: it waits at the head of Out.db, the others so with it in the order they were sent.
void PrintJob::ReturnUntaken() {
    std::vector<std::pair<uint64_t, std::string>> untaken = std::move(untaken_);
    untaken_.clear();
    std::stable_sort(untaken.begin(), untaken.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> names;
    for (auto& u : untaken) names.push_back(std::move(u.second));
    ReturnToOut(names);
}

bool PrintJob::NothingTakenFrom(uint64_t offset) const {
    const int64_t acknowledged = BytesAcknowledged();
    return acknowledged >= 0 && static_cast<uint64_t>(acknowledged) <= offset;
}

// Invariant: a print the controller may have refused is never filed; its entry stays in
// Out_Active.db in play state, as before its first byte, until the key's verdict is known.
void PrintJob::Unsettle() {
    UnmarkTaken();
    TakeLinkUnsettled();
    unsettledStart_ = startTime_;
    unsettledEnd_ = endTime_;
    unsettledAcknowledged_ = linkAcknowledged_;
    startTime_ = 0;
    verdictMs_ = std::max({ctx_.timings.refuseWindowMs, ctx_.timings.answerWaitMs, 1});
    checking_ = true;
    JobStoreEnv::Log("Print: the printer ended the data connection %" PRId64
                     " ms after the answer, before it was seen to take %s; not filed, its verdict on the key "
                     "is asked again (waited for %d ms)",
                     linkEndedMs_, entryName_.c_str(), verdictMs_);
    DropLinks();
    SetStatus(kPrintBusy, kStatusGreen, "<Starting job>...");
}

void PrintJob::NoteLinkEnded() {
    if (linkEndedMs_ >= 0 || !dataLink_) return;
    // Ended by the controller: its FIN or reset came (this side's own FIN alone is not).
    const int state = TcpState(dataLink_->Handle());
    if (state == TCP_ESTABLISHED || state == TCP_FIN_WAIT1 || state == TCP_FIN_WAIT2) return;
    linkEndedMs_ =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - answeredAt_)
            .count();
    // What its side acknowledged after the answer (unknown: as if it acknowledged some).
    const int64_t acknowledged = BytesAcknowledged();
    linkAcknowledged_ = acknowledged < 0 || static_cast<uint64_t>(acknowledged) > answerEnd_;
}

// Invariant: nothing of the layout goes out before the controller has answered every step of the
// start; a step it does not answer closes both links and the start is tried again, the entry
// staying in "Out_Active.db" (never filed: it sent nothing).
bool PrintJob::ConnectPrinter() {
    JobStoreEnv::Log("Print: connecting to printer");
    int pauseMs = std::max(ctx_.timings.startRetryMs, 1);
    for (;;) {
        if (RequestPending()) return false;
        const StartWait wait = TryStart();
        if (wait == StartWait::kNone) {
            if (said_ != StartWait::kNone && !RequestPending()) {
                const std::string line =
                    "the printer answers again; " + std::string(entry_.LayoutName()) + " starts";
                JobStoreEnv::Log("Print: %s", line.c_str());
                std::fprintf(stderr, "varnolt: %s\n", line.c_str());
                std::fflush(stderr);
                said_ = StartWait::kNone;
                SetStatus(kPrintBusy, kStatusGreen, "<Starting job>...");
            }
            return true;
        }
        DropLinks();
        if (wait == StartWait::kKeyRefused && checking_) {
            // The controller refuses the key: the print before took nothing.
            checking_ = false;
            cutOff_ = false;
            unsettledStart_ = unsettledEnd_ = 0;
            JobStoreEnv::Log("Print: the printer refuses the key; nothing of %s was taken, not filed",
                             entryName_.c_str());
            UndoJoins();
        }
        if (RequestPending()) return false;
        SayWait(wait);
        Pause(pauseMs);
        pauseMs = std::min(pauseMs * 2, std::max(ctx_.timings.startRetryMaxMs, pauseMs));
        // The operator may have taken the entry away (deleted, or put back) meanwhile.
        if (!ReadEntry()) {
            JobStoreEnv::Log("Print: %s left Out_Active.db while it waited for the printer",
                             entryName_.c_str());
            SetStatus(kPrintIdle, 0, "");
            return false;
        }
        if (entry_.State() != QueueEntry::kStatePlay) {
            JobStoreEnv::Log("Print: %s no longer in play state (%d) while it waited for the printer",
                             entryName_.c_str(), entry_.State());
            SetStatus(kPrintIdle, 0, "");
            return false;
        }
    }
}

PrintJob::StartWait PrintJob::TryStart() {
    linkEndedMs_ = -1;
    layoutsOnLink_ = 0;
    keyTaken_ = false;
    linkLayouts_.clear();
    // A key file that cannot be used leaves the built-in key in use, which is not the site's:
    // it is never sent to the printer.
    if (!ctx_.handshakeKey && !PrintKeys::Problem().empty()) return StartWait::kNoKeyFile;
    statusLink_ = std::make_unique<PrinterStatusChannel>();
    {
        // The program's end can cut the status link at once.
        PrinterStatusChannel* statusLink = statusLink_.get();
        status_.SetCut([statusLink] { statusLink->Abort(); });
    }
    if (ctx_.noPrinter) {
        statusLink_->SetReplayFolder(ctx_.replayFolder);
        statusLink_->SetReplay(true);
    } else if (statusLink_->SetReplyTimeout(ctx_.timings.statusReplyMs); !statusLink_->Open(
                   ctx_.controllerAddress.c_str(), ctx_.portBase + 1, ctx_.timings.connectTimeoutS)) {
        return StartWait::kOffline;
    }
    JobStoreEnv::Log("Print: check printer status");
    {
        // A status request waits for its reply up to the link's time-out: a request or the
        // program's end ends it at once.
        PrinterStatusChannel* statusLink = statusLink_.get();
        std::jthread watch([this, statusLink](std::stop_token stop) {
            while (!stop.stop_requested()) {
                if (RequestPending()) {
                    statusLink->Abort();
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(kWaitSliceMs));
            }
        });
        while (!RequestPending()) {
            if (!RequestStatus(reply_)) {
                if (RequestPending()) break;
                JobStoreEnv::Log("Print: no status reply from the printer");
                return StartWait::kNoStatus;
            }
            counterBefore_ = reply_.printedMm;
            if (reply_.state == kControllerReady) break;
            SetStatus(kPrintBusy, kStatusYellow, "<Waiting printer>...");
            Pause(ctx_.timings.statusPollMs);
        }
    }
    // A request or the program's end: no data connection (Execute files the entry).
    if (RequestPending()) return StartWait::kNone;
    dataLink_ = std::make_unique<ZRFsocket>();
    if (!dataLink_->Connect("PrinterData", ctx_.controllerAddress.c_str(), ctx_.portBase,
                            ctx_.timings.connectTimeoutS, true))
        return StartWait::kRejected;
    dataLink_->SetSendTimeout(ctx_.timings.sendTimeoutMs);
    progressOutstanding_ = false;
    // The program's end can cut both links when the print does not end by itself.
    PrinterStatusChannel* statusLink = statusLink_.get();
    const int dataFd = dataLink_->Handle();
    status_.SetCut([statusLink, dataFd] {
        statusLink->Abort();
        if (dataFd >= 0) ::shutdown(dataFd, SHUT_RDWR);
    });
    return Handshake();
}

PrintJob::StartWait PrintJob::Handshake() {
    const int fd = dataLink_->Handle();
    if (fd < 0) return StartWait::kRejected;
    uint8_t challenge[kChallengeSize];
    int got = 0;
    // A controller that took the connection but sends no challenge (or only part of it) would
    // hold the print for ever: it is tried again.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ctx_.timings.challengeTimeoutMs);
    while (got < kChallengeSize) {
        if (RequestPending()) return StartWait::kNone;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            JobStoreEnv::Log("Print: the printer sent %d of %d challenge bytes in %d ms", got, kChallengeSize,
                             ctx_.timings.challengeTimeoutMs);
            return StartWait::kNoChallenge;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), kWaitSliceMs * 5)));
        if (ready < 0 && errno != EINTR) return StartWait::kNoChallenge;
        if (ready <= 0) continue;
        const ssize_t r =
            ::recv(fd, challenge + got, static_cast<std::size_t>(kChallengeSize - got), MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            JobStoreEnv::Log("Print: the printer closed the data connection after %d of %d challenge bytes",
                             got, kChallengeSize);
            return StartWait::kNoChallenge;
        }
        if (r > 0) got += static_cast<int>(r);
    }
    const PrintKeys::Key key = ctx_.handshakeKey ? ctx_.handshakeKey() : PrintKeys::HandshakeKey();
    uint8_t answer[kChallengeAnswerSize];
    ChallengeAnswer(challenge, key.data(), answer);
    if (!Frame('A', answer, sizeof answer) || dataLink_->Send(nullptr, 0) < 0) return StartWait::kKeyRefused;
    answeredAt_ = std::chrono::steady_clock::now();
    answerEnd_ = dataLink_->BytesWritten();
    // A controller that refuses the key closes the connection; one that keeps it open for the
    // verdict wait is taken to have taken it (it says nothing). A print left unsettled waits
    // longer (Unsettle).
    const auto verdict =
        answeredAt_ + std::chrono::milliseconds(verdictMs_ >= 0 ? verdictMs_ : ctx_.timings.answerWaitMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(verdict - std::chrono::steady_clock::now());
        if (left.count() <= 0) return StartWait::kNone;
        // A request or the program's end ends the wait (Execute files the entry as unsent).
        if (RequestPending()) return StartWait::kNone;
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), kWaitSliceMs)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return StartWait::kKeyRefused;
        if (ready == 0) continue;
        if (RequestPending()) return StartWait::kNone;  // the program's end cuts the connection
        if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) break;
        uint8_t byte = 0;
        const ssize_t r = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r > 0) return StartWait::kNone;  // it says something: not a refusal
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    }
    JobStoreEnv::Log("Print: the printer closed the data connection after the challenge answer: key refused");
    return StartWait::kKeyRefused;
}

void PrintJob::SayWait(StartWait wait) {
    const char* text = "";
    const char* why = "";
    std::string keyFile;
    switch (wait) {
        case StartWait::kOffline:
            text = "<Printer offline!>";
            why = "the printer's status port does not take the connection";
            break;
        case StartWait::kNoStatus:
            text = "<Can't get printer status!>";
            why = "the printer gives no status reply";
            break;
        case StartWait::kRejected:
            text = "<Connection rejected!>";
            why = "the printer's data port does not take the connection";
            break;
        case StartWait::kNoChallenge:
            text = "<No challenge from printer!>";
            why = "the printer's data port sends no challenge";
            break;
        case StartWait::kKeyRefused:
            text = "<Printer refused the key!>";
            why = "the printer refused the handshake key (varnolt_keys.json)";
            break;
        case StartWait::kNoKeyFile:
            text = "<Key file unusable!>";
            keyFile = std::string("the key file ") + PrintKeys::kFileName + " " + PrintKeys::Problem() +
                      ", so no key is sent to the printer until it is mended and the program started again";
            why = keyFile.c_str();
            break;
        case StartWait::kNone:
            return;
    }
    SetStatus(kPrintError, kStatusRed, text);
    if (wait == said_) return;
    said_ = wait;
    char line[1024];
    std::snprintf(line, sizeof line,
                  "%s (%s, port base %d): %s waits, nothing of it taken, and is tried again", why,
                  ctx_.controllerAddress.c_str(), ctx_.portBase, std::string(entry_.LayoutName()).c_str());
    JobStoreEnv::Log("Print: %s", line);
    std::fprintf(stderr, "varnolt: %s\n", line);
    std::fflush(stderr);
}

void PrintJob::DropLinks() {
    status_.SetCut(nullptr);  // before the descriptors close
    if (dataLink_ && dataLink_->IsConnected()) dataLink_->Disconnect();
    dataLink_.reset();
    if (statusLink_) statusLink_->Close();
    statusLink_.reset();
    overlapped_ = false;
}

bool PrintJob::LoadLayout() {
    startTime_ = 0;
    EndEngine();
    layout_.reset();
    if (!ReadEntry()) {
        JobStoreEnv::Log("Print: %s is no longer in Out_Active.db", entryName_.c_str());
        return false;
    }
    layout_ = std::make_unique<Layout>(entryName_.c_str());
    printMode_ = entry_.Mode();
    if (entry_.Copies() != 0) layout_->copies = entry_.Copies();
    // Until its first line goes out, a layout has printed nothing, whatever the one before did.
    status_.copiesDone.store(0);
    repeat_ = false;
    linesSent_ = 0;
    copiesSent_ = 0;
    figureTaken_ = false;
    status_.copiesTotal.store(layout_->copies);
    const std::string layoutName(entry_.LayoutName());
    JobStoreEnv::Log("Start new print: %s", layoutName.c_str());
    for (;;) {
        if (RequestPending()) {
            layout_->ReleaseImages();
            return false;
        }
        double gib = 0;
        switch (layout_->Prepare(&gib)) {
            case kPrepareWait:
                SetStatus(kPrintBusy, kStatusYellow, "<Waiting images data>...");
                Pause(ctx_.timings.imageWaitMs);
                break;
            case kPrepareReady:
                return true;
            case kPrepareError:
                SetStatus(kPrintError, kStatusRed, "<Error loading images>");
                Post(ID_PRINT_ENDED);
                return false;
            case kPrepareDepthMismatch:
                SetStatus(kPrintError, kStatusRed, "<Print mode mismatch!>");
                Post(ID_PRINT_ENDED);
                JobStoreEnv::Log("Print END (image depth differs from the print mode)");
                return false;
            case kPrepareTooLarge: {
                char text[kTextBytes];
                std::snprintf(text, sizeof text, "<Too many images in the layout> (%.1fGB)", gib);
                SetStatus(kPrintError, kStatusRed, text);
                Post(ID_PRINT_ENDED);
                JobStoreEnv::Log("Print END (layout out of memory)");
                return false;
            }
            default:
                break;
        }
    }
}

bool PrintJob::SendLayout(bool joined) {
    ++layoutsOnLink_;
    linkLayouts_.push_back(entryName_);
    SetStatus(kPrintBusy, kStatusGreen, "<Sending>...");
    SetProgress(0);
    startTime_ = UnixNow();
    layoutStart_ = dataLink_ ? dataLink_->BytesWritten() : 0;
    JobStoreEnv::Log("Print: init job");
    Layout& layout = *layout_;
    const int64_t height = layout.height;
    const int64_t copies = layout.copies;

    // Repeat mode: the controller repeats the data of a single letter-matched image itself.
    const bool single = layout.placements.size() == 1 && layout.images.size() == 1 && layout.images[0];
    const bool repeat = single && layout.images[0]->matchedByLetter &&
                        (height > layout.images[0]->header.height || copies > 1);
    const int64_t lines = repeat ? height : height * copies;
    repeat_ = repeat;
    // Values the frames cannot carry are refused before anything of the job is sent.
    if (height < 1 || layout.width < 1 || lines > INT32_MAX || copies < 0 || copies > UINT16_MAX ||
        layout.lineBytes < 1 || layout.lineBytes > kMaxLineBytesField ||
        (repeat && copies * height > static_cast<int64_t>(UINT32_MAX))) {
        JobStoreEnv::Log("Print: job does not fit the controller's frames (height %" PRId64
                         ", copies %" PRId64 ", line bytes %d)",
                         height, copies, layout.lineBytes);
        SetStatus(kPrintError, kStatusRed, "<Job too large for the printer>");
        return false;
    }

    if (HasLetter('U') && single) {
        const char* command = layout.images[0]->header.textCommand;
        const std::size_t n = strnlen(command, kMaxTextCommand);
        if (n > 0 && !Frame('U', reinterpret_cast<const uint8_t*>(command), n)) return SendFailed(0);
    }

    uint8_t name[kMaxFramePayload];
    const std::size_t nameLen =
        CutUtf8(layout.name, strnlen(layout.name, sizeof layout.name), kMaxJobNameBytes);
    std::memcpy(name, layout.name, nameLen);
    name[nameLen] = 0;
    if (!Frame('J', name, nameLen + 1)) return SendFailed(0);

    uint8_t s[14];
    PutU32(s, static_cast<uint32_t>(layout.width));
    PutU32(s + 4, static_cast<uint32_t>(lines));
    PutU32(s + 8, UnixNow());
    PutU16(s + 12, static_cast<uint32_t>(copies));
    if (!Frame('S', s, sizeof s)) return SendFailed(0);
    JobStoreEnv::Log("Print: XS command = %d pixels width", layout.width);

    if (!joined) {
        uint8_t r[4];
        PutU16(r, printMode_.xResolution);
        PutU16(r + 2, printMode_.yResolution);
        if (!Frame('R', r, sizeof r)) return SendFailed(0);
        const uint8_t p[4] = {printMode_.modeByte0, printMode_.direction,
                              static_cast<uint8_t>(printMode_.letter), printMode_.modeByte3};
        if (!Frame('P', p, sizeof p)) return SendFailed(0);
        if (printMode_.letter == 'A' || printMode_.letter == 'a') {
            const uint8_t g[4] = {3, 1, 2, 3};
            if (!Frame('G', g, sizeof g)) return SendFailed(0);
        } else {
            const uint8_t g[1] = {printMode_.dotsPerPixel};
            if (!Frame('G', g, sizeof g)) return SendFailed(0);
        }
    }

    uint8_t lineHeader[8] = {'X', 'D', 5, 0, 0, 0, 0, 0};
    lineHeader[5] = static_cast<uint8_t>(layout.lineBytes);
    lineHeader[6] = static_cast<uint8_t>(layout.lineBytes >> 8);
    lineHeader[7] = static_cast<uint8_t>(layout.lineBytes >> 16);
    if (!overlapped_) {
        dataLink_->EnableOverlappedSend(kDataSendBuffer);
        overlapped_ = true;
    }

    JobStoreEnv::Log("Print: start multi core engine");
    for (std::size_t i = 0; i < layout.placements.size(); ++i)
        if (layout.images[i])
            layout.images[i]->SetRepeat(layout.placements[i].repeatWidth, layout.placements[i].stepX);
    layout.waitAbort = [this] { return RequestPending(); };
    if (ctx_.lineWorkers > 0)
        StartLineEngine(layout, ctx_.lineWorkers);
    else
        layout.StartEngine();
    JobStoreEnv::Log("Printing %s", layout.simple ? "simple_image layout" : "multi image layout");

    status_.copiesTotal.store(static_cast<int32_t>(copies));
    if (repeat) {
        lines_ = copies * height;
        uint8_t y[4];
        PutU32(y, static_cast<uint32_t>(lines_));
        if (!Frame('Y', y, sizeof y)) return SendFailed(0);
        JobStoreEnv::Log("KT machines family (XYcmd lines=%" PRId64 ")", lines_);
        status_.copiesTotal.store(1);
    }

    const float lengthMm = entry_.LengthMm();
    status_.copiesDone.store(0);
    int64_t line = 0;
    // Invariant: in repeat mode the controller repeats the one pass for every copy, so the pass
    // goes out once; copies the operator changes meanwhile reach it as a new line count, never
    // as another pass (which would print every copy again).
    int64_t repeatAsked = 1;  // what the copies field holds for a repeat print (its one pass)
    while (status_.copiesDone.load() < (repeat ? 1 : status_.copiesTotal.load())) {
        const int64_t done = status_.copiesDone.load();
        JobStoreEnv::Log("Sending copy %" PRId64 " of %d", done + 1, status_.copiesTotal.load());
        for (int64_t y = 0; y < height; ++y) {
            const std::array<uint8_t*, kLineChannels> buffers = layout.WaitLine(line);
            // Given up on a request: the slot may not hold a composed line, so nothing of it goes.
            if (RequestPending()) return false;
            for (int c = 0; c < kLineChannels; ++c) {
                const uint8_t* b = buffers[static_cast<std::size_t>(c)];
                if (!b || b[0] == 0) continue;
                lineHeader[3] = static_cast<uint8_t>(c);
                AwaitRoom(static_cast<int>(sizeof lineHeader) + layout.lineBytes);
                if (dataLink_->Send(lineHeader, sizeof lineHeader) <= 0 ||
                    dataLink_->Send(b + 1, layout.lineBytes) <= 0)
                    return SendFailed(line);
            }
            static const uint8_t endOfLine[4] = {'X', 'L', 1, 0};
            AwaitRoom(static_cast<int>(sizeof endOfLine));
            if (dataLink_->Send(endOfLine, sizeof endOfLine) < 0) return SendFailed(line);
            ++linesSent_;
            NoteProof();
            if (held_) SettleHeld(false);

            const int64_t total = status_.copiesTotal.load();
            if (total == 1) {
                std::snprintf(text_, sizeof text_, "<Printing> %d%% - <Meters> %.1f",
                              static_cast<int>(y * 100 / height),
                              status_.percent.load() * static_cast<double>(lengthMm) / 100000.0);
            } else {
                const int64_t all = height * std::max<int64_t>(total, 1);
                std::snprintf(text_, sizeof text_, "<Sending> %d%% - <Copies> %d <of> %d",
                              static_cast<int>(std::min<int64_t>((done * height + y) * 100 / all, 100)),
                              static_cast<int>(done + 1), static_cast<int>(total));
            }
            if (RequestPending()) return false;
            while (status_.pause.load()) {
                if (RequestPending()) return false;
                NoteProof();
                std::this_thread::sleep_for(std::chrono::milliseconds(ctx_.timings.pauseStepMs));
            }
            const int64_t wanted = status_.copiesTotal.load();
            if (repeat ? wanted != repeatAsked : wanted != layout.copies) {
                const int64_t newLines = wanted * height;
                if (wanted < 1 || wanted > UINT16_MAX || newLines > static_cast<int64_t>(UINT32_MAX)) {
                    // The controller's frame cannot carry it: the copies stay as they were.
                    JobStoreEnv::Log("Change number of copies to %" PRId64 " refused", wanted);
                    status_.copiesTotal.store(static_cast<int32_t>(repeat ? repeatAsked : layout.copies));
                } else {
                    if (repeat) repeatAsked = wanted;
                    uint8_t f[4];
                    PutU32(f, static_cast<uint32_t>(newLines));
                    if (!Frame('Y', f, sizeof f)) return SendFailed(line);
                    lines_ = newLines;
                    JobStoreEnv::Log("Change number of copies from %d to %" PRId64 " (XYcmd lines=%" PRId64
                                     ")",
                                     layout.copies, wanted, newLines);
                    layout.copies = static_cast<int32_t>(wanted);
                }
            }
            SetStatus(kPrintBusy, kStatusGreen, text_);
            SetProgress(static_cast<int32_t>(y * 100 / height));
            // Slots go back to the workers a few at a time: fewer wake-ups, and the ring is
            // wide enough that they never wait for the batch.
            if ((line + 1) % kReleaseBatch == 0)
                for (int64_t l = line + 1 - kReleaseBatch; l <= line; ++l) layout.ReleaseLine(l);
            ++line;
        }
        status_.copiesDone.fetch_add(1);
        // One pass in repeat mode carries every copy: the controller repeats it.
        copiesSent_ = repeat ? layout.copies : status_.copiesDone.load();
    }
    // Sent means taken by the connection: the buffered tail goes out, and the send of it must
    // end well (a controller that stopped reading fails it after the send time-out).
    for (int flush = 0; flush < 2; ++flush) {
        AwaitRoom(0);
        if (dataLink_->Send(nullptr, 0) < 0) return SendFailed(line);
    }
    return true;
}

bool PrintJob::SendFailed(int64_t line) {
    cutOff_ = true;
    NoteLinkEnded();
    JobStoreEnv::Log("Print: sending line %" PRId64 " failed: the connection ended or took no data for %d ms",
                     line, ctx_.timings.sendTimeoutMs);
    return false;
}

bool PrintJob::JoinNext() {
    if (RequestPending() || ctx_.outActive->Count() == 0 || !HasLetter('J') || !layout_) return false;
    {
        std::lock_guard<QueueDbase> lock(*ctx_.out);
        const int32_t next = FindNextPlayEntry(*ctx_.out);
        if (next < 0) return false;
        // A joined layout is printed with this one's resolution, mode and dots: a layout of
        // another print mode waits for a print of its own.
        if (!SamePrintSettings(ctx_.out->Entry(next)->Mode(), layout_->printMode)) {
            JobStoreEnv::Log("Print: next layout has another print mode, not joined");
            return false;
        }
        // One wider than the media is left to the scheduling, which passes it over.
        if (ctx_.fitsMedia && !ctx_.fitsMedia(*ctx_.out->Entry(next))) {
            JobStoreEnv::Log("Print: next layout is wider than the media, not joined");
            return false;
        }
    }
    // The next layout follows at once: this one's workers are joined before it is released.
    EndEngine();
    // Asked while they ended: the request is this layout's, and nothing is joined.
    return !RequestPending();
}

// A print counts as completed only when the controller's side acknowledged every byte of it,
// the end frame included, before it closed the data connection, and never reset it.
bool PrintJob::WaitEnd(bool completed) {
    currentUntouched_ = false;
    // A controller that already closed or reset the connection left the print part-way.
    if (completed && !DataLinkSound()) {
        JobStoreEnv::Log("Print: the data connection broke off before the end");
        completed = false;
        cutOff_ = true;
    }
    JobStoreEnv::Log("Print end %s", completed ? "(completed)" : "(not completed)");
    bool endSent = false;
    if (dataLink_) {
        // Invariant: the end frame says "not completed" only of a print whose last layout the
        // controller heard of was cut; a held layout it closes is taken only with its end.
        const bool closesHeld = endsWhole_ && LastHeldWhole();
        const bool whole = completed || closesHeld;
        if (closesHeld && !completed)
            JobStoreEnv::Log("Print: the end closes joined layout %s, sent whole",
                             (held_ ? held_->name : unproven_.back().name).c_str());
        const uint8_t e = whole ? 0 : 1;
        endSent = Frame('E', &e, 1) && dataLink_->Send(nullptr, 0) >= 0 && dataLink_->Send(nullptr, 0) >= 0;
        if (closesHeld && held_) {
            if (endSent) {
                held_->endOffset = dataLink_->BytesWritten();
            } else {
                held_->notTaken = true;
                held_->untouched = NothingTakenFrom(held_->startOffset);
            }
        }
    }
    endTime_ = UnixNow();
    SetProgress(0);
    EndEngine();
    status_.metres.store(0.0f);
    if (completed && !endSent) {
        JobStoreEnv::Log("Print: the end frame could not be sent; the print did not complete");
        completed = false;
        cutOff_ = true;
    }
    // A joined layout before this one is taken first (or found cut off).
    SettleHeld(true);
    if (completed) {
        // Handed to the connection is not taken: bytes the controller never acknowledged sit in
        // this side's buffers, and a close or reset drops them.
        switch (WaitTaken()) {
            case Taken::kAll:
                break;
            case Taken::kRequest:
                completed = false;
                break;
            case Taken::kStalled:
                JobStoreEnv::Log(
                    "Print: the printer took no data for %d ms after the end; the print did not complete",
                    ctx_.timings.sendTimeoutMs);
                completed = false;
                cutOff_ = true;
                break;
            case Taken::kBroken:
                JobStoreEnv::Log(
                    "Print: the printer closed the data connection before it took the whole print; the print "
                    "did not "
                    "complete");
                completed = false;
                cutOff_ = true;
                break;
        }
    }
    const int64_t height = layout_ ? layout_->height : 0;
    // Acknowledged is not read: a controller that refuses the key late, or breaks the print off,
    // resets the connection, at the latest within the key window. Only a print shorter than the
    // window waits here. Its figures are asked for once the key is taken (one that counts each
    // print from its start says 0 until it gives this one's).
    if (completed) {
        if (!AwaitProof()) {
            JobStoreEnv::Log(
                "Print: the printer reset the data connection before the print was judged; the print did "
                "not complete");
            completed = false;
            cutOff_ = true;
        } else {
            if (RequestStatus(reply_)) TakeFigure(height);
            SaveTaken();
        }
    }
    for (bool first = true;; first = false) {
        if (!first) Pause(ctx_.timings.endPollMs);
        // The operator can always end the wait, even with a controller that keeps printing.
        if (RequestPending()) break;
        if (!RequestStatus(reply_)) break;
        TakeFigure(height);
        if (reply_.state != kControllerPrinting) break;
        if (completed) {
            const int32_t total = status_.copiesTotal.load();
            if (total == 1)
                std::snprintf(text_, sizeof text_, "<Printing> %d%%", reply_.percent);
            else
                std::snprintf(text_, sizeof text_, "<Printing> %d%% - <Copies> %d <of> %d", reply_.percent,
                              status_.copiesDone.load(), total);
            SetStatus(kPrintBusy, kStatusGreen, text_);
        }
        SetProgress(reply_.percent);
    }
    // The judgement, once the controller no longer prints: a reset before it says the
    // controller did not read the whole print (a close in order after it read it is its own end).
    // One that closed its side first resets at its close what it left unread: it is given the key
    // window for that close, this side kept open (its own close would meet the reset unseen).
    if (completed && TcpState(dataLink_ ? dataLink_->Handle() : -1) == TCP_CLOSE_WAIT) {
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(std::max(ctx_.timings.refuseWindowMs, 0));
        while (std::chrono::steady_clock::now() < until && TcpState(dataLink_->Handle()) == TCP_CLOSE_WAIT)
            std::this_thread::sleep_for(std::chrono::milliseconds(kWaitSliceMs));
    }
    if (completed && LinkReset()) {
        JobStoreEnv::Log("Print: the printer reset the data connection before the print ended; the print did not "
                         "complete");
        completed = false;
        cutOff_ = true;
    }
    // Stopped while the first layout of the connection went out, or joined layouts waiting for
    // the key: the key window tells whether the controller took the key (a reset in it, also one
    // the end's frame met: it took nothing, as a controller refusing the key late).
    if (!completed && !keyTaken_ && !figureTaken_ && !held_ &&
        ((RequestPending() && startTime_ != 0) || !unproven_.empty())) {
        if (!AwaitProof()) {
            JobStoreEnv::Log("Print: the printer reset the data connection within the key window; it took "
                             "nothing of %s",
                             entryName_.c_str());
            cutOff_ = true;
        }
    }
    if (cutOff_) {
        NoteLinkEnded();
        currentUntouched_ = NothingTakenFrom(layoutStart_);
        // What the controller has not taken must never reach it later (the rest of a print filed
        // cut off, and an end that says it completed): the connection closes with a reset,
        // which drops this side's send queue.
        if (const int fd = dataLink_ ? dataLink_->Handle() : -1; fd >= 0) {
            const linger abortive{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        }
    }
    if (!figureTaken_ && linesSent_ > 0 && !ctx_.noPrinter && !RequestPending()) WaitLateFigure(height);
    return completed;
}

// Invariant: once the controller has taken the whole print, Out_Active.db's file holds its
// entry as printed (the copies that went out whole), so a stop or power cut while the controller
// still prints it files it as printed at the next start instead of queueing it again. The
// filing after the end replaces these figures with the controller's.
void PrintJob::SaveTaken() {
    std::lock_guard<QueueDbase> lock(*ctx_.outActive);
    const StoreSaveScope saving;
    if (!saving) return;
    QueueEntry* e = ctx_.outActive->Find(entryName_);
    if (!e) return;
    const int32_t total = repeat_ && layout_ ? layout_->copies : status_.copiesTotal.load();
    e->SetState(QueueEntry::kStatePrinted);
    e->SetCopies(static_cast<uint16_t>(std::clamp<int32_t>(total, 0, UINT16_MAX)));
    e->SetCopiesPrinted(static_cast<uint16_t>(std::clamp<int32_t>(copiesSent_, 0, std::max(total, 0))));
    e->SetMetres(0.0f);
    e->SetTime(startTime_);
    e->SetTimeEnd(endTime_);
    markedTaken_ = true;
    if (!ctx_.outActive->Save(-1))
        JobStoreEnv::Log("Print: %s taken by the printer, but %s could not be saved (%s); retried",
                         entryName_.c_str(), ctx_.outActive->Name(), ctx_.outActive->SaveError().c_str());
}

void PrintJob::UnmarkTaken() {
    if (!markedTaken_) return;
    markedTaken_ = false;
    std::lock_guard<QueueDbase> lock(*ctx_.outActive);
    const StoreSaveScope saving;
    if (!saving) return;
    QueueEntry* e = ctx_.outActive->Find(entryName_);
    if (!e) return;
    e->SetState(QueueEntry::kStatePlay);
    e->SetCopies(entry_.Copies());
    e->SetCopiesPrinted(entry_.CopiesPrinted());
    e->SetMetres(entry_.Metres());
    e->SetTime(entry_.Time());
    e->SetTimeEnd(entry_.TimeEnd());
    if (!ctx_.outActive->Save(-1))
        JobStoreEnv::Log("Print: %s not taken after all, but %s could not be saved (%s); retried",
                         entryName_.c_str(), ctx_.outActive->Name(), ctx_.outActive->SaveError().c_str());
}

PrintJob::Taken PrintJob::WaitTaken() {
    const int fd = dataLink_ ? dataLink_->Handle() : -1;
    for (int stepMs = 1;; stepMs = std::min(stepMs * 2, kWaitSliceMs)) {
        // The state first, then the queue: a FIN seen in the state came with or after every
        // acknowledgement the queue then shows, so an empty queue behind it was taken while the
        // connection was open. A reset keeps the unacknowledged length in the queue but may
        // have dropped bytes acknowledged and never read: it never counts as taken.
        const int state = TcpState(fd);
        int queued = 0;
        if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0) return Taken::kBroken;
        if (state != TCP_ESTABLISHED && state != TCP_CLOSE_WAIT) return Taken::kBroken;
        if (queued == 0) return Taken::kAll;
        if (state == TCP_CLOSE_WAIT) return Taken::kBroken;  // closed before it took the rest
        if (OperatorRequest()) return Taken::kRequest;
        NoteProof();
        if (!Progressing()) return Taken::kStalled;
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
}

bool PrintJob::AwaitProof() {
    const auto proof = answeredAt_ + std::chrono::milliseconds(std::max(ctx_.timings.refuseWindowMs, 0));
    auto ask = std::chrono::steady_clock::now();
    while (!LinkReset()) {
        const auto now = std::chrono::steady_clock::now();
        if (keyTaken_ || now >= proof) {
            KeyTaken();
            return true;
        }
        // A controller that reports printing (it was ready when the print began) prints this
        // print: it took the key.
        if (statusLink_ && now >= ask) {
            // Often: the print is marked taken as soon as the controller says so.
            ask = now + std::chrono::milliseconds(kProofAskMs);
            if (RequestStatus(reply_) && reply_.state == kControllerPrinting && !LinkReset()) {
                KeyTaken();
                return true;
            }
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitSliceMs));
    }
    NoteLinkEnded();
    return false;
}

void PrintJob::NoteProof() {
    if (keyTaken_ || !dataLink_) return;
    const auto proof = answeredAt_ + std::chrono::milliseconds(std::max(ctx_.timings.refuseWindowMs, 0));
    if (std::chrono::steady_clock::now() < proof || !DataLinkSound()) return;
    KeyTaken();
}

void PrintJob::TakeFigure(int64_t height) {
    // Only figures of this print count: some of its lines went out, and the controller's
    // counter has moved since it began (an unchanged one still holds the print before's).
    if (height == 0 || linesSent_ == 0) return;
    // A controller that counts each print from its start says 0 until it gives this one's.
    if (reply_.printedMm == 0) {
        if (!figureTaken_) counterBefore_ = 0;
        return;
    }
    if (!figureTaken_ && reply_.printedMm == counterBefore_) return;
    figureTaken_ = true;
    KeyTaken();
    status_.metres.store(static_cast<float>(reply_.printedMm / 1000.0));
    lines_ = static_cast<int64_t>(printMode_.yResolution * static_cast<double>(reply_.printedMm) / 25.4);
    status_.copiesDone.store(static_cast<int32_t>(std::min<int64_t>(lines_ / height, INT32_MAX)));
}

// A print's length and copies are the controller's figures once it gives them for this print,
// asked for until figureWaitMs after the data connection ended (some controllers count a print
// only then), never the figures of the print before.
void PrintJob::WaitLateFigure(int64_t height) {
    status_.SetCut([link = statusLink_.get()] {
        if (link) link->Abort();
    });
    if (dataLink_ && dataLink_->IsConnected()) dataLink_->Disconnect();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ctx_.timings.figureWaitMs);
    for (;;) {
        if (RequestPending() || !RequestStatus(reply_)) return;
        TakeFigure(height);
        if (figureTaken_) {
            JobStoreEnv::Log("Print: printed length %u mm given after the data connection ended",
                             reply_.printedMm);
            return;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        Pause(static_cast<int>(std::min<int64_t>(left.count(), ctx_.timings.endPollMs)));
    }
}

int64_t PrintJob::BytesAcknowledged() const {
    const int fd = dataLink_ ? dataLink_->Handle() : -1;
    if (fd < 0) return -1;
    // The count first: a write between the two reads only makes the figure smaller. The send
    // queue keeps the unacknowledged length after a close or reset too.
    const uint64_t written = dataLink_->BytesWritten();
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return -1;
    return static_cast<int64_t>(written) - queued;
}

// The time without progress counts over every wait of the connection, not from each one: sends of
// a line or less each would otherwise wait it anew, and a controller that stopped taking bytes
// would keep the print going for as many send time-outs as the buffers hold sends. It counts
// from the first look that found bytes outstanding after one found none, or after a byte was
// acknowledged.
bool PrintJob::Progressing() {
    const uint64_t written = dataLink_ ? dataLink_->BytesWritten() : 0;
    const int64_t acknowledged = BytesAcknowledged();
    const auto now = std::chrono::steady_clock::now();
    if (acknowledged != progressAcknowledged_ || !progressOutstanding_) {
        progressAcknowledged_ = acknowledged;
        progressAt_ = now;
    }
    progressOutstanding_ = acknowledged < 0 || static_cast<uint64_t>(acknowledged) < written;
    const int stallMs =
        ctx_.timings.sendTimeoutMs > 0 ? ctx_.timings.sendTimeoutMs : PrintTimings{}.sendTimeoutMs;
    return now - progressAt_ < std::chrono::milliseconds(stallMs);
}

// While a joined layout waits to be taken, or the key to be seen taken, the sender never sits in a
// blocking send without looking at the connection: a controller that keeps reading would otherwise
// have the held layout filed only at the print's end, and one that took the key and closes right
// after the window, once the send goes on, would leave it unproven. It waits for room itself,
// settling the held layout and noting the proof meanwhile: room in the socket, and, before a send
// that would switch the data link's send buffers (a flush, or a buffer full), the end of the buffer
// still going out, for as long as the connection is open and the controller keeps taking bytes (no
// progress for the send time-out: the send decides as before).
void PrintJob::AwaitRoom(int length) {
    const auto watching = [this] { return (held_ && !held_->notTaken) || !keyTaken_; };
    if (!watching() || !dataLink_) return;
    const int fd = dataLink_->Handle();
    if (fd < 0) return;
    while (Progressing() && watching() && TcpState(fd) == TCP_ESTABLISHED && !RequestPending()) {
        if (!dataLink_->SendWouldWait(length, kWaitSliceMs)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 1) != 0) return;  // room, or an error the send will meet
        }
        SettleHeld(false);
    }
}

// A joined layout is filed as printed once the controller's side has acknowledged every byte
// of it, whenever that is seen: a controller that closed or reset the connection acknowledges
// nothing more (what comes after its close is answered with a reset), one that ended only its
// own sending still takes bytes as before. Not acknowledged whole by the connection's end, it is
// filed as a print cut off.
void PrintJob::SettleHeld(bool final) {
    NoteProof();
    if (!held_ || (held_->notTaken && !final)) return;
    // One the end's frame found not taken waits for the verdict on the key as any other (below).
    if (held_->notTaken) {
        if (!keyTaken_) {
            unproven_.push_back(std::move(*held_));
            held_.reset();
        }
        return;
    }
    const int fd = dataLink_ ? dataLink_->Handle() : -1;
    // The state after the count: an open connection may still acknowledge more.
    int state = -1;
    const auto taken = [&] {
        const int64_t acknowledged = BytesAcknowledged();
        state = TcpState(fd);
        return acknowledged >= 0 && static_cast<uint64_t>(acknowledged) >= held_->endOffset;
    };
    bool done = taken();
    if (!done && final) {
        while (!(done = taken()) && state == TCP_ESTABLISHED && Progressing()) {
            NoteProof();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (done && !keyTaken_) {
        // Acknowledged is not taken before the controller is seen to take the key: it waits.
        JobStoreEnv::Log(
            "Print: joined layout %s acknowledged by the printer; filed once it is seen to take the key",
            held_->name.c_str());
        unproven_.push_back(std::move(*held_));
        held_.reset();
        return;
    }
    if (done) {
        JobStoreEnv::Log("Print: joined layout %s taken by the printer; filed as printed",
                         held_->name.c_str());
        FileEntry(held_->name, held_->entry, held_->start, UnixNow(), QueueEntry::kStatePrinted, false, true);
        held_.reset();
        return;
    }
    if (!final) return;
    JobStoreEnv::Log("Print: the data connection ended before the printer took joined layout %s; not printed",
                     held_->name.c_str());
    held_->notTaken = true;
    held_->untouched = NothingTakenFrom(held_->startOffset);
    if (!keyTaken_) {
        unproven_.push_back(std::move(*held_));
        held_.reset();
    }
}

// Filed as a print cut off: by the operator's request, at the program's end as stopped, else
// as aborted from the printer; no copies or length (the controller's figures are the whole
// connection's).
void PrintJob::FileHeldNotTaken() {
    if (!held_) return;
    Held h = std::move(*held_);
    held_.reset();
    FileNotTaken(std::move(h));
}

void PrintJob::FileNotTaken(Held h) {
    if (h.untouched && !RequestPending()) {
        JobStoreEnv::Log("Print: the printer took no byte of joined layout %s; not filed", h.name.c_str());
        untaken_.emplace_back(h.startOffset, std::move(h.name));
        return;
    }
    h.entry.SetMetres(0.0f);
    h.entry.SetCopiesPrinted(0);
    const uint8_t request = Request();
    const uint32_t end = endTime_ != 0 ? endTime_ : UnixNow();
    if (request == kRequestAbort)
        FileEntry(h.name, h.entry, h.start, end, QueueEntry::kStateAborted, false, true);
    else if (request == kRequestStop || status_.ending.load())
        // Of one the controller took no byte of, only the paused copy (as before a first byte).
        FileEntry(h.name, h.entry, h.start, end, QueueEntry::kStateStopped, true, !h.untouched);
    else
        FileEntry(h.name, h.entry, h.start, end, QueueEntry::kStateAborted, false, true);
}

bool PrintJob::LinkReset() const {
    const int state = TcpState(dataLink_ ? dataLink_->Handle() : -1);
    return state < 0 || state == TCP_CLOSE;
}

bool PrintJob::DataLinkSound() const {
    const int fd = dataLink_ ? dataLink_->Handle() : -1;
    int error = 0;
    socklen_t size = sizeof error;
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
    return TcpState(fd) == TCP_ESTABLISHED;
}

void PrintJob::FileEntry(uint8_t state, bool pausedCopy, bool started) {
    FileEntry(entryName_, entry_, startTime_, endTime_, state, pausedCopy, started);
}

void PrintJob::FileEntry(const std::string& name, const QueueEntry& filed, uint32_t start, uint32_t end,
                         uint8_t state, bool pausedCopy, bool started) {
    QueueLocks locks({ctx_.out, ctx_.outActive, ctx_.outPrinted});
    // The filing is one step for the program's end: it waits for all of its saves.
    const StoreSaveScope saving;
    if (!saving) {
        JobStoreEnv::Log("Print: %s not filed, the program is ending", name.c_str());
        return;
    }
    const int32_t i = ViewIndexOf(*ctx_.outActive, name);
    if (i < 0) {
        JobStoreEnv::Log("Print: %s left Out_Active.db before it was filed", name.c_str());
        return;
    }
    QueueEntry& e = *ctx_.outActive->Entry(i);
    e.SetMetres(filed.Metres());
    e.SetCopiesPrinted(filed.CopiesPrinted());
    e.SetCopies(filed.Copies());
    if (pausedCopy) {
        QueueEntry copy = e;
        copy.job.reset();
        copy.SetState(QueueEntry::kStatePause);
        ctx_.out->Insert(copy, 0, true);
        ctx_.outActive->SaveAfter(*ctx_.out);  // the entry leaves only once its copy is saved
    }
    if (!started) {
        ctx_.outActive->Remove(i, true);
        return;
    }
    e.SetState(state);
    e.SetTime(start);
    e.SetTimeEnd(end);
    FileAsPrinted(*ctx_.outActive, i, *ctx_.outPrinted);
}

// A print is filed once: as printed when the controller took all of it (a stop that comes
// after that queues no copy to print it again), else as stopped (at the program's end too: a
// paused copy at the head of Out.db), aborted, or aborted from the printer.
void PrintJob::Finish(bool completed, bool joined) {
    // The join was decided with nothing asked (JoinNext): a request since is the joined layout's.
    uint8_t request = joined ? kRequestNone : Request();
    if (completed && request == kRequestStop) {
        JobStoreEnv::Log("Print: %s stopped after the printer took all of it; filed as printed",
                         entryName_.c_str());
        request = kRequestNone;
    }
    if (request != kRequestStop && request != kRequestAbort) {
        request = kRequestNone;
        if (status_.ending.load() && !completed) {
            JobStoreEnv::Log(
                "Print: %s stopped, the program is ending; it waits paused at the head of Out.db",
                entryName_.c_str());
            request = kRequestStop;
        }
    }
    if (ReadEntry() && layout_ && layout_->height != 0) {
        // The copies asked for: in repeat mode the layout's (the sender counted one pass).
        const int32_t total = repeat_ ? layout_->copies : status_.copiesTotal.load();
        // Without the controller's figures of this print, what went out whole.
        const float metres =
            figureTaken_ ? std::min(status_.metres.load(), entry_.LengthMm() / 1000.0f) : 0.0f;
        int32_t done = copiesSent_;
        if (figureTaken_) {
            done = status_.copiesDone.load();
            // The controller gives whole millimetres: a completed print whose figure falls short
            // of all that was sent by less than one printed every copy sent.
            const int64_t sent = static_cast<int64_t>(copiesSent_) * layout_->height;
            if (completed && lines_ < sent && (sent - lines_) * 25.4 < printMode_.yResolution)
                done = copiesSent_;
        } else if (cutOff_) {
            // What the controller printed of a print it cut off is known only from its figures.
            done = 0;
        }
        // A print cut off did not print every copy asked for.
        if (cutOff_) done = std::min(done, total - 1);
        done = std::clamp(done, 0, std::max(total, 0));
        status_.metres.store(metres);
        status_.copiesDone.store(done);
        entry_.SetMetres(metres);
        entry_.SetCopiesPrinted(static_cast<uint16_t>(std::clamp<int32_t>(done, 0, UINT16_MAX)));
        entry_.SetCopies(static_cast<uint16_t>(std::clamp<int32_t>(total, 0, UINT16_MAX)));
    }
    // A layout the controller took no byte of is as before its first byte: a stop leaves only
    // its paused copy, a cut-off puts it back to play (Close).
    const bool untouched = cutOff_ && currentUntouched_ && startTime_ != 0;
    const bool started = startTime_ != 0 && !(untouched && request == kRequestStop);
    switch (request) {
        case kRequestStop:
            SetStatus(kPrintStopped, kStatusOrange, "<Stopped!>");
            FileEntry(QueueEntry::kStateStopped, true, started);
            SetStatus(kPrintIdle, 0, "");
            break;
        case kRequestAbort:
            SetStatus(kPrintAborted, kStatusOrange, "<Aborted!>");
            FileEntry(QueueEntry::kStateAborted, false, started);
            SetStatus(kPrintIdle, 0, "");
            break;
        default:
            if (completed && joined && dataLink_) {
                // Handed to the connection, not yet taken: it is filed once the controller has
                // acknowledged its last byte (one held at a time: the one before is settled first).
                SettleHeld(true);
                if (held_) FileHeldNotTaken();
                SetStatus(kPrintCompleted, 0, "");
                held_ = Held{entryName_, entry_, startTime_, dataLink_->BytesWritten(), false, layoutStart_, false};
            } else if (completed) {
                SetStatus(kPrintCompleted, 0, "");
                FileEntry(QueueEntry::kStatePrinted, false, true);
            } else if (untouched) {
                // The controller took no byte of it: it waits at the head of Out.db (Close).
                SetStatus(kPrintAborted, kStatusOrange, "<Aborted from printer!>");
                JobStoreEnv::Log("Print: the printer took no byte of %s; not filed", entryName_.c_str());
                untaken_.emplace_back(layoutStart_, entryName_);
            } else {
                // Filed like any failed print: an entry left in "Out_Active.db" would hold back
                // every later print.
                SetStatus(kPrintAborted, kStatusOrange, "<Aborted from printer!>");
                FileEntry(QueueEntry::kStateAborted, false, true);
            }
            break;
    }
    if (!joined) return;
    // Invariant: a layout is joined (sent) only once the output queues' files hold it as moved
    // out of Out.db, so a stop can never find it there to print again; a move that cannot be
    // saved (a full disk) is undone and the layout waits for a print of its own.
    joinMoved_ = false;
    const bool moved = [&] {
        QueueLockPair locks(*ctx_.out, *ctx_.outActive);
        if (ctx_.out->SavePending() || ctx_.outActive->SavePending()) {
            JobStoreEnv::Log("Print: next layout not joined, the output queues are not saved");
            return false;
        }
        const int32_t next = FindNextPlayEntry(*ctx_.out);
        if (next < 0) return false;
        const QueueEntry before = *ctx_.out->Entry(next);
        ctx_.out->Entry(next)->SetPrintMark(NewPrintMark());
        if (held_) {
            // The layout being sent is the active one (entry 0); the held one waits behind it.
            ctx_.out->MoveTo(next, *ctx_.outActive, false);
            const int32_t h = ViewIndexOf(*ctx_.outActive, held_->name);
            if (h >= 0) {
                QueueEntry behind = *ctx_.outActive->Entry(h);
                behind.job.reset();
                ctx_.outActive->Remove(h, false);
                ctx_.outActive->Insert(behind, ctx_.outActive->Count(), false);
            }
            // Layouts joined before, not yet filed (the key not yet seen taken), stay behind it
            // too, in the order they were sent.
            const int32_t n = ViewIndexOf(*ctx_.outActive, std::string(before.Name()));
            if (n > 0) {
                QueueEntry first = *ctx_.outActive->Entry(n);
                first.job.reset();
                ctx_.outActive->Remove(n, false);
                ctx_.outActive->Insert(first, 0, false);
            }
            // Out_Active.db first, then Out.db: a stop in between leaves the layout in both, which
            // the start-up puts back once.
            ctx_.outActive->Save(-1);
            ctx_.out->Save(-1);
        } else {
            ctx_.out->MoveTo(next, *ctx_.outActive, true);
        }
        if (ctx_.out->SavePending() || ctx_.outActive->SavePending()) {
            // Not on disk: the move is undone (Out.db's file still holds the entry), and
            // Out_Active.db's file is written again without it (retried by the tick).
            const int32_t j = ViewIndexOf(*ctx_.outActive, std::string(before.Name()));
            if (j >= 0) ctx_.outActive->Remove(j, false);
            ctx_.out->Insert(before, next, false);
            ctx_.outActive->Save(-1);
            JobStoreEnv::Log("Print: %s not joined, the output queues could not be saved",
                             std::string(before.Name()).c_str());
            return false;
        }
        Post(ID_JOB_JOINED);
        if (ctx_.outActive->Count() == 0) return true;
        const QueueEntry& first = *ctx_.outActive->Entry(0);
        entryName_ = std::string(first.Name());
        entry_ = first;
        entry_.job.reset();
        JobStoreEnv::Log("==> joined to %s", std::string(entry_.LayoutName()).c_str());
        return true;
    }();
    // Not moved (the layout to join went since it was found, or the move could not be saved):
    // the print ends with the held layout as its last, settled with the end frame (WaitEnd).
    joinMoved_ = moved;
}

void PrintJob::Close() {
    ReturnUntaken();
    status_.SetCut(nullptr);  // before the descriptors close
    if (dataLink_ && dataLink_->IsConnected()) dataLink_->Disconnect();
    if (statusLink_) statusLink_->Close();
    Post(ID_PRINT_ENDED);
}

void PrintJob_Run(PrintContext& context, const QueueEntry* entry) {
    if (!context.status || !context.out || !context.outActive || !context.outPrinted) return;
    std::string name;
    if (entry) {
        name = std::string(entry->Name());
    } else {
        std::lock_guard<QueueDbase> lock(*context.outActive);
        if (context.outActive->Count() == 0) {
            if (context.postCommand) context.postCommand(ID_PRINT_ENDED, 0);
            return;
        }
        name = std::string(context.outActive->Entry(0)->Name());
    }
    // The program's end waits for the run (and can cut its links) until it is over.
    struct Run {
        PrintStatus& status;
        explicit Run(PrintStatus& s) : status(s) { status.BeginRun(); }
        ~Run() { status.EndRun(); }
    } run(*context.status);
    PrintJob job(context, name);
    job.Execute();
}
