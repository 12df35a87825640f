// Types every upgrader shares: the component kinds, the upgrader interface and the library's
// exception.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "upgrade/capi/zr_upgradelib.h"

namespace zr::upgradelib {

enum Component : int32_t {
    PLC = 0,
    METEOR = 1,
    SHELL = 2,
    RTE = 3,
    AUTOMATIC = 4,
};

// Thrown by every failing place of the library; the C entry turns it into its code.
class UpgradeLibException : public std::exception {
  public:
    UpgradeLibException(const std::string& text, int32_t code) : message("upgradelib: " + text), code(code) {}
    const char* what() const noexcept override { return message.c_str(); }

    std::string message;
    int32_t code;
};

// Throws with the system's text for an error number ("system error 0x0005" when it has none).
[[noreturn]] void throwSystemError(uint32_t error, int32_t code);
// The same for the calling thread's last error (errno).
[[noreturn]] void throwLastError(int32_t code);

// One upgrader. init reads the component's configuration (and clears what it read when it
// fails); check returns when an upgrade is due and throws the reason otherwise; upgrade installs
// after a successful check.
class IUpgradelib {
  public:
    virtual ~IUpgradelib() = default;
    virtual void init(const zr_upgradelib_config_t& config) = 0;
    virtual void reset() = 0;
    virtual void upgrade() = 0;
    virtual void check() = 0;
};

// Sends a text to the callback when one is set.
inline void report(zr_upgradelib_log_callback_t log, const std::string& text, int32_t level) {
    if (log) log(text.c_str(), level);
}

}  // namespace zr::upgradelib
