// A worker thread that calls step over and over: at once while step reports more work, else
// after waiting one interval on its scheduler (or until woken, closed or stopped).
#pragma once

#include <atomic>
#include <cstdint>

#include "corelib/object.h"
#include "corelib/threads/ithread.h"
#include "corelib/threads/scheduler.h"

namespace zr::threads {

class ISteadyExecutor : public IThread, public zr::Object {
  public:
    explicit ISteadyExecutor(int32_t intervalMs);
    ~ISteadyExecutor() override;  // does not stop the thread: call stop first

    void run() override;
    virtual bool step() = 0;  // true: more to do now; false: idle
    void stop() override;     // closes the scheduler, then waits for the thread

    int32_t interval() const;
    void setInterval(int32_t ms);
    void cancel();  // ends the loop without waiting for it

  private:
    std::atomic<int32_t> interval_;
    Scheduler scheduler_;
};

}  // namespace zr::threads
