#include "operator/outq_print.h"

#include <algorithm>
#include <memory>
#include <string>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/log/zrf_log.h"
#include "operator/queue_load.h"
#include "operator/vn_panel.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/layout.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/panel_command.h"
#include "printserver/print/job_sender.h"
#include "printserver/vn_print_server.h"

namespace {

int Channel() {
    static const int channel = ZRFlog::Instance()->RegisterChannel("Varnolt");
    return channel;
}

}  // namespace

bool OutQ_AddLayout(Layout* layout, uint8_t state) {
    QueueDbase* out = StoreQueues().out;
    if (out == nullptr || layout == nullptr) return false;
    return out->AddLayout(*layout, state, true) >= 0;
}

bool OutQ_AddImage(const QueueEntry* sourceEntry) {
    if (sourceEntry == nullptr) return false;
    const std::string stored(sourceEntry->Name());
    auto image = std::make_unique<ImageJob>(stored.c_str());
    if (image->state != kJobComplete) {
        ZRFlog::Instance()->Print(Channel(), "OutQ_AddImage: image %s is not complete", stored.c_str());
        return false;
    }
    Layout layout;
    std::snprintf(layout.name, sizeof layout.name, "%.*s", int(sizeof layout.name - 1), image->header.name);
    // The layout keeps the first 127 characters of the job text.
    std::snprintf(layout.text, sizeof layout.text, "%.*s", int(sizeof layout.text - 1), image->header.text);
    layout.printMode = image->printMode;
    layout.printMode.direction = image->header.direction;
    layout.copies = std::max<int32_t>(1, image->header.copies);
    if (!layout.AddImage(image.get(), 0, 0, 0, 0, 0, 0)) return false;
    layout.ComputeExtent();
    layout.RenderIcon();
    if (!layout.Save()) {
        ZRFlog::Instance()->Print(Channel(), "OutQ_AddImage: cannot save layout %s", layout.storedName);
        return false;
    }
    return OutQ_AddLayout(&layout, 1);
}

bool OutQ_SchedulePrint(bool commandThreadBusy) {
    const JobQueues& q = StoreQueues();
    if (commandThreadBusy || q.out == nullptr || q.outActive == nullptr) return false;
    if (q.outActive->Count() != 0) return false;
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
    PrintJob_Run(ctx);
}
