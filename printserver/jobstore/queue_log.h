// Log lines of the queues and the job-store maintenance, on the program's "Varnolt" channel
// (through the job store's environment, where tests can watch them).
#pragma once

#if defined(__GNUC__)
#define VN_QUEUE_PRINTF(a, b) __attribute__((format(printf, a, b)))
#else
#define VN_QUEUE_PRINTF(a, b)
#endif

void queue_log(const char* format, ...) VN_QUEUE_PRINTF(1, 2);
