/*
 * Turns system error numbers into CopLibException texts and throws them, taking the number from
 * errno when the caller gives none.
 */
#include "canopen/cop_lib_exception.h"

#include <cerrno>
#include <cstdio>

std::string win32_error_text(uint32_t errorNumber) {
    char text[32];
    // Error 5 gives "system error 0x0005".
    std::snprintf(text, sizeof text, "system error 0x%04x", errorNumber);
    return text;
}

void throwWin32Error(uint32_t errorNumber, int32_t code) {
    throw CopLibException(win32_error_text(errorNumber), code);
}

void throwLastError(int32_t code) {
    throwWin32Error(static_cast<uint32_t>(errno), code);
}
