// Runs a function when the scope ends, however it ends.
#pragma once

#include <exception>
#include <functional>

namespace zr {

class ScopeGuard {
  public:
    explicit ScopeGuard(std::function<void()> fn) : fn_(std::move(fn)) {}
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

    // An empty or throwing function ends the process: a guard that cannot run is a bug.
    ~ScopeGuard() noexcept {
        try {
            fn_();  // throws std::bad_function_call when empty
        } catch (...) {
            std::terminate();
        }
    }

  private:
    std::function<void()> fn_;
};

}  // namespace zr
