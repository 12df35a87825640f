/*
 * Shows a crash screen and writes a crash report when the process gets a fatal signal or an
 * uncaught exception. Install registers SignalHandler for the fatal signals and TerminateHandler
 * for std::terminate, and both build a ZRFfault and pass it to ExceptionFilter. ExceptionFilter
 * lets one thread claim the crash, fills g_lines with the fault name, the stack from CrashWalker
 * and the newest log lines, and writes them to a report file. It then opens a ZRFsod window on the
 * user-interface thread, which paints the lines on red until a double click exits the process. The
 * lines live in fixed static arrays, so adding them needs no allocation.
 */
#include "frameworklib/ui/zrf_sod.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <thread>
#include <typeinfo>

#include "frameworklib/log/zrf_log.h"
#include "frameworklib/ui/zrf_panel.h"
#include "frameworklib/ui/zrf_stack_walker.h"
#include "platform/os/paths.h"

namespace gui = platform::gui;

namespace {

// The signals routed to the crash screen; g_previous is indexed in the same order.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];
// Height of one line on the crash screen and of its font.
constexpr int kLineHeight = 18;
// How long the handler tries a log lock another thread may hold for ever.
constexpr int kLogLockWaitMs = 200;
// How long it lets the log writer put the lines into the file.
constexpr int kLogFlushWaitMs = 2000;
// Faults within this distance of the stack pointer count as a stack overflow.
constexpr uint64_t kStackOverflowReach = 64 * 1024;

// Fixed rows of text, each cut to ZRF_SOD_LINE_MAX-1 characters.
char g_lines[ZRF_SOD_LINES][ZRF_SOD_LINE_MAX];
std::atomic<int> g_lineCount{0};
char g_logFolder[PATH_MAX / 2] = "Logs";  // room for the file name in a report path
// Stays empty until WriteReport succeeds.
char g_reportPath[PATH_MAX] = "";

ZRFsod::Callback g_callback = nullptr;
// Keeps Install from saving the handler's own actions as the previous ones when it is called
// twice.
bool g_installed = false;
struct sigaction g_previous[kSignalCount];
std::terminate_handler g_previousTerminate = nullptr;
// The thread that claimed the crash screen (0 = none yet).
std::atomic<pthread_t> g_crashThread{0};
// Set by the first crash and never reset, so only one crash is ever shown.
std::atomic<bool> g_claimed{false};

// Appends text to the crash lines and to the log (the log only when its lock is free).
void Emit(const char* text) {
    // The line is always added; the log gets it only if its lock frees up within kLogLockWaitMs.
    ZRFsod::AddLine(text);
    if (ZRFlog* log = ZRFlog::Instance()) log->TryPrint(0, text, kLogLockWaitMs);
}

// The walker of the crash: every frame goes to the crash lines and the log.
class CrashWalker : public StackWalker {
  public:
    void OnStackEntry(int type, const StackWalkerEntry& entry) override {
        char line[ZRF_SOD_LINE_MAX];
        // Frames that FormatEntry cannot format are skipped.
        if (FormatEntry(type, entry, line, sizeof line)) Emit(line);
    }
};

// Retries after EINTR and continues after short writes; any other error or a zero write stops
// silently.
void WriteAll(int fd, const char* text, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, text, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w;
        n -= static_cast<size_t>(w);
    }
}

// The newest log lines, copied when the crash screen opens (before its own lines).
ZRFlogEntry g_logLines[ZRF_SOD_LOG_LINES];
int g_logLineCount = 0;

void TakeLogLines() {
    ZRFlog* log = ZRFlog::Instance();
    // The wait is bounded, so a log lock held by the crashed thread costs at most kLogLockWaitMs.
    g_logLineCount = log ? log->CopyLast(g_logLines, ZRF_SOD_LOG_LINES, kLogLockWaitMs) : 0;
}

