#include "printserver/print/print_status.h"

#include <cstdio>

void PrintStatus::SetText(const char* text) {
    std::lock_guard<std::mutex> lock(textMutex_);
    std::snprintf(text_, sizeof text_, "%s", text ? text : "");
}

std::string PrintStatus::Text() const {
    std::lock_guard<std::mutex> lock(textMutex_);
    return std::string(text_);
}

void PrintStatus::Set(uint8_t newState, uint32_t newColour, const char* text) {
    SetText(text);
    colour.store(newColour);
    state.store(newState);
}

void PrintStatus::Clear() {
    SetText("");
    state.store(kPrintIdle);
    request.store(kRequestNone);
    pause.store(0);
    colour.store(0);
    copiesDone.store(0);
    copiesTotal.store(0);
    percent.store(0);
    metres.store(0.0f);
}
