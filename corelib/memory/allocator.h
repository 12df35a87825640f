// The library's allocators: everything comes from and goes back to the C runtime heap.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace zr::memory {

template <typename T>
class BasicAllocator {
  public:
    virtual ~BasicAllocator() = default;
    virtual T* allocate(std::size_t n) = 0;
    virtual void deallocate(T* p, std::size_t n) = 0;
};

// malloc/free allocator; the static byte functions are what zr::Object's operator new uses.
template <typename T>
class SysAllocator : public BasicAllocator<T> {
  public:
    using value_type = T;

    SysAllocator() = default;
    template <typename U>
    SysAllocator(const SysAllocator<U>&) {}
    ~SysAllocator() override = default;

    T* allocate(std::size_t n) override {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        void* p = allocate_bytes(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) override { release_bytes(p); }

    static void* allocate_bytes(std::size_t size) { return std::malloc(size ? size : 1); }
    static void release_bytes(void* p) noexcept { std::free(p); }

    template <typename U>
    struct rebind {
        using other = SysAllocator<U>;
    };
};

// Standard-container allocator over an allocator policy held by value.
template <typename T, typename A = SysAllocator<T>>
class StdAllocator {
  public:
    using value_type = T;
    template <typename U>
    struct rebind {
        using other = StdAllocator<U, typename A::template rebind<U>::other>;
    };

    StdAllocator() = default;
    template <typename U, typename B>
    StdAllocator(const StdAllocator<U, B>&) {}
    virtual ~StdAllocator() = default;

    T* allocate(std::size_t n) { return alloc_.allocate(n); }
    void deallocate(T* p, std::size_t n) { alloc_.deallocate(p, n); }

    template <typename U, typename B>
    bool operator==(const StdAllocator<U, B>&) const {
        return true;  // stateless heap: any instance frees what another took
    }

  private:
    A alloc_;
};

// Destroys an object that was constructed in malloc'ed memory and frees the memory.
struct deleter_t {
    template <typename T>
    void operator()(T* p) const noexcept {
        if (!p) return;
        p->~T();
        std::free(const_cast<std::remove_cv_t<T>*>(p));
    }
};

// Builds a T in malloc'ed memory (the counterpart of deleter_t).
template <typename T, typename... Args>
T* make_malloced(Args&&... args) {
    void* mem = std::malloc(sizeof(T));
    if (!mem) throw std::bad_alloc();
    try {
        return ::new (mem) T(std::forward<Args>(args)...);
    } catch (...) {
        std::free(mem);
        throw;
    }
}

}  // namespace zr::memory
