// What the application object's files share among themselves (not a public header).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>

// Prints one line on a log channel of the program's log.
void ZRFappLog(int channel, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Password hashes made so far by the log-in checks (each check does the same work).
uint64_t ZRFappPasswordHashes();

// True on an embedded machine (the flag taken when the write filter was initialised).
bool ZRFappEmbedded();

// Posts one message to the panel window (or to the test hook); false when not queued.
bool ZRFappPost(uint32_t message, int64_t w, int64_t l, std::shared_ptr<void> payload = {});
