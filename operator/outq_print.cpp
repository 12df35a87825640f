#include "operator/outq_print.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/log/zrf_log.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "operator/queue_load.h"
#include "operator/queue_views.h"
#include "operator/vn_panel.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/layout.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/panel_command.h"
#include "printserver/print/job_sender.h"
#include "printserver/vn_parm_ids.h"
#include "printserver/vn_print_server.h"

namespace {

int Channel() {
    static const int channel = ZRFlog::Instance()->RegisterChannel("Varnolt");
    return channel;
}

uint64_t g_requestMark = 0;  // OutQ_ForRequest's, user-interface thread
std::string g_requestJob;    // the RIP job's name, the same

}  // namespace

OutQ_ForRequest::OutQ_ForRequest(uint64_t mark, const std::string& ripJob) {
    g_requestMark = mark;
    g_requestJob = ripJob;
}
OutQ_ForRequest::~OutQ_ForRequest() {
    g_requestMark = 0;
    g_requestJob.clear();
}

int OutQ_MediaWidthMm() {
    int width = 0;
    if (ZRFparm* p = ZRFparm::ById(VN_PARM_MEDIA_WIDTH); ZRFparm::IsValid(p)) {
        std::lock_guard lock(ZRFparm::Mutex());
        width = static_cast<int>(std::clamp(p->Value(), 0.0, 100000.0));
    }
    const VNprintServer* server = VNprintServer::Instance();
    const int controller = server != nullptr ? server->Info().mediaWidth : 0;
    if (controller > 0 && (width <= 0 || width > controller)) width = controller;
    return width;
}

bool OutQ_FitsMedia(int64_t widthDots, int xResolution, int mediaMm) {
    if (widthDots <= 0) return true;
    // A width whose resolution is unknown cannot be shown to fit.
    if (xResolution <= 0) return false;
    // The media in dots as the editor rounds a repeat as wide as the media.
    const int64_t mediaDots = static_cast<int64_t>(std::floor(0.5 + mediaMm * static_cast<double>(xResolution) / 25.4));
    return widthDots <= mediaDots;
}

namespace {
// The widest the layout prints, in dots: each image's own width counts beside its repeat (an
// image cut to a narrower repeat still prints whole from where it is placed).
int64_t WidestDots(const Layout& layout) {
    int64_t minX = 0, maxX = layout.width;
    for (const LayoutImage& li : layout.placements) {
        minX = std::min<int64_t>(minX, li.x);
        maxX = std::max<int64_t>(maxX, static_cast<int64_t>(li.x) + std::max(li.width, li.repeatWidth));
    }
    return std::max<int64_t>(layout.width, maxX - minX);
}
}  // namespace

