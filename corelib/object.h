// Common base of the library's classes and its heap policy: objects derived from zr::Object
// come from the C runtime heap (malloc/free) so that what one module allocates another frees.
#pragma once

#include <cstddef>
#include <new>

#include "corelib/memory/allocator.h"

namespace zr {
namespace memory {

// Gives the deriving class allocation functions that draw on the allocator policy A.
template <typename T, typename A>
class Managed {
  public:
    virtual ~Managed() = default;

    static void* operator new(std::size_t size) {
        void* p = A::allocate_bytes(size);
        if (!p) throw std::bad_alloc();
        return p;
    }
    static void* operator new(std::size_t, void* where) noexcept { return where; }
    static void operator delete(void* p) noexcept { A::release_bytes(p); }
    static void operator delete(void*, void*) noexcept {}
};

}  // namespace memory

class Object : public memory::Managed<Object, memory::SysAllocator<Object>> {
  public:
    Object() = default;
    ~Object() override = default;
};

}  // namespace zr
