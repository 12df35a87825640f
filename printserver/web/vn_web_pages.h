// The print server's web pages on the framework's HTTP server: the server overview ("/info*"),
// the listing of one job-store queue ("/dbase*") and downloads of queue entries and job files
// ("/download_job*").
//
// Threads: the handlers run on HTTP connection threads under their resource's mutex. A listing
// copies what it shows of a queue under the queue's lock and writes the page afterwards, so
// receivers and the job sender may change the queue meanwhile.
//
// Downloads name only the job store's own files: the folder is one of "data", "source",
// "layout" and the file a stored name with an extension that folder holds; anything else is
// refused with 404 and never opened.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "printserver/jobstore/maintenance.h"

// Where the pages find the queues (the application's loaders own them).
using VNwebQueueSource = std::function<JobQueues()>;

// Registers the three pages in the HTTP server's first route table (once per process; later
// calls only replace the queue source). Call before the server starts.
void VNregisterWebPages(VNwebQueueSource queues);

// The job-store file a download's last path part names, or "" when it names none: the part is
// digit, '_', folder, '_', file. *downloadName receives "<file>+<digit>_<folder>".
std::string VNwebJobFile(std::string_view part, std::string* downloadName);
