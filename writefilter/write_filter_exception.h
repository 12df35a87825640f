// The write-filter library's error: a text and a result code (-1 error or misuse, -2 the machine
// has no write filter).
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace zr::writefilter {

class WriteFilterException : public std::exception {
  public:
    static constexpr int32_t kError = -1;
    static constexpr int32_t kNotAvailable = -2;

    WriteFilterException(const std::string& message, int32_t code) : message_(message), code_(code) {}
    WriteFilterException(const WriteFilterException&) = default;
    WriteFilterException& operator=(const WriteFilterException&) = default;
    ~WriteFilterException() override = default;

    const char* what() const noexcept override { return message_.c_str(); }
    int32_t code() const { return code_; }

  private:
    std::string message_;
    int32_t code_;
};

}  // namespace zr::writefilter
