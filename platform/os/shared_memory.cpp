/*
 * Maps named POSIX shared-memory objects under a process-wide name prefix and releases them again.
 * shm_map opens the object, grows it when it is too short, maps it shared read-write and pins it
 * in RAM. When a later step fails it undoes the earlier ones. shm_unmap reverses those steps from
 * the record shm_map filled in, and shm_remove unlinks the name. The prefix is shared state
 * guarded by a mutex; until a non-empty prefix is set, each call reads the environment afresh.
 */
#include "platform/os/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace platform {

namespace {

std::mutex prefixMutex;
std::string prefixSetting;
// Separates an explicit setting from none, so the environment is consulted only while no non-empty
// prefix has been set.
bool prefixSet = false;

}  // namespace

std::string shm_prefix() {
    std::lock_guard lock(prefixMutex);
    if (prefixSet) return prefixSetting;
    const char* env = std::getenv("ZR_SHM_PREFIX");
    return env != nullptr ? env : "";
}

void set_shm_prefix(std::string prefix) {
    std::lock_guard lock(prefixMutex);
    prefixSet = !prefix.empty();
    prefixSetting = std::move(prefix);
}

std::string shm_full_name(const std::string& name) {
    return "/" + shm_prefix() + name;
}

int shm_map(const std::string& name, size_t size, bool create, SharedMemory* out) {
    *out = SharedMemory{};
    // A memory of no bytes still gets one, so that every memory has a mapping.
    const size_t mapped = size == 0 ? 1 : size;
    const std::string full = shm_full_name(name);
    const int fd = ::shm_open(full.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd < 0) return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return e;
    }
    // Only a short object is truncated, so an existing larger one keeps its length. For example,
    // size 0 on a new empty object grows it to 1 byte.
    if (static_cast<size_t>(st.st_size) < mapped && ::ftruncate(fd, static_cast<off_t>(mapped)) != 0) {
        const int e = errno;
        ::close(fd);
        return e;
    }
    void* view = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        const int e = errno;
        ::close(fd);
        return e;
    }
    if (::mlock(view, mapped) != 0) {
        const int e = errno;
        ::munmap(view, mapped);
        ::close(fd);
        return e;
    }
    out->fd = fd;
    out->view = view;
    out->size = mapped;
    out->locked = true;
    out->name = full;
    return 0;
}

void shm_unmap(SharedMemory* memory) {
    if (memory->view != nullptr) {
        // The locked flag keeps munlock from running on a view that was never locked.
        if (memory->locked) ::munlock(memory->view, memory->size);
        ::munmap(memory->view, memory->size);
    }
    // A default record has fd -1 and a null view, so calling this on a reset record does nothing.
    if (memory->fd >= 0) ::close(memory->fd);
    *memory = SharedMemory{};
}

int shm_remove(const std::string& name) {
    return ::shm_unlink(shm_full_name(name).c_str()) == 0 ? 0 : errno;
}

}  // namespace platform
