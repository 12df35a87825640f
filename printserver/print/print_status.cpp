/*
 * Holds the print's shared status for the sender and the user-interface thread, with the numbers
 * as atomics outside any lock and three separate mutexes: one for the text, one for the operator's
 * request together with the entry it was asked on, and one for the sender's run count and its cut
 * hook.
 */
#include "printserver/print/print_status.h"

#include <cstdio>

void PrintStatus::SetText(const char* text) {
    std::lock_guard<std::mutex> lock(textMutex_);
    // snprintf cuts the text to 48 characters and always ends it with a terminator; a null text is
    // stored as empty.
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

void PrintStatus::Ask(uint8_t newRequest, const std::string& entry) {
    std::lock_guard<std::mutex> lock(requestMutex_);
    askedOn_ = entry;
    request.store(newRequest);
}

uint8_t PrintStatus::RequestFor(const std::string& entry, std::string* dropped) {
    std::lock_guard<std::mutex> lock(requestMutex_);
    const uint8_t r = request.load();
    // Requests other than stop or abort, and ones asked on no particular entry, come back
    // unchanged. For a stop asked on "A": RequestFor("A") returns 3 and clears the name, so a
    // later RequestFor("B") still returns 3; had RequestFor("B") come first, it would write "A" to
    // *dropped and return 0.
    if ((r != kRequestStop && r != kRequestAbort) || askedOn_.empty()) return r;
    if (askedOn_ == entry) {
        // Taken: the print's from now on, whatever becomes its entry.
        askedOn_.clear();
        return r;
    }
    if (dropped) *dropped = askedOn_;
    askedOn_.clear();
    request.store(kRequestNone);
    return kRequestNone;
}

void PrintStatus::ClearRequest() {
    std::lock_guard<std::mutex> lock(requestMutex_);
    askedOn_.clear();
    request.store(kRequestNone);
}

void PrintStatus::Clear() {
    SetText("");
    state.store(kPrintIdle);
    ClearRequest();
    pause.store(0);
    colour.store(0);
    copiesDone.store(0);
    copiesTotal.store(0);
    percent.store(0);
    metres.store(0.0f);
}

void PrintStatus::BeginRun() {
    std::lock_guard<std::mutex> lock(runMutex_);
    ++runs_;
}

void PrintStatus::EndRun() {
    std::lock_guard<std::mutex> lock(runMutex_);
    cut_ = nullptr;
    // cut_ is cleared first, so a CutRun after the run does nothing. Waiters wake only when the
    // last of any overlapping runs has ended.
    if (--runs_ == 0) runEnded_.notify_all();
}

void PrintStatus::SetCut(std::function<void()> cut) {
    std::lock_guard<std::mutex> lock(runMutex_);
    cut_ = std::move(cut);
}

bool PrintStatus::WaitRunEnded(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(runMutex_);
    // The predicate is checked again after each wake-up, so a spurious wake-up is not taken as the
    // end of the run.
    return runEnded_.wait_until(lock, deadline, [this] { return runs_ == 0; });
}

void PrintStatus::CutRun() {
    // Under the lock: the sender clears the cut before it closes the connections, so it never
    // reaches a descriptor that was closed and handed out again.
    std::lock_guard<std::mutex> lock(runMutex_);
    // The hook runs while runMutex_ is held, and std::mutex is not recursive, so the hook must not
    // call SetCut, EndRun, BeginRun or WaitRunEnded.
    if (cut_) cut_();
}
