// One system service, and optionally the process that does its work: status, start and stop,
// each waiting a bounded time for the change.
//
// States: 1 stopped, 2 start pending, 3 stop pending, 4 running, 5 continue pending, 6 pause
// pending, 7 paused; with a watched process 8 (not running) or 9 (running). Only status updates
// the stored state. Start and stop pause 2 s before the request, then poll every 100 ms for at
// most 20 s; they succeed only when the wanted state was reached. No handle is kept between
// operations; one object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "corelib/result.h"

namespace zr::system {

template <typename T>
class ServiceManager {
  public:
    ServiceManager(const std::string& serviceName, const std::string& processName);
    virtual ~ServiceManager();

    Result<T> status();
    Result<T> start();
    Result<T> stop();
    std::string name() const { return serviceName_; }

    static constexpr uint32_t kPauseMs = 2000;       // before a start or stop request
    static constexpr uint64_t kTimeoutMs = 20000;    // for the pending state and the process
    static constexpr uint32_t kPendingPollMs = 100;  // between status queries while pending
    static constexpr uint32_t kProcessPollMs = 500;  // between looks for the watched process

  private:
    std::string serviceName_;
    std::string processName_;
    int32_t state_;
};

extern template class ServiceManager<DWORD>;
extern template class ServiceManager<bool>;

}  // namespace zr::system
