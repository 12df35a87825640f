// A task bound to one operating-system thread.
//
// States: 0 stopped -> start -> 1 running -> stop -> 2 stopping -> (the thread's leave) -> 0.
// A run that returns by itself also ends in 0 through leave. One private mutex guards the id,
// priority, state and thread object; it is never held while run executes or while joining.
// The thread runs threadStarted, enter, run, leave, threadEnded on the platform.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "corelib/pimpl.h"
#include "corelib/threads/runnable.h"

namespace zr::threads {
class IThread;
}

namespace zr {
template <>
class pimpl<threads::IThread>;
}

namespace zr::threads {

class IThread : public IRunnable, public ITask {
  public:
    IThread();
    ~IThread() override;  // a thread still running is detached, not stopped
    IThread(const IThread&) = delete;
    IThread& operator=(const IThread&) = delete;

    bool isStopping() override;
    bool start() override;  // false unless stopped
    void stop() override;   // waits for the thread; throws boost::thread_resource_error on itself

    virtual bool enter();  // on the new thread before run; false skips run
    virtual void leave();  // on the thread after run

    std::optional<uint32_t> threadId();
    int32_t priority();
    void setPriority(int32_t level);  // applied at the next enter
    bool isStopped();
    bool isRunning();
    bool isCurrentThread();
    void join();
    void sleep(uint32_t milliseconds);
    void yield();

  private:
    void threadMain();

    std::unique_ptr<pimpl<IThread>> impl_;
};

}  // namespace zr::threads
