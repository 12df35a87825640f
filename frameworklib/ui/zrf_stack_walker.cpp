/*
 * Walks the calling thread's stack with backtrace and names each address through one libdwfl
 * session kept in Support. LoadModules creates the session on first use and reports the process's
 * modules into it; Describe maps one address to its module, symbol, demangled names and source
 * line; ShowCallstack describes each frame in turn and hands it to OnStackEntry, then sends a
 * closing STACK_ENTRY_LAST entry. The destructor ends the session and frees the copied symbol
 * path. The symbol path reaches libdwfl through a file-level pointer, so LoadModules stores it
 * there just before the session is created.
 */
#include "frameworklib/ui/zrf_stack_walker.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frameworklib/log/zrf_log.h"

namespace {

// The callbacks table holds this variable's address, so libdwfl reads whatever path LoadModules
// stored here last.
char* g_debuginfoPath = nullptr;

// Fields follow Dwfl_Callbacks in order: ELF lookup for a live process, the standard
// separate-debug-file search, section addresses, and the extra search path.
const Dwfl_Callbacks kCallbacks = {
    dwfl_linux_proc_find_elf,
    dwfl_standard_find_debuginfo,
    dwfl_offline_section_address,
    &g_debuginfoPath,
};

// Copies at most size - 1 characters and always terminates, so size must be at least 1; a null src
// gives "". Example: size 4 and "abcdef" give "abc".
void Copy(char* dst, size_t size, const char* src) {
    if (!src) src = "";
    const size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Instruction pointer of a signal context.
uint64_t ContextPc(const void* context) {
    // 0 means "no faulting instruction" to ShowCallstack; architectures other than x86-64 and
    // AArch64 also give 0.
    if (!context) return 0;
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<uint64_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

}  // namespace

struct StackWalker::Support {
    Dwfl* dwfl = nullptr;
};

// A pid of 0 means the calling process.
StackWalker::StackWalker(int pid) : processId(pid ? pid : static_cast<int>(getpid())) {
    support_ = new Support;
}

StackWalker::StackWalker(int opts, const char* path, int pid)
    : options(opts), processId(pid ? pid : static_cast<int>(getpid())) {
    if (path) {
        symbolPath = strdup(path);
        // Bit 0x10 records that a symbol path was given; the strdup copy is freed in the
        // destructor.
        options |= 0x10;
    }
    support_ = new Support;
}

StackWalker::~StackWalker() {
    std::free(symbolPath);
    if (support_ && support_->dwfl) dwfl_end(support_->dwfl);
    delete support_;
}

// The default ignores every symbol error; subclasses override it to see them.
void StackWalker::OnSymbolError(const char*, int, uint64_t) {}

bool StackWalker::FormatEntry(int type, const StackWalkerEntry& e, char* out, int size) {
    if (type == STACK_ENTRY_LAST || e.address == 0 || size <= 0) return false;
    const char* name = e.undFullName[0] ? e.undFullName : e.undName[0] ? e.undName : e.name;
    if (name[0] && e.lineNumber != 0) {
        const char* file = std::strrchr(e.lineFileName, '/');
        file = file ? file + 1 : e.lineFileName;
        if (file[0])
            std::snprintf(out, static_cast<size_t>(size), "    %s:%d (%s)", name, e.lineNumber, file);
        else
            std::snprintf(out, static_cast<size_t>(size), "    %s:%d", name, e.lineNumber);
    } else if (name[0]) {
        std::snprintf(out, static_cast<size_t>(size), "    %s", name);
    } else {
        std::snprintf(out, static_cast<size_t>(size), "    <Unknown function at offset #0x%llX>",
                      static_cast<unsigned long long>(e.address));
    }
    return true;
}

void StackWalker::OnStackEntry(int type, const StackWalkerEntry& entry) {
    // Room for the longest stored name (1023 characters) plus the file and number; snprintf
    // truncates anything longer.
    char line[1200];
    if (!FormatEntry(type, entry, line, sizeof line)) return;
    if (ZRFlog* log = ZRFlog::Instance()) log->Print(0, "%s", line);
}

bool StackWalker::LoadModules() {
    if (!support_) return false;
    if (modulesLoaded) return true;
    // The session is made once and reused; each later call only re-reports the module list into
    // it.
    if (!support_->dwfl) {
        g_debuginfoPath = symbolPath;
        support_->dwfl = dwfl_begin(&kCallbacks);
        if (!support_->dwfl) {
            OnSymbolError("dwfl_begin", dwfl_errno(), 0);
            return false;
        }
    }
    dwfl_report_begin(support_->dwfl);
    const int rc = dwfl_linux_proc_report(support_->dwfl, processId);
    // An error here is reported but the report is still closed, so modules found before the error
    // stay usable.
    if (rc != 0) OnSymbolError("dwfl_linux_proc_report", rc, 0);
    dwfl_report_end(support_->dwfl, nullptr, nullptr);
    // Counts the reported modules; the walker counts as loaded only when at least one was seen.
    int seen = 0;
    dwfl_getmodules(
        support_->dwfl,
        [](Dwfl_Module*, void**, const char*, Dwarf_Addr, void* arg) -> int {
            ++*static_cast<int*>(arg);
            return DWARF_CB_OK;
        },
        &seen, 0);
    modulesLoaded = seen > 0;
    return modulesLoaded;
}

bool StackWalker::Describe(uint64_t address, bool returnAddress, StackWalkerEntry* e) {
    *e = StackWalkerEntry{};
    e->address = address;
    if (!modulesLoaded && !LoadModules()) return false;
    // A return address points after the call; the call itself names the line.
    const Dwarf_Addr pc = returnAddress && address > 0 ? address - 1 : address;
    Dwfl_Module* module = dwfl_addrmodule(support_->dwfl, pc);
    if (!module) {
        OnSymbolError("dwfl_addrmodule", dwfl_errno(), address);
        return false;
    }
    const char* symbol = dwfl_module_addrname(module, pc);
    if (!symbol) {
        OnSymbolError("dwfl_module_addrname", dwfl_errno(), address);
        return false;
    }
    Copy(e->name, sizeof e->name, symbol);
    int status = -1;
    // The demangler returns a malloc'd buffer and status 0 on success; a plain C symbol fails, the
    // demangled names stay empty, and FormatEntry falls back to the mangled name.
    char* full = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
    if (status == 0 && full) {
        Copy(e->undFullName, sizeof e->undFullName, full);
        Copy(e->undName, sizeof e->undName, full);
        // The name alone ends before the parameter list (templates and operators keep theirs).
        int depth = 0;
        for (char* c = e->undName; *c; ++c) {
            if (*c == '<') ++depth;
            if (*c == '>') --depth;
            if (*c == '(' && depth == 0 && c != e->undName) {
                *c = '\0';
                break;
            }
        }
    }
    std::free(full);
    // A symbol without line data still counts as found: lineNumber stays 0 and the result is true.
    if (Dwfl_Line* line = dwfl_module_getsrc(module, pc)) {
        int lineNo = 0;
        Dwarf_Addr lineAddr = 0;
        if (const char* file = dwfl_lineinfo(line, &lineAddr, &lineNo, nullptr, nullptr, nullptr)) {
            e->lineNumber = lineNo;
            Copy(e->lineFileName, sizeof e->lineFileName, file);
        }
    } else {
        OnSymbolError("dwfl_module_getsrc", dwfl_errno(), address);
    }
    return true;
}

bool StackWalker::ShowCallstack(const void* context) {
    if (!modulesLoaded) LoadModules();
    // Eight extra slots allow for frames skipped before the first reported one, so up to
    // STACK_WALK_MAX_FRAMES can still be reported.
    void* frames[STACK_WALK_MAX_FRAMES + 8];
    const int n = backtrace(frames, STACK_WALK_MAX_FRAMES + 8);
    if (n <= 0) {
        OnSymbolError("backtrace", 0, 0);
        return false;
    }
    // Without a context the walk starts at our caller; with one, at the faulting
    // instruction, which the unwinder reports exactly after the signal frame.
    int first = 1 + skipFrames;
    bool exactFirst = false;
    // When the faulting pc appears among the frames, that frame is the faulting instruction itself
    // and is described without the minus-one step; if it is not found, the context-free start is
    // used.
    if (const uint64_t pc = ContextPc(context)) {
        for (int i = 0; i < n; ++i)
            if (reinterpret_cast<uint64_t>(frames[i]) == pc) {
                first = i;
                exactFirst = true;
                break;
            }
    }
    int reported = 0;
    for (int i = first; i < n && reported < STACK_WALK_MAX_FRAMES; ++i) {
        const auto address = reinterpret_cast<uint64_t>(frames[i]);
        if (address == 0) break;
        StackWalkerEntry entry;
        // The result is ignored on purpose: a frame without a symbol is still reported and
        // FormatEntry prints its unknown-function form.
        Describe(address, !(exactFirst && i == first), &entry);
        entry.address = address;
        OnStackEntry(reported == 0 ? STACK_ENTRY_FIRST : STACK_ENTRY_NEXT, entry);
        ++reported;
    }
    // The end entry has address 0, so FormatEntry rejects it and the default OnStackEntry logs
    // nothing for it.
    StackWalkerEntry last;
    OnStackEntry(STACK_ENTRY_LAST, last);
    return true;
}
