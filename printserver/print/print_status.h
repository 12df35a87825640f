// PrintStatus: the state of the print in progress, one instance in the application object.
//
// Threads: the job sender (panel's command thread) writes state, colour, text, percent, the
// copies done and the metres; the user-interface thread shows them and writes the operator's
// request (3 stop, 4 abort) with the stored name of the entry it was asked on, the pause flag and
// the copies total while the sender reads them.
// Every number is an atomic written as a whole; the text sits behind a small mutex so a reader
// never sees half of an old text and half of a new one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// Print status states (queue entry states plus 5 busy and 9 error).
constexpr uint8_t kPrintIdle = 0;
constexpr uint8_t kPrintStopped = 4;
constexpr uint8_t kPrintBusy = 5;
constexpr uint8_t kPrintCompleted = 7;
constexpr uint8_t kPrintAborted = 8;
constexpr uint8_t kPrintError = 9;

// Operator requests.
constexpr uint8_t kRequestNone = 0;
constexpr uint8_t kRequestStop = 3;
constexpr uint8_t kRequestAbort = 4;

// Status colours: red in the low byte, then green and blue, alpha 0x80 on top.
constexpr uint32_t kStatusGreen = 0x8000FF00u;
constexpr uint32_t kStatusYellow = 0x8000FFFFu;
constexpr uint32_t kStatusRed = 0x800000FFu;
constexpr uint32_t kStatusOrange = 0x800080FFu;

class PrintStatus {
  public:
    static constexpr std::size_t kTextSize = 49;  // at most 48 characters

    std::atomic<uint8_t> state{kPrintIdle};
    std::atomic<uint8_t> request{kRequestNone};
    std::atomic<uint8_t> pause{0};
    std::atomic<uint32_t> colour{0};
    std::atomic<int32_t> copiesDone{0};
    std::atomic<int32_t> copiesTotal{0};
    std::atomic<int32_t> percent{0};
    std::atomic<float> metres{0.0f};

    // The operator's request (3 stop, 4 abort) asked on the entry of that stored name (empty:
    // whichever is being sent).
    void Ask(uint8_t newRequest, const std::string& entry);
    // The request as it stands for the entry being sent; once taken for it, the print's. One asked
    // on another entry is dropped (request back to none); its entry's name then goes to *dropped.
    uint8_t RequestFor(const std::string& entry, std::string* dropped = nullptr);
    // No request, for no entry.
    void ClearRequest();

    // Text, cut to 48 characters.
    void SetText(const char* text);
    std::string Text() const;
    // State, colour and text together, as the sender sets them.
    void Set(uint8_t newState, uint32_t newColour, const char* text);
    // Everything back to zero (the panel's start hook).
    void Clear();

    // The program's end. Set once: the print under way stops at its next line and is filed
    // (as printed when the controller had already taken all of it, else as stopped), and no
    // print starts any more.
    std::atomic<bool> ending{false};
    // The sender's run, for the program's end to wait for: BeginRun and EndRun around it,
    // SetCut with what shuts its connections down (nullptr before they close).
    void BeginRun();
    void EndRun();
    void SetCut(std::function<void()> cut);
    // True once no run is under way; false when one still is at the deadline.
    bool WaitRunEnded(std::chrono::steady_clock::time_point deadline);
    // Shuts the connections of the run under way down, so a send or a wait on the controller
    // ends at once (the end of a print that does not end by itself).
    void CutRun();

  private:
    std::mutex runMutex_;
    std::condition_variable runEnded_;
    int runs_ = 0;
    std::function<void()> cut_;
    std::mutex requestMutex_;
    std::string askedOn_;  // the entry the request was asked on (empty: any)
    mutable std::mutex textMutex_;
    char text_[kTextSize] = {};
};
