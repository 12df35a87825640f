/*
 * Reads the write filter's current and next state once, at construction. It opens a library
 * session of its own only when the state can't be read without one, and closes only that session
 * in the destructor. commit passes files to the filter only while current_ is set.
 */
#include "upgrade/write_filter_gate.h"

#include "upgrade/upgradelib.h"
#include "writefilter/zr_writefilterlib.h"

namespace zr::upgradelib {

WriteFilterGate::WriteFilterGate() {
    if (zr_writefilterlib_get_state(&current_, &next_) == 0) return;
    zr_writefilterlib_config_t config{};
    const int32_t init = zr_writefilterlib_init(&config);
    if (init == -2) {
        // The machine has no write filter: nothing to commit.
        current_ = next_ = false;
        return;
    }
    if (init == 0) {
        ownSession_ = true;
        if (zr_writefilterlib_get_state(&current_, &next_) == 0) return;
        zr_writefilterlib_cleanup();
        ownSession_ = false;
    }
    throw UpgradeLibException("Write filter state cannot be read; upgrade refused", -1);
}

WriteFilterGate::~WriteFilterGate() {
    if (ownSession_) zr_writefilterlib_cleanup();
}

bool WriteFilterGate::commit(const std::string& path) {
    // Without an active filter, including a machine that has none, every file counts as committed.
    if (!current_) return true;
    return zr_writefilterlib_commit_file(path.c_str()) == 0;
}

}  // namespace zr::upgradelib
