/*
 * Queues log messages from any thread and hands them to signal subscribers from a steady executor
 * built with a 100 ms interval and priority 0. log() filters by the enabled switch and the minimum
 * level under the state lock, then appends a timestamped message. step() pops and emits one
 * message at a time under the emission lock, so the worker and flush() deliver in queue order.
 * Both locks are recursive, so a subscriber may log, connect or flush from inside its own
 * emission. The destructor stops the worker and then runs one last step, so nothing already queued
 * is dropped.
 */
#include "corelib/log/log_manager.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/lock_guard.hpp>
#include <list>

#include "corelib/exception.h"
#include "corelib/memory/allocator.h"
#include "corelib/threads/steady_executor.h"

namespace zr {

template <>
class pimpl<log::LogManager> : public threads::ISteadyExecutor {
  public:
    static constexpr int32_t kIntervalMs = 100;
    static constexpr int32_t kIdlePriority = 0;

    pimpl() : ISteadyExecutor(kIntervalMs) { setPriority(kIdlePriority); }

    // Empties the queue, including what is logged while it runs.
    bool step() override {
        bool emitted = false;
        while (true) {
            // The emission lock is taken before a message leaves the queue: a message popped
            // by one thread and delivered after another thread's later one would reach the
            // subscribers out of order, and a flush could miss a message another thread held.
            boost::lock_guard<boost::recursive_mutex> emitting(emissionLock);
            log::MessagePtr message;
            {
                boost::lock_guard<boost::recursive_mutex> lock(stateLock);
                if (queue.empty()) break;
                message = queue.front();
                queue.pop_front();
            }
            signal(message);
            emitted = true;
        }
        return emitted;
    }

    boost::recursive_mutex stateLock;
    bool enabled = true;
    // log() drops any message whose level is below this; with the default of 2, levels 0 and 1
    // never reach the queue.
    uint32_t minimumLevel = 2;
    std::list<log::MessagePtr, memory::StdAllocator<log::MessagePtr>> queue;
    boost::recursive_mutex emissionLock;
    boost::signals2::signal<void(log::MessagePtr)> signal;
};

namespace log {

Message::Message(const std::string& source_, const std::string& text_, uint32_t level_,
                 const boost::posix_time::ptime& time_, const std::string& file_, int32_t line_,
                 const std::string& function_)
    : source(source_),
      text(text_),
      level(level_),
      time(time_),
      function(function_),
      file(file_),
      line(line_) {}

LogManager::LogManager() : impl_(new pimpl<LogManager>()) {
    // The name and line readers of this exception know.
    if (!impl_->start())
        throw Exception("failed to start LogManager", "corelib/log/log_manager", 186, __PRETTY_FUNCTION__);
}

LogManager::~LogManager() {
    // Stopping first keeps the worker from stepping while the last step runs on this thread. Any
    // exception here ends the process, because a destructor must not throw.
    try {
        impl_->stop();
        impl_->step();
    } catch (...) {
        std::terminate();
    }
}

void LogManager::log(const std::string& source, const std::string& text, uint32_t level,
                     const std::string& file, int32_t line, const std::string& function) {
    boost::lock_guard<boost::recursive_mutex> lock(impl_->stateLock);
    if (!impl_->enabled || level < impl_->minimumLevel) return;
    // The timestamp is taken when the message is queued, not when it is emitted, so it stays
    // accurate however late the worker runs.
    impl_->queue.push_back(boost::allocate_shared<Message>(
        memory::StdAllocator<Message>(), source, text, level, boost::posix_time::microsec_clock::local_time(),
        file, line, function));
}

boost::signals2::connection LogManager::connect(const Slot& slot) {
    // Taking the emission lock makes a connect from another thread wait until the emission in
    // progress ends.
    boost::lock_guard<boost::recursive_mutex> lock(impl_->emissionLock);
    return impl_->signal.connect(slot);
}

bool LogManager::flush() {
    return impl_->step();
}

bool LogManager::isEnabled() {
    boost::lock_guard<boost::recursive_mutex> lock(impl_->stateLock);
    return impl_->enabled;
}

void LogManager::setEnabled(bool enabled) {
    boost::lock_guard<boost::recursive_mutex> lock(impl_->stateLock);
    impl_->enabled = enabled;
}

uint32_t LogManager::minimumLevel() {
    boost::lock_guard<boost::recursive_mutex> lock(impl_->stateLock);
    return impl_->minimumLevel;
}

void LogManager::setMinimumLevel(uint32_t level) {
    boost::lock_guard<boost::recursive_mutex> lock(impl_->stateLock);
    impl_->minimumLevel = level;
}

boost::recursive_mutex& LogManager::mutex() {
    // Holding this from outside pauses every delivery and connect until it is released.
    return impl_->emissionLock;
}

}  // namespace log
}  // namespace zr
