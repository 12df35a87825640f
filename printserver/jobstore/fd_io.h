// Whole-buffer reads and writes on a file descriptor, retried after signals: the job store's
// files are written and read in one piece or not at all.
#pragma once

#include <cstddef>
#include <cstdint>

struct iovec;

bool WriteAll(int fd, const uint8_t* data, std::size_t n);
// Writes the pieces in order, as one stream (gathered, several pieces a call); the pieces'
// descriptions may be changed. False on an error.
bool WriteAllParts(int fd, struct iovec* parts, std::size_t count);
// False on an error or when the file ends before n bytes.
bool ReadAll(int fd, uint8_t* data, std::size_t n);
