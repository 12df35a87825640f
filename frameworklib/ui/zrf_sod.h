// ZRFsod: the crash screen. Once installed, a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT) or an exception nothing catches ends here: the fault is named, the stack of the
// faulting thread walked, the lines written to a crash report in the log folder and to the
// log, and a dark red full-screen window lists them until the operator double-clicks it,
// which ends the process with exit code 3.
//
// States: installed -> a crash claims the screen (first thread only; a second crashing
// thread waits for ever) -> lines collected -> report written -> window shown -> exit 3.
// Threads: the handler runs on the faulting thread, on its alternate signal stack when it
// has one. The window is made on the user-interface thread: by the faulting thread itself
// when it is that thread (or no window system runs yet), else the user-interface thread is
// asked to show it and the faulting thread waits. Locks: none of the log's locks is waited
// for (they are only tried briefly): the crash lines are copies in a fixed table, and the
// report is written with plain system calls.
#pragma once

#include <cstdint>

#include "platform/gui/window.h"

// Fault codes of the crash handler (the names table of ZRFsodName).
inline constexpr uint32_t ZRF_FAULT_ACCESS_VIOLATION = 0xC0000005;
inline constexpr uint32_t ZRF_FAULT_ILLEGAL_INSTRUCTION = 0xC000001D;
inline constexpr uint32_t ZRF_FAULT_FLT_DIVIDE_BY_ZERO = 0xC000008E;
inline constexpr uint32_t ZRF_FAULT_FLT_STACK_CHECK = 0xC0000092;
inline constexpr uint32_t ZRF_FAULT_INT_DIVIDE_BY_ZERO = 0xC0000094;
inline constexpr uint32_t ZRF_FAULT_STACK_OVERFLOW = 0xC00000FD;
inline constexpr uint32_t ZRF_FAULT_UNCAUGHT_EXCEPTION = 0xE06D7363;
inline constexpr uint32_t ZRF_FAULT_ABORT = 0x40000015;

// Crash lines: at most this many, each cut to ZRF_SOD_LINE_MAX - 1 characters.
inline constexpr int ZRF_SOD_LINES = 100;
inline constexpr int ZRF_SOD_LINE_MAX = 256;
// Newest log lines added below the stack.
inline constexpr int ZRF_SOD_LOG_LINES = 16;
// Exit code of the double-click.
inline constexpr int ZRF_SOD_EXIT_CODE = 3;
// Alternate signal stack of each prepared thread (the handler draws the window on it).
inline constexpr size_t ZRF_SOD_ALT_STACK = 1u << 20;

// What the handler knows of a fault.
struct ZRFfault {
    uint32_t code = 0;
    bool write = false;             // an access violation while writing
    int signal = 0;                 // 0 for an uncaught exception
    const void* context = nullptr;  // ucontext_t of the signal, or null
    const char* detail = nullptr;   // extra line (the exception's type and text), or null
    int skipFrames = 0;             // frames of the crash machinery above the fault (no context)
};

// The fault's name: "EXCEPTION_ACCESS_VIOLATION (WRITE)", ..., "EXCEPTION_UNKNOWN".
const char* ZRFsodName(uint32_t code, bool write, char* buffer, int size);
// Fault code and write flag of a signal (siginfo_t and ucontext_t of the handler).
uint32_t ZRFsodCodeOfSignal(int signal, const void* siginfo, const void* context, bool* write);

class ZRFsod : public platform::gui::Window {
  public:
    using Callback = void (*)();
    using Filter = long (*)(const ZRFfault* fault);

    // Sets (enable) or removes the crash handler; stores the callback either way; returns
    // the filter that was in force before (null when none).
    static Filter Install(bool enable, Callback callback);
    // The handler's work for one fault (never returns once the window runs).
    static long ExceptionFilter(const ZRFfault* fault);
    // Gives the calling thread an alternate signal stack, so that a stack overflow still
    // reaches the handler. Install does it for the installing thread.
    static void PrepareThread();

    // Creates the crash window and runs it (the same window as the handler's).
    ZRFsod();
    // Without running: creates and paints the window (tests and the handler).
    explicit ZRFsod(bool run);
    ~ZRFsod() override;

    bool Open();
    void Paint();
    int64_t handle_message(const platform::gui::Message& m) override;

    // The crash lines (copies), in order; AddLine keeps the first ZRF_SOD_LINES - 1.
    static void ClearLines();
    static void AddLine(const char* text);
    static int LineCount();
    static const char* Line(int index);
    // Path of the last crash report written ("" when none).
    static const char* ReportPath();
    // Writes the crash lines to a new report in the log folder; false on failure.
    static bool WriteReport();

  private:
    std::unique_ptr<platform::gfx::Font> font_;
};
