// The nine queues of the job store, created once by the boot thread through the two queue
// views' loaders and kept until the process ends.
//
// SourceQ_Load: the receiving queue (memory only), "Source.db", "Source_Archive.db",
// "Source_Trash.db" (run-time bytes cleared), each checked against its files.
// OutQ_Load: "Out.db", "Out_Active.db" (opened empty), "Out_Printed.db" (newest first),
// "Out_Archive.db", "Out_Trash.db", the layout queues checked.
// The views (source list, output list) point at these objects.
#pragma once

#include "printserver/jobstore/maintenance.h"

void SourceQ_Load();
void OutQ_Load();

// The queues as loaded (members null before their loader ran).
const JobQueues& StoreQueues();
