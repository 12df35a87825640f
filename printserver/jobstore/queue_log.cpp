/*
 * Formats a line of at most 255 characters and hands it on as plain text, never as a format.
 */
#include "printserver/jobstore/queue_log.h"

#include <cstdarg>
#include <cstdio>

#include "printserver/jobstore/job_store_env.h"

void queue_log(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    JobStoreEnv::Log("%s", line);
}
