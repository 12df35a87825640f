/*
 * Maps a whole file read-only and hints the kernel about parts of it. Open makes the mapping and
 * the destructor unmaps it. Populate maps a range in now, ReadAhead only starts reading it, and
 * Drop releases pages once they are read. Each hint first clips its range to the file size.
 */
#include "printserver/jobstore/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

std::unique_ptr<MappedFile> MappedFile::Open(const std::string& path, int* errorNumber) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errorNumber) *errorNumber = errno;
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        if (errorNumber) *errorNumber = errno;
        ::close(fd);
        return nullptr;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Zero bytes cannot be mapped, so an empty file gets a null mapping, which the destructor
    // skips.
    if (size == 0) {
        ::close(fd);
        return std::unique_ptr<MappedFile>(new MappedFile(nullptr, 0));
    }
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    // errno is taken before close, which may overwrite it.
    const int err = errno;
    ::close(fd);  // the mapping keeps the file
    if (p == MAP_FAILED) {
        if (errorNumber) *errorNumber = err;
        return nullptr;
    }
    return std::unique_ptr<MappedFile>(new MappedFile(static_cast<const uint8_t*>(p), size));
}

MappedFile::~MappedFile() {
    if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
}

namespace {

uint64_t PageSize() {
    static const uint64_t size = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

void MappedFile::Populate(uint64_t begin, uint64_t end) const {
    end = std::min(end, size_);
    if (!data_ || begin >= end) return;
    // madvise needs a page-aligned address: with 4096-byte pages, begin 5000 becomes 4096.
    begin &= ~(PageSize() - 1);
    void* at = const_cast<uint8_t*>(data_ + begin);
#ifdef MADV_POPULATE_READ
    if (::madvise(at, end - begin, MADV_POPULATE_READ) == 0) return;
#endif
    // Older kernels: start the reading, then touch one byte per page.
    ::madvise(at, end - begin, MADV_WILLNEED);
    unsigned sum = 0;
    // Reading through volatile makes each page fault in; the sum is thrown away.
    for (uint64_t off = begin; off < end; off += PageSize()) sum += static_cast<const volatile uint8_t*>(data_)[off];
    (void)sum;
}

void MappedFile::ReadAhead(uint64_t begin, uint64_t end) const {
    end = std::min(end, size_);
    if (!data_ || begin >= end) return;
    begin &= ~(PageSize() - 1);
    ::madvise(const_cast<uint8_t*>(data_ + begin), end - begin, MADV_WILLNEED);
}

void MappedFile::Drop(uint64_t begin, uint64_t end) const {
    end = std::min(end, size_);
    const uint64_t page = PageSize();
    // Only whole pages inside the range are dropped: begin 5000, end 9000 becomes 8192 to 8192, so
    // nothing is dropped. An end at the file size is not rounded, so the last partial page can go.
    begin = (begin + page - 1) & ~(page - 1);
    if (end != size_) end &= ~(page - 1);
    if (!data_ || begin >= end) return;
    ::madvise(const_cast<uint8_t*>(data_ + begin), end - begin, MADV_DONTNEED);
}
