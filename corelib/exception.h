// The core library's exception: message, source file, line and the throwing function's signature.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace zr {

class Exception : public std::exception {
  public:
    Exception(const std::string& message, const char* file, int32_t line, const char* function);
    Exception(const Exception&) = default;
    Exception& operator=(const Exception&) = default;
    ~Exception() override = default;

    // Replaces all four fields in place.
    void assign(const std::string& message, const char* file, int32_t line, const char* function);

    const char* what() const noexcept override { return message_.c_str(); }

    const std::string& message() const { return message_; }
    const std::string& file() const { return file_; }
    int32_t line() const { return line_; }
    const std::string& function() const { return function_; }

  private:
    std::string message_;
    std::string file_;
    int32_t line_;
    std::string function_;
};

}  // namespace zr

// Throws zr::Exception (or a class built the same way) with the place of the throw.
#define ZR_THROW_AS(type, message) throw type((message), __FILE__, __LINE__, __PRETTY_FUNCTION__)
#define ZR_THROW(message) ZR_THROW_AS(::zr::Exception, message)
