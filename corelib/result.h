// Result of an operation: status 0 (success) or 1 (failure), a value and a message.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace zr {

using DWORD = uint32_t;

template <typename T>
struct Result {
    int32_t status = 0;
    T value{};
    std::string text;  // empty on success

    static Result success(T v) { return Result{0, std::move(v), {}}; }
    static Result failure(T v, std::string message) { return Result{1, std::move(v), std::move(message)}; }

    bool ok() const { return status == 0; }
    std::string message() const { return text; }
};

}  // namespace zr
