// A body to run and something that can be started and stopped.
#pragma once

namespace zr::threads {

class IRunnable {
  public:
    virtual ~IRunnable() = default;
    virtual void run() = 0;
};

class ITask {
  public:
    virtual ~ITask() = default;
    virtual bool isStopping() = 0;
    virtual bool start() = 0;
    virtual void stop() = 0;
};

}  // namespace zr::threads