// The copied log lines, as "time channel text", below the stack.
void AddLogLines() {
    ZRFlog* log = ZRFlog::Instance();
    if (!log || g_logLineCount <= 0) return;
    ZRFsod::AddLine("Last log lines:");
    for (int i = 0; i < g_logLineCount; ++i) {
        const ZRFlogEntry& e = g_logLines[i];
        const time_t t = e.time;
        tm tmv{};
        // Times are shown in UTC.
        gmtime_r(&t, &tmv);
        char line[ZRF_SOD_LINE_MAX];
        // Renders as "    14:03:07.250 " followed by the channel name padded to 15 characters and
        // the text.
        std::snprintf(line, sizeof line, "    %02d:%02d:%02d.%03d %-15s%s", tmv.tm_hour, tmv.tm_min,
                      tmv.tm_sec, e.ms % 1000, log->ChannelNameNoLock(e.channel), e.text);
        ZRFsod::AddLine(line);
    }
}

void ShowWindow() {
    // The window is opened without running, then run here only if it was created.
    ZRFsod window(false);
    if (window.exists()) window.run_modal();
}

void ShowWindowCall(void*) {
    ShowWindow();
}

void SignalHandler(int sig, siginfo_t* info, void* context) {
    ZRFfault fault;
    fault.signal = sig;
    fault.context = context;
    // Works out the fault code and whether the access was a write from the signal and the CPU
    // context.
    fault.code = ZRFsodCodeOfSignal(sig, info, context, &fault.write);
    ZRFsod::ExceptionFilter(&fault);
    // Only when the window could not be shown: end as the signal would have.
    signal(sig, SIG_DFL);
    raise(sig);
}

void TerminateHandler() {
    char detail[ZRF_SOD_LINE_MAX] = "Uncaught exception";
    // Inside std::terminate, current_exception holds the exception that caused it, if any.
    if (std::exception_ptr e = std::current_exception()) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        int status = -1;
        char* name = type ? abi::__cxa_demangle(type->name(), nullptr, nullptr, &status) : nullptr;
        // Falls back to the mangled name when demangling fails, and to "?" when there is no type.
        const char* typeName = status == 0 && name ? name : type ? type->name() : "?";
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            std::snprintf(detail, sizeof detail, "Uncaught exception %s: %s", typeName, x.what());
        } catch (...) {
            std::snprintf(detail, sizeof detail, "Uncaught exception %s", typeName);
        }
        // The demangled name was allocated by __cxa_demangle; free(nullptr) is harmless.
        std::free(name);
    } else {
        std::snprintf(detail, sizeof detail, "Terminate called without an exception");
    }
    ZRFfault fault;
    fault.code = ZRF_FAULT_UNCAUGHT_EXCEPTION;
    fault.detail = detail;
    fault.skipFrames = 2;  // ExceptionFilter and this handler
    ZRFsod::ExceptionFilter(&fault);
    // _Exit skips destructors and atexit handlers, which may not be safe after a crash.
    std::_Exit(ZRF_SOD_EXIT_CODE);
}

}  // namespace

// Writes the name into buffer and returns buffer. An access violation gets READ or WRITE. Codes
// without a case here, ZRF_FAULT_ABORT among them, print as EXCEPTION_UNKNOWN.
const char* ZRFsodName(uint32_t code, bool write, char* buffer, int size) {
    const char* name = "EXCEPTION_UNKNOWN";
    switch (code) {
        case ZRF_FAULT_ACCESS_VIOLATION:
            std::snprintf(buffer, static_cast<size_t>(size), "EXCEPTION_ACCESS_VIOLATION (%s)",
                          write ? "WRITE" : "READ");
            return buffer;
        case ZRF_FAULT_ILLEGAL_INSTRUCTION:
            name = "EXCEPTION_ILLEGAL_INSTRUCTION";
            break;
        case ZRF_FAULT_FLT_DIVIDE_BY_ZERO:
            name = "EXCEPTION_FLT_DIVIDE_BY_ZERO";
            break;
        case ZRF_FAULT_FLT_STACK_CHECK:
            name = "EXCEPTION_FLT_STACK_CHECK";
            break;
        case ZRF_FAULT_INT_DIVIDE_BY_ZERO:
            name = "EXCEPTION_INT_DIVIDE_BY_ZERO";
            break;
        case ZRF_FAULT_STACK_OVERFLOW:
            name = "EXCEPTION_STACK_OVERFLOW";
            break;
        default:
            break;
    }
    std::snprintf(buffer, static_cast<size_t>(size), "%s", name);
    return buffer;
}

