/*
 * Creates the job store's queue objects and keeps their pointers in one file-local record, which
 * StoreQueues hands out read-only. SourceQ_Load fills the receiving and source-side members and
 * OutQ_Load the output-side ones. Each loader checks one guard member first, so a repeated call
 * creates nothing and only logs the count again.
 */
#include "operator/queue_load.h"

#include "frameworklib/log/zrf_log.h"
#include "printserver/jobstore/queue_dbase.h"

namespace {

JobQueues g_queues;

int Channel() {
    // Registered on first use; later calls reuse the same id.
    static const int channel = ZRFlog::Instance()->RegisterChannel("Varnolt");
    return channel;
}

}  // namespace

// The queue objects are never deleted: threads of the whole program hold them until exit.
void SourceQ_Load() {
    ZRFlog::Instance()->Print(Channel(), "SourceQ_Load: begin");
    // The receiving pointer guards all four source-side members, which are only ever set together.
    if (g_queues.receiving == nullptr) {
        g_queues.receiving = new QueueDbase(nullptr, true, true);
        g_queues.source = new QueueDbase("Source.db", true, false);
        g_queues.sourceArchive = new QueueDbase("Source_Archive.db", true, false);
        g_queues.sourceTrash = new QueueDbase("Source_Trash.db", true, false);
        CheckSourceDb(*g_queues.source);
        CheckSourceDb(*g_queues.sourceArchive);
        CheckSourceDb(*g_queues.sourceTrash);
    }
    // The logged count is that of Source.db, not of the receiving queue, and it needs the block
    // above to have run at least once.
    ZRFlog::Instance()->Print(Channel(), "SourceQ_Load: end (%d items)", g_queues.source->Count());
}

void OutQ_Load() {
    ZRFlog::Instance()->Print(Channel(), "OutQ_Load: begin");
    // Out.db guards all five output-side members in the same way.
    if (g_queues.out == nullptr) {
        g_queues.out = new QueueDbase("Out.db", true, false);
        g_queues.outActive = new QueueDbase("Out_Active.db", true, true);
        g_queues.outPrinted = new QueueDbase("Out_Printed.db", true, false);
        g_queues.outPrinted->SetViewOrder(1);
        g_queues.outArchive = new QueueDbase("Out_Archive.db", true, false);
        g_queues.outTrash = new QueueDbase("Out_Trash.db", true, false);
        CheckLayoutDb(*g_queues.out);
        CheckLayoutDb(*g_queues.outPrinted);
        CheckLayoutDb(*g_queues.outArchive);
        CheckLayoutDb(*g_queues.outTrash);
    }
    ZRFlog::Instance()->Print(Channel(), "OutQ_Load: end (%d items)", g_queues.out->Count());
}

const JobQueues& StoreQueues() {
    return g_queues;
}
