// C entry of the write-filter library.
//
// State: the configuration copy of the last init and the one library instance, guarded by one
// mutex that every entry point holds for its whole body. So commits from several threads reach
// the filter one at a time, and cleanup cannot delete the instance under a running call. The
// state is never destroyed: threads that are still running when the process exits may call in.
//
// Messages are collected while the lock is held and handed to the callback after it is
// released, still inside the call and on the calling thread: a callback that takes a lock of
// its own (a log) or calls back into the library then cannot deadlock against another caller.
// Exceptions end here and become results (the catch rule below).
#include "writefilter/capi/zr_writefilterlib.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "writefilter/write_filter_app.h"

using zr::writefilter::FilterState;
using zr::writefilter::WriteFilterApp;
using zr::writefilter::WriteFilterException;

namespace {

constexpr const char* kVersion = "1.8.5";

struct LibraryState {
    std::mutex lock;
    zr_writefilterlib_config_t config{};
    WriteFilterApp* instance = nullptr;  // owned; see the note above
};

LibraryState& lib() {
    static LibraryState* state = new LibraryState();
    return *state;
}

struct Message {
    std::string text;
    int32_t level;
};

// The messages of the call running on this thread, while it holds the lock.
thread_local std::vector<Message>* t_pending = nullptr;

void send(const char* text, int32_t level) {
    if (t_pending) t_pending->push_back({text ? text : "", level});
}

// The callback the implementations see: it only queues.
void queue_message(const char* text, int32_t level) {
    send(text, level);
}

template <typename Body>
int32_t guarded(Body&& body) {
    std::vector<Message> pending;
    zr_writefilterlib_log_callback_t callback = nullptr;
    int32_t result = -1;
    {
        std::lock_guard<std::mutex> hold(lib().lock);
        t_pending = &pending;
        try {
            result = body();
        } catch (const WriteFilterException& e) {
            send(e.what(), 1);
            result = e.code();
        } catch (const std::exception& e) {
            send(e.what(), 1);
            result = -1;
        } catch (...) {
            result = -1;
        }
        t_pending = nullptr;
        // Read after the body: an init that got this far has installed its own callback.
        callback = lib().config.callback;
    }
    if (callback) {
        for (const Message& m : pending) {
            try {
                callback(m.text.c_str(), m.level);
            } catch (...) {
                // A callback that throws must not take the library's caller with it.
            }
        }
    }
    return result;
}

WriteFilterApp& instance() {
    if (!lib().instance)
        throw WriteFilterException("bad api call (library not initialized)", WriteFilterException::kError);
    return *lib().instance;
}

}  // namespace

extern "C" {

int32_t zr_writefilterlib_init(const zr_writefilterlib_config_t* config) {
    return guarded([config]() -> int32_t {
        if (lib().instance)
            throw WriteFilterException("bad api call (called init function more than once)",
                                       WriteFilterException::kError);
        lib().config = config ? *config : zr_writefilterlib_config_t{};
        zr_writefilterlib_config_t forApp = lib().config;
        if (forApp.callback) forApp.callback = &queue_message;
        auto app = std::make_unique<WriteFilterApp>();
        app->init(&forApp);
        lib().instance = app.release();
        return 0;
    });
}

int32_t zr_writefilterlib_cleanup(void) {
    return guarded([]() -> int32_t {
        if (!lib().instance) return 0;
        std::unique_ptr<WriteFilterApp> app(lib().instance);
        lib().instance = nullptr;
        app->cleanup();
        return 0;
    });
}

int32_t zr_writefilterlib_enable(void) {
    return guarded([]() -> int32_t {
        instance().enable();
        return 0;
    });
}

int32_t zr_writefilterlib_disable(void) {
    return guarded([]() -> int32_t {
        instance().disable();
        return 0;
    });
}

int32_t zr_writefilterlib_get_state(bool* current, bool* next) {
    return guarded([current, next]() -> int32_t {
        WriteFilterApp& app = instance();
        if (!current || !next)
            throw WriteFilterException("bad api call (null state pointer)", WriteFilterException::kError);
        const FilterState state = app.getState();
        *current = state.current;
        *next = state.next;
        return 0;
    });
}

int32_t zr_writefilterlib_commit_file(const char* utf8Path) {
    return guarded([utf8Path]() -> int32_t {
        WriteFilterApp& app = instance();
        if (!utf8Path) throw WriteFilterException("invalid filename", WriteFilterException::kError);
        app.commitFile(utf8Path);
        return 0;
    });
}

const char* zr_writefilterlib_version(void) {
    return kVersion;
}

}  // extern "C"

static_assert(sizeof(zr_writefilterlib_config_t) == 12, "the configuration record is 12 bytes");
static_assert(offsetof(zr_writefilterlib_config_t, callback) == 4, "the callback sits at offset 4");
