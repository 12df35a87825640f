/*
 * Implements the library instance: init creates the UWF filter on Windows 10 and the FBWF filter
 * otherwise, reports the choice through the optional callback and initialises the filter. The
 * other operations go through impl(), which throws kError while no implementation exists. cleanup
 * deletes the implementation even when its own cleanup throws.
 */
#include "writefilter/write_filter_app.h"

#include "corelib/scope_guard.h"
#include "corelib/system/iplatform.h"
#include "writefilter/fbwf/fbwf_filter.h"
#include "writefilter/uwf/uwf_filter.h"

namespace zr::writefilter {
namespace {

// A null config or null callback silently drops the message.
void send(const zr_writefilterlib_config_t* config, const char* text, int32_t level) {
    if (config && config->callback) config->callback(text, level);
}

}  // namespace

void WriteFilterApp::init(const zr_writefilterlib_config_t* config) {
    if (system::is_windows_10()) {
        send(config, "Windows 10 version detected", 0);
        impl_ = new uwf::UWFFilter();
    } else {
        send(config, "Windows 7 version detected", 0);
        impl_ = new fbwf::FBWFFilter();
    }
    try {
        impl_->init(config);
    } catch (...) {
        try {
            // Deletes and nulls impl_; the rethrow then passes on the original init exception.
            cleanup();
        } catch (...) {
            // The implementation is gone either way; the init failure is what the caller hears.
        }
        throw;
    }
}

void WriteFilterApp::cleanup() {
    if (!impl_)
        throw WriteFilterException("bad api call (no implementation instance)", WriteFilterException::kError);
    // Runs whether impl_->cleanup returns or throws, so impl_ ends up null.
    ScopeGuard guard([this] {
        delete impl_;
        impl_ = nullptr;
    });
    impl_->cleanup();
}

IWriteFilter& WriteFilterApp::impl() {
    if (!impl_)
        throw WriteFilterException("bad api call (no implementation instance)", WriteFilterException::kError);
    return *impl_;
}

FilterState WriteFilterApp::getState() {
    return impl().getState();
}
void WriteFilterApp::enable() {
    impl().enable();
}
void WriteFilterApp::disable() {
    impl().disable();
}
void WriteFilterApp::commitFile(const char* utf8Path) {
    impl().commitFile(utf8Path);
}

}  // namespace zr::writefilter
