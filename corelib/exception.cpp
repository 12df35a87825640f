/*
 * Builds or reassigns the exception's four fields; a null file or function pointer is stored as an
 * empty string.
 */
#include "corelib/exception.h"

namespace zr {

Exception::Exception(const std::string& message, const char* file, int32_t line, const char* function)
    : message_(message), file_(file ? file : ""), line_(line), function_(function ? function : "") {}

void Exception::assign(const std::string& message, const char* file, int32_t line, const char* function) {
    message_ = message;
    file_ = file ? file : "";
    line_ = line;
    function_ = function ? function : "";
}

}  // namespace zr
