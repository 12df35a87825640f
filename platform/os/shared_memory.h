// Named shared memories (POSIX shm objects) mapped read-write and locked in physical memory, the
// form in which the soft-PLC runtime and machine control exchange process data.
//
// Names are "/" + prefix + name. The prefix is a setting (ZR_SHM_PREFIX in the environment, or
// set_shm_prefix), so programs that must not share memories (tests run side by side) use their
// own. Objects are created with mode 0600: only the user the program runs as may read or write
// the machine's I/O. An existing object smaller than asked is grown to the size asked before
// it is mapped, so no access ever runs past its end.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

struct SharedMemory {
    int fd = -1;
    void* view = nullptr;
    size_t size = 0;  // bytes mapped
    bool locked = false;
    std::string name;  // the object's full name
};

std::string shm_prefix();
void set_shm_prefix(std::string prefix);  // empty: back to the environment's value
// The object's full name for a memory name.
std::string shm_full_name(const std::string& name);

// Opens the object (creating it when create is set and it does not exist), grows it to at
// least size bytes, maps size bytes and locks them. Returns 0 or the system error; on failure
// nothing stays open.
int shm_map(const std::string& name, size_t size, bool create, SharedMemory* out);
// Unlocks, unmaps and closes (the object itself stays until unlinked).
void shm_unmap(SharedMemory* memory);
// Removes the name; 0 or the system error.
int shm_remove(const std::string& name);

}  // namespace platform
