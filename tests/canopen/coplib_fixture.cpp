/*
 * Gathers the messages of the configuration's log callback in a mutex-guarded list, builds board
 * records and maps each generation to its vendor file name, whose simulated counterpart is the
 * same name with its four-character suffix replaced by ".so". SimControl attaches only to a
 * simulated library that is already loaded, resolves its control entry points and resets the
 * simulation. The Coplib fixture cleans up before and after each test and points the vendor-folder
 * environment variable at the complete folder.
 */
#include "coplib_fixture.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <mutex>

#include "canopen/vendor_library.h"

namespace coptest {
namespace {

// Guards g_messages: log_callback may run on the vendor library's own thread while the test reads.
std::mutex g_mutex;
std::vector<Message> g_messages;

// A missing symbol records a non-fatal failure and still returns the null pointer cast to Fn, so
// the test goes on.
template <class Fn>
Fn lookup(void* module, const char* name) {
    void* p = ::dlsym(module, name);
    if (!p) ADD_FAILURE() << "simulated library lacks " << name;
    return reinterpret_cast<Fn>(p);
}

// Generation 5: "XatCOP50-64.dll" loses its last four characters, giving folder +
// "/XatCOP50-64.so".
std::string library_path(const std::string& folder, int generation) {
    std::string name = dll_name(generation);
    return folder + "/" + name.substr(0, name.size() - 4) + ".so";
}

}  // namespace

std::string vendor_folder() {
    return std::string(VARNOLT_BINARY_DIR) + "/tools/sim-cop/vendor";
}

std::string noproc_folder() {
    return std::string(VARNOLT_BINARY_DIR) + "/tools/sim-cop/noproc";
}

// An empty folder unsets the variable so the library sees none configured; otherwise setenv
// overwrites any earlier value.
void use_vendor_folder(const std::string& folder) {
    if (folder.empty())
        ::unsetenv(kCopVendorDirEnv);
    else
        ::setenv(kCopVendorDirEnv, folder.c_str(), 1);
}

void log_callback(const char* text, int32_t level) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_messages.emplace_back(text, level);
}

std::vector<Message> messages() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Returns a copy, so the caller inspects it without holding the lock.
    return g_messages;
}

void clear_messages() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_messages.clear();
}

std::string last_text() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // An empty string stands for "no message yet", which tests compare against.
    return g_messages.empty() ? std::string() : g_messages.back().first;
}

// The words point at function-static arrays, so they outlive the returned record; every record
// shares the same storage. initWord2 and initWord3 both point at it, so generation 4 and
// generations 5 and 6 each find it in their own word.
CopBoard board_record(uint16_t* handle) {
    static uint64_t storage[8] = {};
    static uint8_t boardId[16] = {};
    CopBoard b{handle, 0, 0, 0, 0, nullptr};
    b.initWord1 = reinterpret_cast<uintptr_t>(boardId);
    b.initWord2 = reinterpret_cast<uintptr_t>(storage);
    b.initWord3 = reinterpret_cast<uintptr_t>(storage);
    return b;
}

// Every generation other than 4 and 5, unknown ones included, gets the generation 6 name.
const char* dll_name(int generation) {
    switch (generation) {
        case 4:
            return "cop40un6.dll";
        case 5:
            return "XatCOP50-64.dll";
        default:
            return "XatCOP60-64.dll";
    }
}

bool vendor_loaded(const std::string& folder, int generation) {
    // RTLD_NOLOAD only asks whether the file is mapped and never loads it; a success adds a
    // reference, which dlclose gives back.
    void* m = ::dlopen(library_path(folder, generation).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (m) ::dlclose(m);
    return m != nullptr;
}

SimControl::SimControl(int gen, const std::string& folder) {
    // NOLOAD: SimControl never loads the library itself, so init must come first. The handle it
    // keeps holds the library mapped until the destructor, which is why tests scope SimControl
    // before checking that cleanup unloaded it.
    module_ = ::dlopen(library_path(folder, gen).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!module_) {
        ADD_FAILURE() << "generation " << gen << " is not loaded";
        return;
    }
    generation = lookup<SimCopGenerationFn>(module_, "SimCop_Generation");
    reset = lookup<SimCopResetFn>(module_, "SimCop_Reset");
    lastCall = lookup<SimCopLastCallFn>(module_, "SimCop_LastCall");
    scriptResult = lookup<SimCopScriptResultFn>(module_, "SimCop_ScriptResult");
    scriptReportedLength = lookup<SimCopScriptReportedLengthFn>(module_, "SimCop_ScriptReportedLength");
    nodeState = lookup<SimCopNodeStateFn>(module_, "SimCop_NodeState");
    getObject = lookup<SimCopGetObjectFn>(module_, "SimCop_GetObject");
    pdoValue = lookup<SimCopPdoValueFn>(module_, "SimCop_PdoValue");
    sendPdo = lookup<SimCopSendPdoFn>(module_, "SimCop_SendPdo");
    sendEmergency = lookup<SimCopSendEmergencyFn>(module_, "SimCop_SendEmergency");
    sendEvent = lookup<SimCopSendEventFn>(module_, "SimCop_SendEvent");
    sendSync = lookup<SimCopSendSyncFn>(module_, "SimCop_SendSync");
    // Resets the simulation as soon as the entry points are resolved, so each SimControl starts
    // from its reset state.
    reset();
}

SimControl::~SimControl() {
    if (module_) ::dlclose(module_);
}

std::vector<uint64_t> SimControl::args(const char* procedure) const {
    SimCopCall call{};
    // A non-zero result means the procedure was never called, giving an empty vector.
    if (lastCall(procedure, &call) != 0) return {};
    return std::vector<uint64_t>(call.args, call.args + call.argc);
}

void Coplib::SetUp() {
    // Cleans up first, in case an earlier test left an instance in the slot.
    zrCoplibCleanup();
    use_vendor_folder(vendor_folder());
    clear_messages();
}

void Coplib::TearDown() {
    zrCoplibCleanup();
}

int32_t Coplib::init(int32_t generation, const char** libraryName) {
    // Pairs the generation with log_callback, so every message the library reports lands in
    // g_messages.
    const zrCoplibConfig config{generation, &log_callback};
    return zrCoplibInit(&config, libraryName);
}

}  // namespace coptest
