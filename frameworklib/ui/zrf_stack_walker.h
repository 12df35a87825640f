// StackWalker: walks the call stack of the calling thread and names every frame from the
// program's symbols and line tables (libdw over the modules the process has loaded). The
// crash screen uses it from its signal handler, so a walk allocates only inside libdw and
// the demangler and reports every frame through OnStackEntry as it goes.
#pragma once

#include <cstdint>

struct StackWalkerEntry {
    uint64_t address = 0;
    char name[1024] = {};          // symbol name as stored (mangled)
    char undName[1024] = {};       // demangled name without the parameter list
    char undFullName[1024] = {};   // demangled name with its parameters
    int lineNumber = 0;            // 0 = no line information
    char lineFileName[1024] = {};  // source file of the line
};

// Entry types of OnStackEntry: the first frame, a following one, the end of the walk.
inline constexpr int STACK_ENTRY_FIRST = 0;
inline constexpr int STACK_ENTRY_NEXT = 1;
inline constexpr int STACK_ENTRY_LAST = 2;
// Most frames one walk reports.
inline constexpr int STACK_WALK_MAX_FRAMES = 128;

class StackWalker {
  public:
    // Options: 63 for everything; a symbol path (extra debug-file folders, ':'-separated)
    // is copied and adds 0x10.
    explicit StackWalker(int processId = 0);
    StackWalker(int options, const char* symbolPath, int processId);
    virtual ~StackWalker();
    StackWalker(const StackWalker&) = delete;
    StackWalker& operator=(const StackWalker&) = delete;

    virtual void OnStackEntry(int type, const StackWalkerEntry& entry);
    virtual void OnSymbolError(const char* function, int errorCode, uint64_t address);

    // Reports the modules of the process to the symbol reader; true once at least one was seen.
    bool LoadModules();
    // Walks the calling thread's stack. context: the ucontext_t of a signal (the walk then
    // starts at the faulting instruction), or null to start at the caller of ShowCallstack.
    bool ShowCallstack(const void* context);

    // Fills entry from the address (symbol, demangled names, line); false without a symbol.
    bool Describe(uint64_t address, bool returnAddress, StackWalkerEntry* entry);

    // The line OnStackEntry logs for an entry ("    name:line (file)", "    name" or the
    // unknown-function form), written into out (size bytes); false for entries it skips.
    static bool FormatEntry(int type, const StackWalkerEntry& entry, char* out, int size);

    int options = 63;
    int skipFrames = 0;  // frames left out after the start of a walk without context
    int processId = 0;
    bool modulesLoaded = false;
    char* symbolPath = nullptr;  // owned (malloc)

  private:
    struct Support;
    Support* support_ = nullptr;  // owned
};