uint32_t ZRFsodCodeOfSignal(int sig, const void* siginfo, const void* context, bool* write) {
    const auto* info = static_cast<const siginfo_t*>(siginfo);
    const auto* uc = static_cast<const ucontext_t*>(context);
    if (write) *write = false;
    switch (sig) {
        case SIGSEGV:
        case SIGBUS: {
#if defined(__x86_64__)
            if (uc) {
                // Bit 1 of the page-fault error code: the access was a write.
                if (write) *write = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;
                // A fault address below the stack pointer and within kStackOverflowReach counts as
                // stack overflow. An address 4096 bytes below sp qualifies, and one 100000 bytes
                // below does not.
                const auto sp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
                const auto addr = info ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
                if (sig == SIGSEGV && addr != 0 && addr < sp && sp - addr <= kStackOverflowReach)
                    return ZRF_FAULT_STACK_OVERFLOW;
            }
#endif
            return ZRF_FAULT_ACCESS_VIOLATION;
        }
        case SIGILL:
            return ZRF_FAULT_ILLEGAL_INSTRUCTION;
        case SIGFPE:
            // Other floating-point codes give 0, which prints as EXCEPTION_UNKNOWN.
            if (info && info->si_code == FPE_INTDIV) return ZRF_FAULT_INT_DIVIDE_BY_ZERO;
            if (info && info->si_code == FPE_FLTDIV) return ZRF_FAULT_FLT_DIVIDE_BY_ZERO;
            if (info && info->si_code == FPE_FLTSUB) return ZRF_FAULT_FLT_STACK_CHECK;
            return 0;
        case SIGABRT:
            return ZRF_FAULT_ABORT;
        default:
            return 0;
    }
}

// ---- lines and report ----

void ZRFsod::ClearLines() {
    // Only the count is reset; old text is overwritten as new lines arrive.
    g_lineCount = 0;
}

void ZRFsod::AddLine(const char* text) {
    const int n = g_lineCount.load();
    // One row is always left unused, so at most ZRF_SOD_LINES-1 lines are kept and later ones are
    // dropped.
    if (n >= ZRF_SOD_LINES - 1) return;
    std::snprintf(g_lines[n], ZRF_SOD_LINE_MAX, "%s", text ? text : "");
    // The count is raised only after the text is written, so a reader never sees a half-written
    // line.
    g_lineCount = n + 1;
}

int ZRFsod::LineCount() {
    return g_lineCount.load();
}

const char* ZRFsod::Line(int index) {
    // An index out of range gives an empty string rather than failing.
    return index >= 0 && index < g_lineCount.load() ? g_lines[index] : "";
}

const char* ZRFsod::ReportPath() {
    return g_reportPath;
}

bool ZRFsod::WriteReport() {
    const time_t now = time(nullptr);
    tm t{};
    gmtime_r(&now, &t);
    char path[PATH_MAX];
    // The name is crash_YYYYMMDD_HHMMSS_<pid>.txt in UTC, so reports from different processes or
    // seconds do not overwrite each other.
    std::snprintf(path, sizeof path, "%s/crash_%04d%02d%02d_%02d%02d%02d_%d.txt", g_logFolder,
                  t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                  static_cast<int>(getpid()));
    ::mkdir(g_logFolder, 0777);  // the log makes it only when it opens its first file
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const int n = g_lineCount.load();
    for (int i = 0; i < n; ++i) {
        // strnlen keeps a row without a terminator from being read past its end.
        WriteAll(fd, g_lines[i], strnlen(g_lines[i], ZRF_SOD_LINE_MAX));
        WriteAll(fd, "\n", 1);
    }
    ::fsync(fd);
    ::close(fd);
    // The path is stored only after the file was written, so ReportPath stays empty when opening
    // fails.
    std::memcpy(g_reportPath, path, sizeof path);
    return true;
}

