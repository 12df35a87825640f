/*
 * Runs a task on its own boost thread and tracks its life in a small state machine that one mutex
 * in the pimpl guards. start leaves the stopped state and creates the thread, which runs
 * threadMain: platform threadStarted, then enter, run and leave, then threadEnded. leave puts the
 * state back to stopped. stop marks the task stopping and joins outside the lock, so a run that
 * polls isStopping, and the final leave, can still take the mutex. The thread object sits in a
 * shared_ptr whose deleter detaches a thread that is still joinable. Every platform call is
 * skipped when no platform instance exists.
 */
#include "corelib/threads/ithread.h"

#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "corelib/memory/allocator.h"
#include "corelib/object.h"
#include "corelib/system/iplatform.h"
#include "corelib/system/platform_manager.h"

namespace zr {

template <>
class pimpl<threads::IThread> : public Object {
  public:
    boost::mutex mutex;
    std::optional<uint32_t> threadId;
    // Starts equal to kNormalPriority, so enter leaves the thread's priority alone unless
    // setPriority changed it.
    int32_t priority = 2;
    int32_t state = 0;  // 0 stopped, 1 running, 2 stopping
    std::shared_ptr<boost::thread> thread;
};

namespace threads {
namespace {

constexpr int32_t kStopped = 0;
constexpr int32_t kRunning = 1;
constexpr int32_t kStopping = 2;
constexpr int32_t kNormalPriority = 2;

system::IPlatform* platform() {
    return system::PlatformManager::instance();
}

// Releasing a thread object detaches the thread rather than ending the process.
void release_thread(boost::thread* t) {
    if (t && t->joinable()) t->detach();
    memory::deleter_t()(t);
}

}  // namespace

IThread::IThread() : impl_(new pimpl<IThread>()) {}

IThread::~IThread() = default;

bool IThread::isStopping() {
    boost::lock_guard<boost::mutex> lock(impl_->mutex);
    return impl_->state == kStopping;
}

bool IThread::start() {
    boost::lock_guard<boost::mutex> lock(impl_->mutex);
    // Running or stopping both refuse, so a second start while stop is still waiting returns
    // false.
    if (impl_->state != kStopped) return false;
    impl_->state = kRunning;
    try {
        // start still holds the mutex here, so the new thread's enter blocks until impl_->thread
        // has been assigned and start has returned.
        boost::thread* t = memory::make_malloced<boost::thread>([this] { threadMain(); });
        // Shared ownership lets stop and join copy the pointer and join without the mutex; a later
        // start that replaces it drops the old, finished thread through release_thread.
        impl_->thread = std::shared_ptr<boost::thread>(t, release_thread);
    } catch (...) {
        // No thread came to be, so nothing will ever call leave: the task stays startable.
        impl_->state = kStopped;
        throw;
    }
    return true;
}

void IThread::stop() {
    std::shared_ptr<boost::thread> t;
    {
        boost::lock_guard<boost::mutex> lock(impl_->mutex);
        // Only a running task is stopped; an already stopping task returns at once without waiting
        // for its thread.
        if (impl_->state != kRunning) return;
        impl_->state = kStopping;
        t = impl_->thread;
    }
    if (t) t->join();  // on the thread itself boost reports a resource deadlock
}

bool IThread::enter() {
    boost::lock_guard<boost::mutex> lock(impl_->mutex);
    system::IPlatform* p = platform();
    // Without a platform no id is recorded, so isCurrentThread stays false, but run still happens.
    if (!p) return true;
    impl_->threadId = p->currentThreadId();
    // A priority set while the thread runs takes effect only at the next start.
    if (impl_->priority != kNormalPriority) p->setThreadPriority(*impl_->threadId, impl_->priority);
    return true;
}

void IThread::leave() {
    boost::lock_guard<boost::mutex> lock(impl_->mutex);
    impl_->threadId.reset();
    // Resets to stopped from any state, so a run that returns by itself also makes the task
    // startable.
    impl_->state = kStopped;
}

void IThread::threadMain() {
    system::IPlatform* p = platform();
    // p is fetched once, so threadStarted and threadEnded always go to the same platform object.
    if (p) p->threadStarted();
    try {
        // When enter returns false, run is skipped but leave still runs and the state returns to
        // stopped.
        if (enter()) run();
        leave();
    } catch (const std::exception& e) {
        // An exception leaving a thread function would end the whole process; this thread ends
        // instead, and the task becomes startable again.
        system::debug_output(std::string("thread ended by exception: ") + e.what(), nullptr, 0);
        leave();
    } catch (...) {
        system::debug_output("thread ended by exception", nullptr, 0);
        leave();
    }
    // This runs after leave, so isStopped can already be true while the thread is still here; join
    // waits for this step as well.
    if (p) p->threadEnded();
}

std::optional<uint32_t> IThread::threadId() {
    boost::lock_guard<boost::mutex> lock(impl_->mutex);
    return impl_->threadId;
}

int32_t IThread::priority() {
    boost::lock_guard<boost::mutex> lock(impl_->mutex);
    return impl_->priority;
}

void IThread::setPriority(int32_t level) {
    boost::lock_guard<boost::mutex> lock(impl_->mutex);
    impl_->priority = level;
}

bool IThread::isStopped() {
    boost::lock_guard<boost::mutex> lock(impl_->mutex);
    return impl_->state == kStopped;
}

bool IThread::isRunning() {
    boost::lock_guard<boost::mutex> lock(impl_->mutex);
    return impl_->state == kRunning;
}

bool IThread::isCurrentThread() {
    std::optional<uint32_t> id;
    {
        boost::lock_guard<boost::mutex> lock(impl_->mutex);
        // The id is copied under the lock and compared outside it; before enter or after leave it
        // is empty and the result is false.
        id = impl_->threadId;
    }
    system::IPlatform* p = platform();
    if (!id || !p) return false;
    return p->sameThread(*id, p->currentThreadId());
}

void IThread::join() {
    std::shared_ptr<boost::thread> t;
    {
        boost::lock_guard<boost::mutex> lock(impl_->mutex);
        t = impl_->thread;
    }
    // Returns at once if start never created a thread, or if that thread has already ended.
    if (t) t->join();
}

void IThread::sleep(uint32_t milliseconds) {
    // Does nothing when no platform instance exists; the same holds for yield.
    if (system::IPlatform* p = platform()) p->sleep(milliseconds);
}

void IThread::yield() {
    if (system::IPlatform* p = platform()) p->yield();
}

}  // namespace threads
}  // namespace zr