OutQAdd OutQ_AddLayout(Layout* layout, uint8_t state) {
    QueueDbase* out = StoreQueues().out;
    if (layout == nullptr) return OutQAdd::Refused;
    if (out == nullptr) return OutQAdd::NotSaved;
    const uint64_t requestMark = std::exchange(g_requestMark, 0);
    const std::string ripJob = std::exchange(g_requestJob, {});
    // Nothing wider than the media in use enters the output queue: it would be printed past
    // the media's edge.
    const int media = OutQ_MediaWidthMm();
    const int xres = layout->printMode.xResolution;
    const int64_t widest = WidestDots(*layout);
    if (media > 0 && !OutQ_FitsMedia(widest, xres, media)) {
        const double widestMm = xres > 0 ? widest * 25.4 / xres : static_cast<double>(layout->widthMm);
        // Whole millimetres, or tenths rounded up where whole ones would read as the media's own
        // width (a layout a dot too wide): the width said is always the wider.
        char wide[32];
        if (std::lround(widestMm) > media)
            std::snprintf(wide, sizeof wide, "%.0f", widestMm);
        else
            std::snprintf(wide, sizeof wide, "%.1f", std::ceil(widestMm * 10.0) / 10.0);
        char text[240];
        if (ripJob.empty())
            std::snprintf(text, sizeof text, "Layout %s (%.20s) not queued: %s mm wide, the media is %d mm",
                          layout->storedName, layout->name, wide, media);
        else
            std::snprintf(text, sizeof text,
                          "Layout %s (%.20s, RIP job %.60s) not queued: %s mm wide, the media is %d mm",
                          layout->storedName, layout->name, ripJob.c_str(), wide, media);
        ZRFlog::Instance()->Print(Channel(), "%s", text);
        std::fprintf(stderr, "varnolt: %s\n", text);
        DeleteLayoutFile(layout->storedName);
        // The box names what was refused: the RIP's job when the layout was made for one.
        char box[400];
        std::snprintf(box, sizeof box, "<The layout is wider than the media!>\n%s %.120s: %s mm > %d mm",
                      ripJob.empty() ? "Layout" : "RIP job", ripJob.empty() ? layout->name : ripJob.c_str(), wide,
                      media);
        // Shown once the caller is back in its loop: a layout the editor built keeps nothing the
        // refusal took back (a RIP job's image leaves it) while the box waits for its answer.
        if (VNpanel* panel = TheVNpanel()) panel->PostOkBox(box);
        return OutQAdd::Refused;
    }
    layout->requestMark = requestMark;
    if (out->AddLayout(*layout, state, true) < 0) return OutQAdd::NotSaved;
    // The new row shows at once, also behind a paused entry that keeps the scheduling from
    // redrawing the list (the drawing takes the new count unless a finger is on the list).
    OutQ_Draw();
    return OutQAdd::Queued;
}

OutQAdd OutQ_AddImage(const QueueEntry* sourceEntry) {
    if (sourceEntry == nullptr) return OutQAdd::Refused;
    const std::string stored(sourceEntry->Name());
    auto image = std::make_unique<ImageJob>(stored.c_str());
    if (image->state != kJobComplete) {
        ZRFlog::Instance()->Print(Channel(), "OutQ_AddImage: image %s is not complete", stored.c_str());
        return OutQAdd::Refused;
    }
    Layout layout;
    std::snprintf(layout.name, sizeof layout.name, "%.*s", int(sizeof layout.name - 1), image->header.name);
    // The layout keeps the first 127 characters of the job text.
    std::snprintf(layout.text, sizeof layout.text, "%.*s", int(sizeof layout.text - 1), image->header.text);
    layout.printMode = image->printMode;
    layout.printMode.direction = image->header.direction;
    layout.copies = std::max<int32_t>(1, image->header.copies);
    if (!layout.AddImage(image.get(), 0, 0, 0, 0, 0, 0)) return OutQAdd::Refused;
    layout.ComputeExtent();
    layout.RenderIcon();
    if (!layout.Save()) {
        ZRFlog::Instance()->Print(Channel(), "OutQ_AddImage: cannot save layout %s", layout.storedName);
        return OutQAdd::NotSaved;
    }
    return OutQ_AddLayout(&layout, 1);
}

bool OutQ_EntryFitsMedia(const QueueEntry& entry) {
    const int media = OutQ_MediaWidthMm();
    if (media <= 0) return true;  // no media known yet: nothing to judge by
    const int xres = entry.Mode().xResolution;
    const double dots = static_cast<double>(entry.WidthMm()) * xres / 25.4;
    return OutQ_FitsMedia(static_cast<int64_t>(std::llround(dots)), xres, media);
}

