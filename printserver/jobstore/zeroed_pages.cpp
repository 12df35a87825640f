/*
 * Holds at most one anonymous private mapping, which Release or the destructor unmaps; Allocate
 * always drops the previous mapping first, even when the new request fails.
 */
#include "printserver/jobstore/zeroed_pages.h"

#include <sys/mman.h>

bool ZeroedPages::Allocate(std::size_t bytes) {
    Release();
    if (bytes == 0) return false;
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<uint8_t*>(p);
    size_ = bytes;
    return true;
}

void ZeroedPages::Release() {
    if (data_) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}
