// Whole-buffer reads and writes on a file descriptor, retried after signals: the job store's
// files are written and read in one piece or not at all.
#pragma once

#include <cstddef>
#include <cstdint>

bool WriteAll(int fd, const uint8_t* data, std::size_t n);
// False on an error or when the file ends before n bytes.
bool ReadAll(int fd, uint8_t* data, std::size_t n);
