/*
 * Tests the library's thread base class, the steady executor, the Scheduler wait primitive and the
 * log manager, each with the platform set up by zr_corelib_init and torn down by
 * zr_corelib_cleanup. Worker's run counts the call, runs an optional body, opens the entered gate
 * and then blocks on release, so a test can watch a thread mid-run and choose when it ends.
 * Counter's step result tells the executor whether to step again at once or to wait an interval.
 * Log tests connect subscribers that collect texts in Seen, because delivery normally happens on
 * the manager's worker thread.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/lock_guard.hpp>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "corelib/capi/zr_corelib.h"
#include "corelib/log/log_manager.h"
#include "corelib/memory/allocator.h"
#include "corelib/system/platform_manager.h"
#include "corelib/threads/steady_executor.h"

namespace {

// The library's threads need the process-wide platform.
class WithPlatform : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(zr_corelib_init(0)); }
    void TearDown() override { zr_corelib_cleanup(); }
};

// Blocks until told to go on, so tests can hold a thread inside run.
class Gate {
  public:
    // The flag stays set after opening, so the gate works once: any later wait returns at once.
    void open() {
        std::lock_guard<std::mutex> l(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> l(m_);
        // The predicate covers an open that happens before the wait and also spurious wakeups.
        cv_.wait(l, [&] { return open_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

class Worker : public zr::threads::IThread {
  public:
    Gate entered, release;
    std::atomic<int> runs{0};
    std::function<void()> body;
    // The entered gate opens only after the body returns. A body that throws never opens it, so
    // such tests use join instead.
    void run() override {
        ++runs;
        if (body) body();
        entered.open();
        release.wait();
    }
};

using Threads = WithPlatform;

TEST_F(Threads, StartStopStateMachine) {
    Worker w;
    // Stopping a thread that was never started returns at once. A stopped thread has no thread id.
    w.stop();  // never started: returns at once
    EXPECT_TRUE(w.isStopped());
    EXPECT_FALSE(w.threadId());
    ASSERT_TRUE(w.start());
    w.entered.wait();
    EXPECT_TRUE(w.isRunning());
    EXPECT_FALSE(w.start());  // already running
    EXPECT_TRUE(w.threadId().has_value());
    EXPECT_FALSE(w.isCurrentThread());
    w.release.open();
    w.stop();
    EXPECT_TRUE(w.isStopped());
    EXPECT_FALSE(w.threadId());
    EXPECT_EQ(w.runs.load(), 1);
    // The release gate is still open, so this second run returns at once and stop only joins it.
    // runs then reaches 2.
    ASSERT_TRUE(w.start());  // startable again
    w.stop();
    EXPECT_EQ(w.runs.load(), 2);
}

TEST_F(Threads, PriorityAndSelfStop) {
    Worker w;
    w.setPriority(1);
    const int niceBefore = getpriority(PRIO_PROCESS, 0);
    int niceSeen = 0;
    std::string selfStop;
    w.body = [&] {
        EXPECT_TRUE(w.isCurrentThread());
        // errno is cleared first because getpriority can return -1 as a real value.
        errno = 0;
        niceSeen = getpriority(PRIO_PROCESS, 0);
        try {
            // Stopping from inside run would mean the thread joins itself, which is expected to
            // throw boost::thread_resource_error.
            w.stop();  // joining itself is refused
        } catch (const boost::thread_resource_error& e) {
            selfStop = "refused";
        }
    };
    // Opening the gate before start lets run finish right after the body, so join returns.
    w.release.open();
    ASSERT_TRUE(w.start());
    w.join();
    // Level 1 is nice 10; from a nicer start that is a raise, which needs privilege.
    EXPECT_TRUE(niceSeen == 10 || (niceBefore > 10 && niceSeen == niceBefore))
        << niceBefore << " " << niceSeen;
    EXPECT_EQ(selfStop, "refused");
    EXPECT_TRUE(w.isStopped());  // leave ran after run returned
}

TEST_F(Threads, AnExceptionEndsOnlyItsThread) {
    Worker w;
    w.body = [] { throw std::runtime_error("boom"); };
    testing::internal::CaptureStderr();
    ASSERT_TRUE(w.start());
    w.join();
    // The uncaught exception must be reported on stderr. The thread must end in the stopped state
    // and must be able to start again.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("boom"), std::string::npos);
    EXPECT_TRUE(w.isStopped());
    // The body is cleared and the gate opened so the restarted run returns promptly and stop can
    // join it.
    w.body = nullptr;
    w.release.open();
    EXPECT_TRUE(w.start());
    w.stop();
}

class Counter : public zr::threads::ISteadyExecutor {
  public:
    explicit Counter(int32_t interval) : ISteadyExecutor(interval) {}
    std::atomic<int> steps{0};
    std::atomic<int> busyUntil{0};
    Gate reached;
    int reachAt = 3;
    // With busyUntil at 3, steps 1 and 2 return true (run again at once) and step 3 returns false
    // (wait an interval). The reached gate opens when the count equals reachAt.
    bool step() override {
        const int n = ++steps;
        if (n == reachAt) reached.open();
        return n < busyUntil.load();
    }
};

TEST_F(Threads, ExecutorStepsBackToBackWhileBusyAndStopsPromptly) {
    // After step 3 the executor waits 60000 ms. Stop must wake it so that steps stays at exactly 3
    // and the test does not hang for a minute.
    Counter c(60000);  // idle waits would take a minute: stop must cut them short
    c.busyUntil = 3;
    c.reachAt = 3;
    ASSERT_TRUE(c.start());
    c.reached.wait();  // three steps without waiting
    c.stop();
    EXPECT_EQ(c.steps.load(), 3);
    EXPECT_TRUE(c.isStopped());
    EXPECT_EQ(c.interval(), 60000);
    // The interval can be changed while stopped and is used on the next start.
    c.setInterval(5);
    EXPECT_EQ(c.interval(), 5);
    c.reachAt = 6;  // restarted, it keeps stepping every interval
    ASSERT_TRUE(c.start());
    c.reached.wait();
    c.stop();
}

TEST(Scheduler, WaitsAndWakeUps) {
    zr::threads::Scheduler s;
    EXPECT_TRUE(s.isOpen());
    // wait returns false on timeout. A notify sent while nobody waits is dropped, so later waits
    // still time out.
    EXPECT_FALSE(s.wait(0));
    EXPECT_FALSE(s.wait(1));
    s.notify();  // not remembered
    std::atomic<bool> woke{false};
    std::thread waiter([&] { woke = s.wait(60000); });
    // The waiter may not be waiting yet, so notify is repeated until the thread reports that it
    // woke.
    while (!woke) {
        s.notify();
        std::this_thread::yield();
    }
    waiter.join();
    EXPECT_TRUE(woke.load());
    std::atomic<int> result{-1};
    // wait() with no timeout returns false once the scheduler is closed. result starts at -1 to
    // mark "not returned yet".
    std::thread closed([&] { result = s.wait(); });
    while (result.load() == -1) {
        s.close();
        std::this_thread::yield();
    }
    closed.join();
    EXPECT_FALSE(s.isOpen());
    // Once closed, every wait returns false at once, even with a long timeout, until open is
    // called.
    EXPECT_FALSE(s.wait(60000));  // closed: at once
    EXPECT_FALSE(s.wait());
    s.notify();
    s.open();
    EXPECT_TRUE(s.isOpen());
}

// The log manager with the platform the entry makes.
class Log : public ::testing::Test {
  protected:
    void SetUp() override {
        // The log flag makes the corelib entry create the LogManager instance.
        ASSERT_TRUE(zr_corelib_init(ZR_CORELIB_LOG));
        log_ = zr::log::LogManager::instance();
        ASSERT_NE(log_, nullptr);
    }
    void TearDown() override { zr_corelib_cleanup(); }

    struct Seen {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::string> texts;
        void add(const std::string& t) {
            std::lock_guard<std::mutex> l(m);
            texts.push_back(t);
            cv.notify_all();
        }
        // Delivery runs on another thread, so the test blocks here until at least n texts have
        // arrived.
        void waitFor(size_t n) {
            std::unique_lock<std::mutex> l(m);
            cv.wait(l, [&] { return texts.size() >= n; });
        }
        std::vector<std::string> get() {
            std::lock_guard<std::mutex> l(m);
            return texts;
        }
    };
    zr::log::LogManager* log_ = nullptr;
};

TEST_F(Log, FiltersByFlagAndLevel) {
    EXPECT_TRUE(log_->isEnabled());
    // With the default minimum of 2, level 1 is dropped and level 2 passes. -1 cast to uint32_t
    // becomes 4294967295 and passes as the highest level.
    EXPECT_EQ(log_->minimumLevel(), 2u);
    Seen seen;
    log_->connect([&](zr::log::MessagePtr m) { seen.add(m->text); });
    log_->log("src", "dropped", 1, "f", 1, "fn");
    log_->log("src", "two", 2, "f", 2, "fn");
    log_->log("src", "minus one", static_cast<uint32_t>(-1), "f", 3, "fn");
    seen.waitFor(2);
    // While logging is disabled, a message is dropped whatever its level. With the minimum raised
    // to 5, level 4 is dropped and level 5 passes.
    log_->setEnabled(false);
    log_->log("src", "off", 9, "f", 4, "fn");
    log_->setEnabled(true);
    log_->setMinimumLevel(5);
    log_->log("src", "low", 4, "f", 5, "fn");
    log_->log("src", "high", 5, "f", 6, "fn");
    seen.waitFor(3);
    log_->flush();
    EXPECT_EQ(seen.get(), (std::vector<std::string>{"two", "minus one", "high"}));
}

TEST_F(Log, DeliversInOrderWithAllFields) {
    Seen seen;
    zr::log::MessagePtr first;
    log_->connect([&](zr::log::MessagePtr m) {
        if (!first) first = m;
        seen.add(m->text);
    });
    // 500 messages sent back to back must arrive complete and in the order they were logged.
    for (int i = 0; i < 500; ++i) log_->log("burst", std::to_string(i), 3, "file.cpp", i, "function");
    seen.waitFor(500);
    const auto texts = seen.get();
    for (int i = 0; i < 500; ++i) ASSERT_EQ(texts[i], std::to_string(i));
    EXPECT_EQ(first->source, "burst");
    EXPECT_EQ(first->level, 3u);
    EXPECT_EQ(first->file, "file.cpp");
    // The first message was logged with i equal to 0, so its line is 0.
    EXPECT_EQ(first->line, 0);
    EXPECT_EQ(first->function, "function");
    EXPECT_FALSE(first->time.is_not_a_date_time());
}

TEST_F(Log, FlushAndLogFromASubscriber) {
    // flush returns false when nothing is pending.
    EXPECT_FALSE(log_->flush());
    std::vector<std::string> got;
    // Hold the emission lock so the worker cannot deliver; then flush on this thread.
    {
        // Holding the recursive emission mutex stops the worker from delivering. flush then
        // delivers on this thread.
        boost::lock_guard<boost::recursive_mutex> hold(log_->mutex());
        log_->connect([&](zr::log::MessagePtr m) {
            got.push_back(m->text);
            // A message that a subscriber logs during delivery is delivered in the same flush, so
            // both texts are present once the block ends.
            if (m->text == "outer") log_->log("s", "inner", 2, "", 0, "");
        });
        log_->log("s", "outer", 2, "", 0, "");
        EXPECT_TRUE(log_->flush());  // recursive lock: the caller may hold it
    }
    EXPECT_EQ(got, (std::vector<std::string>{"outer", "inner"}));  // same step
}

TEST(LogLifetime, MessagesBeforeSubscribersAreLostAndDestructionDelivers) {
    ASSERT_TRUE(zr_corelib_init(ZR_CORELIB_LOG));
    auto* log = zr::log::LogManager::instance();
    {
        boost::lock_guard<boost::recursive_mutex> hold(log->mutex());
        // No subscriber is connected yet, so flush discards this message. The later subscriber
        // never sees it.
        log->log("s", "nobody", 2, "", 0, "");
        log->flush();
    }
    int delivered = 0;
    log->connect([&](zr::log::MessagePtr) { ++delivered; });
    {
        boost::lock_guard<boost::recursive_mutex> hold(log->mutex());
        log->log("s", "queued", 2, "", 0, "");
    }
    // Cleanup stops the worker and then delivers the one message still queued, so delivered is
    // exactly 1.
    zr_corelib_cleanup();  // stops the worker, then delivers what is left
    EXPECT_EQ(delivered, 1);
}

}  // namespace
