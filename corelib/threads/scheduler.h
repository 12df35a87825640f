// A timed wait that other threads can end early; closed, it makes every wait return at once.
#pragma once

#include <cstdint>
#include <memory>

#include "corelib/object.h"

namespace zr::threads {

class Scheduler : public zr::Object {
  public:
    Scheduler();
    ~Scheduler() override;  // closes first
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    void open();
    bool isOpen();
    void close();   // wakes every waiter
    void notify();  // wakes every waiter, stays open; a wake-up before a wait is not remembered
    bool wait(uint32_t milliseconds);  // true when woken before the deadline
    bool wait();                       // true once woken; false at once when closed

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace zr::threads
