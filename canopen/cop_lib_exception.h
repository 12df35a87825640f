// The one exception the CANopen master library throws inside; its code becomes the C entry's
// result.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

class CopLibException : public std::exception {
  public:
    CopLibException(std::string message, int32_t code) : message_(std::move(message)), code_(code) {}
    const char* what() const noexcept override { return message_.c_str(); }
    int32_t code() const noexcept { return code_; }

  private:
    std::string message_;
    int32_t code_;
};

// Text of a system error number: this platform has no message table for the vendor's system
// errors, so the text is "system error 0x" and the number in lower-case hex (at least 4 digits).
std::string win32_error_text(uint32_t errorNumber);
[[noreturn]] void throwWin32Error(uint32_t errorNumber, int32_t code);
// throwWin32Error with the calling thread's last error (errno).
[[noreturn]] void throwLastError(int32_t code);