// ---- installation ----

void ZRFsod::PrepareThread() {
    stack_t current{};
    // An enabled alternate stack of at least ZRF_SOD_ALT_STACK is kept as it is.
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
        current.ss_size >= ZRF_SOD_ALT_STACK)
        return;
    // The SA_ONSTACK handler runs on this stack, so it can still run after the thread's own stack
    // has overflowed.
    void* mem = mmap(nullptr, ZRF_SOD_ALT_STACK, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) return;
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = ZRF_SOD_ALT_STACK;
    // If the stack cannot be installed, its memory is returned at once.
    if (sigaltstack(&ss, nullptr) != 0) munmap(mem, ZRF_SOD_ALT_STACK);
    // Otherwise kept for the life of the thread (the process's threads live as long as it).
}

ZRFsod::Filter ZRFsod::Install(bool enable, Callback callback) {
    // Returns ExceptionFilter if the handlers were installed before this call, otherwise null.
    const Filter previous = g_installed ? &ZRFsod::ExceptionFilter : nullptr;
    // The callback is replaced even when enable does not change the installed state.
    g_callback = callback;
    if (enable && !g_installed) {
        // Everything the handler needs later is prepared now: the report folder as an
        // absolute path, the unwinder loaded (its first use allocates), the alternate stack.
        const std::string logs = platform::native_path("Logs");
        char cwd[PATH_MAX];
        std::string folder = logs;
        // A relative folder is made absolute, so a later change of working folder does not move
        // the reports.
        if (!logs.empty() && logs[0] != '/' && getcwd(cwd, sizeof cwd))
            folder = std::string(cwd) + "/" + logs;
        // A folder too long for g_logFolder leaves the default "Logs" in place.
        if (folder.size() < sizeof g_logFolder) std::memcpy(g_logFolder, folder.c_str(), folder.size() + 1);
        void* warm[2];
        backtrace(warm, 2);
        PrepareThread();
        struct sigaction sa {};
        sa.sa_sigaction = SignalHandler;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        // The other fatal signals are blocked while the handler runs, so one does not interrupt
        // another.
        for (int s : kSignals) sigaddset(&sa.sa_mask, s);
        for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &sa, &g_previous[i]);
        g_previousTerminate = std::set_terminate(TerminateHandler);
        g_installed = true;
    } else if (!enable && g_installed) {
        for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
        std::set_terminate(g_previousTerminate);
        g_installed = false;
    }
    return previous;
}

