// Error templates and formatted errors of the framework's error registry.
#pragma once

#include <cstdint>

// A registered error template; the same layout is the query of ZRFapp::FormatError.
struct ZRFerrorEntry {
    int32_t unit = 0;                // 0 no unit, -1 any unit, else a driver's unit number
    const char* unitName = nullptr;  // the driver's name (not owned)
    int32_t axis = -1;               // -1 no axis, -2 any axis, else the axis index
    const char* axisName = nullptr;  // the driver's axis name (not owned)
    int32_t code = 0;                // negative codes are the account messages
    int32_t p1 = 0, p2 = 0, p3 = 0;  // parameter values the template is meant for
    const char* message = nullptr;   // template text (literal); in a query the custom text
    void* reserved = nullptr;
    int32_t flags = 0;  // error-box button bits; ZRF_ERROR_HEX shows hex values
};

// Flag bit: show the parameters in hexadecimal in the code text.
constexpr int32_t ZRF_ERROR_HEX = 0x10000;

// A formatted error. Made with new by ZRFapp::FormatError; whoever holds it last deletes it.
// ZRFapp::PostError hands it to the panel message as its payload (freed after the handler
// ran). message and codeText point at the record's own buffers.
struct ZRFerror : ZRFerrorEntry {
    static constexpr int kTextSize = 512;
    const char* codeText = nullptr;
    char messageText[kTextSize] = {};  // the expanded text (translation keys kept)
    char codeTextBuffer[kTextSize] = {};
};
