#include "printserver/jobstore/queue_log.h"

#include <cstdarg>
#include <cstdio>

void queue_log(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "Varnolt: %s\n", line);
}