namespace {

// An entry found wider than the media when it was about to print: said on stderr, in the log
// and to the operator (the box is shown by the user-interface thread).
void RefuseWide(const QueueEntry& entry, const char* where) {
    const int media = OutQ_MediaWidthMm();
    char text[200];
    std::snprintf(text, sizeof text, "Layout %s (%.20s) not printed: %.0f mm wide, the media is %d mm; %s",
                  std::string(entry.Name()).c_str(), std::string(entry.LayoutName()).c_str(),
                  static_cast<double>(entry.WidthMm()), media, where);
    ZRFlog::Instance()->Print(Channel(), "%s", text);
    std::fprintf(stderr, "varnolt: %s\n", text);
    std::snprintf(text, sizeof text, "<The layout is wider than the media!>\nLayout %.60s: %.0f mm > %d mm",
                  std::string(entry.LayoutName()).c_str(), static_cast<double>(entry.WidthMm()), media);
    if (VNpanel* panel = TheVNpanel()) panel->OkBox(text);
}

// The next entry the scheduling rule would start, when it is wider than the media, is set to
// skip (its row stays for the operator to see); true when one was.
bool SkipWideNext(QueueDbase& out) {
    std::unique_ptr<QueueEntry> refused;
    {
        std::lock_guard<QueueDbase> lock(out);
        const int32_t i = FindNextPlayEntry(out);
        if (i < 0 || OutQ_EntryFitsMedia(*out.Entry(i))) return false;
        out.Entry(i)->SetState(QueueEntry::kStateSkip);
        out.Save(-1);
        refused = std::make_unique<QueueEntry>(*out.Entry(i));
        refused->job.reset();
    }
    RefuseWide(*refused, "set to skip");
    return true;
}

}  // namespace

bool OutQ_SchedulePrint(bool commandThreadBusy) {
    const JobQueues& q = StoreQueues();
    if (commandThreadBusy || q.out == nullptr || q.outActive == nullptr) return false;
    if (q.outActive->Count() != 0) return false;
    // No layout wider than the media starts: each one in the way is passed over.
    bool skipped = false;
    while (SkipWideNext(*q.out)) skipped = true;
    if (skipped) OutQ_Draw();
    if (!ScheduleNextPrint(*q.out, *q.outActive)) return false;
    if (VNpanel::ServerReady() && theApp != nullptr) theApp->PostCommand(ID_START_PRINT, 0);
    return true;
}

PrintContext OutQ_PrintContext() {
    PrintContext ctx;
    const JobQueues& q = StoreQueues();
    ctx.out = q.out;
    ctx.outActive = q.outActive;
    ctx.outPrinted = q.outPrinted;
    if (VNprintServer* server = VNprintServer::Instance()) {
        ctx.controllerAddress = server->ControllerAddress();
        ctx.portBase = server->ControllerPortBase();
        ctx.noPrinter = server->NoPrinter();
        ctx.extendedLetters = [server] { return server->ExtendedCommands(); };
        ctx.status = &server->Status();
        ctx.postCommand = [](int32_t id, int32_t value) {
            if (theApp != nullptr) theApp->PostCommand(id, value);
        };
        ctx.fitsMedia = [](const QueueEntry& entry) { return OutQ_EntryFitsMedia(entry); };
    }
    return ctx;
}

void OutQ_PrintActive() {
    PrintContext ctx = OutQ_PrintContext();
    if (ctx.status == nullptr || ctx.out == nullptr || ctx.outActive == nullptr ||
        ctx.outPrinted == nullptr) {
        ZRFlog::Instance()->Print(Channel(), "OutQ_PrintActive: queues or print status missing");
        return;
    }
    // The active entry may have waited there since before the media became narrower (a start
    // after a restart, the card's start button): one wider than the media goes back to the
    // head of "Out.db" to be skipped, never to the printer.
    std::unique_ptr<QueueEntry> wide;
    {
        QueueLockPair locks(*ctx.outActive, *ctx.out);
        if (ctx.outActive->Count() > 0 && !OutQ_EntryFitsMedia(*ctx.outActive->Entry(0))) {
            wide = std::make_unique<QueueEntry>(*ctx.outActive->Entry(0));
            wide->job.reset();
            ctx.outActive->Entry(0)->SetState(QueueEntry::kStateSkip);
            if (ctx.outActive->MoveTo(0, *ctx.out, true) >= 0 && ctx.out->Count() > 1)
                ctx.out->Move(ctx.out->Count() - 1, 0, true);
        }
    }
    if (wide) {
        RefuseWide(*wide, "back in the queue, set to skip");
        if (ctx.postCommand) ctx.postCommand(ID_PRINT_ENDED, 0);
        return;
    }
    PrintJob_Run(ctx);
}