long ZRFsod::ExceptionFilter(const ZRFfault* fault) {
    // One crash owns the screen. The same thread faulting again inside the handler ends the
    // process at once; other threads that crash meanwhile wait here.
    bool expected = false;
    if (!g_claimed.compare_exchange_strong(expected, true)) {
        // Returning 0 lets SignalHandler re-raise the signal with the default action.
        if (pthread_equal(g_crashThread.load(), pthread_self())) return 0;
        // Other crashing threads stop here for good.
        for (;;) pause();
    }
    g_crashThread = pthread_self();
    {
        CrashWalker walker;
        // The callback runs before any crash line is collected.
        if (g_callback) g_callback();
        char name[96];
        // A null fault is named with code 0 and no write flag.
        ZRFsodName(fault ? fault->code : 0, fault && fault->write, name, sizeof name);
        ClearLines();
        TakeLogLines();
        char line[ZRF_SOD_LINE_MAX];
        std::snprintf(line, sizeof line, "FATAL ERROR: %s", name);
        Emit(line);
        if (fault && fault->signal) {
            std::snprintf(line, sizeof line, "Signal %d (%s)", fault->signal, strsignal(fault->signal));
            Emit(line);
        }
        if (fault && fault->detail) Emit(fault->detail);
        walker.skipFrames = fault ? fault->skipFrames : 0;
        walker.ShowCallstack(fault ? fault->context : nullptr);
    }
    // The log lines copied earlier are appended after the stack.
    AddLogLines();
    WriteReport();
    if (ZRFlog* log = ZRFlog::Instance()) {
        char line[PATH_MAX + 32];
        std::snprintf(line, sizeof line, "Crash report %s", g_reportPath);
        log->TryPrint(0, line, kLogLockWaitMs);
        // Gives the log writer up to kLogFlushWaitMs to write the lines, including the report
        // path, into its file.
        log->FlushFor(kLogFlushWaitMs);
    }
    // With no GUI running or on the user-interface thread, the window is shown right here. The GUI
    // is started first if needed.
    if (!gui::System::running() || gui::System::is_ui_thread()) {
        if (!gui::System::running()) gui::System::init();
        ShowWindow();
        return 0;
    }
    // The window belongs to the user-interface thread; this thread stays stopped.
    gui::System::post_call(ShowWindowCall, nullptr);
    for (;;) pause();
}

// ---- window ----

ZRFsod::ZRFsod() : ZRFsod(false) {
    // The default constructor opens the window and runs it modally at once.
    if (exists()) run_modal();
}

ZRFsod::ZRFsod(bool run) {
    Open();
    if (run && exists()) run_modal();
}

ZRFsod::~ZRFsod() {
    destroy();
}

bool ZRFsod::Open() {
    if (exists()) return true;
    // Without a running GUI, no window can be made, and callers see exists() false.
    if (!gui::System::running()) return false;
    font_ = std::make_unique<platform::gfx::Font>(platform::gfx::FontDesc{"Arial", kLineHeight, 0, 700});
    const int w = ZRFpanel::GetScreenWidth(), h = ZRFpanel::GetScreenHeight();
    bool made = false;
    // Covers the panel as a child window when the panel exists, otherwise opens a top-most window
    // of screen size.
    if (thePanel && thePanel->exists()) {
        made = create(thePanel, {0, 0, w, h}, "", gui::style::kChild | gui::style::kDoubleClicks);
        if (made) raise();
    } else {
        made = create(nullptr, {0, 0, w, h}, "Crash", gui::style::kDoubleClicks | gui::style::kTopMost);
    }
    if (!made) return false;
    // Mouse capture sends every click to this window, so a double click anywhere restarts.
    set_capture();
    Paint();
    return true;
}

void ZRFsod::Paint() {
    auto canvas = window_canvas();
    const platform::gfx::Size size = client_size();
    canvas->fill({0, 0, size.w, size.h}, {160, 0, 0});
    canvas->set_font(font_.get());
    canvas->set_text_colour({255, 255, 255});
    canvas->set_text_background(false);
    namespace text = platform::gfx::text;
    const int n = LineCount();
    for (int k = 0; k < n; ++k) {
        platform::gfx::Rect r{0, kLineHeight * k, size.w, kLineHeight};
        canvas->draw_text(Line(k), r, text::kLeft | text::kSingleLine | text::kVCenter);
    }
    platform::gfx::Rect bottom{0, size.h - kLineHeight, size.w, kLineHeight};
    // The restart hint shares the bottom row with any line drawn there, right-aligned.
    canvas->draw_text("DOUBLE-CLICK TO RESTART! ", bottom, text::kRight | text::kSingleLine | text::kVCenter);
    flush({0, 0, size.w, size.h});
}

int64_t ZRFsod::handle_message(const gui::Message& m) {
    switch (m.id) {
        case gui::msg::kPaint:
            Paint();
            return 0;
        case gui::msg::kLButtonDblClk:
            // Exits at once with ZRF_SOD_EXIT_CODE, with no cleanup.
            std::_Exit(ZRF_SOD_EXIT_CODE);
        default:
            return 0;
    }
}
