// Singleton policies.
//
// Dynamic: T derives from Singleton<T>::Dynamic first; the instance is registered from the first
// step of construction to the last step of destruction; creator and owner is whoever builds a
// DynamicAccessor (the library entry). Static: created on first access under a once-flag and
// deleted at process exit.
#pragma once

#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>

namespace zr {

template <typename T>
class Singleton {
  public:
    class Dynamic {
      public:
        Dynamic(const Dynamic&) = delete;
        Dynamic& operator=(const Dynamic&) = delete;

        // Dynamic is T's first base, so the registered address is T's. The pointer is kept as
        // the base and reinterpreted, since the object is not yet (or no longer) a T while its
        // constructor (or destructor) runs.
        static T* instance() { return reinterpret_cast<T*>(instance_); }
        static bool exists() { return instance_ != nullptr; }
        // Runs the instance's virtual destructor (which unregisters it) and frees its memory.
        static void destroy() {
            if (Dynamic* base = instance_) {
                // The virtual destructor reaches the most-derived class even when T's own is
                // protected; the memory starts at the first base.
                void* memory = static_cast<void*>(base);
                base->~Dynamic();
                std::free(memory);
            }
        }

      protected:
        Dynamic() { instance_ = this; }
        virtual ~Dynamic() { instance_ = nullptr; }

      private:
        static inline Dynamic* instance_ = nullptr;
    };

    // The most-derived class the creator instantiates, so T's constructor may stay protected.
    class DynamicAccessor : public T {
      public:
        using T::T;
        ~DynamicAccessor() override = default;
    };

    template <int N = 1>
    class Static {
      public:
        Static(const Static&) = delete;
        Static& operator=(const Static&) = delete;

        class Impl;

        static T& instance() {
            static std::once_flag once;
            static std::unique_ptr<T> holder;
            std::call_once(once, [] { holder.reset(new Impl()); });
            return *holder;
        }

      protected:
        Static() = default;
        virtual ~Static() = default;
    };
};

template <typename T>
template <int N>
class Singleton<T>::Static<N>::Impl : public T {
  public:
    Impl() = default;
};

}  // namespace zr
