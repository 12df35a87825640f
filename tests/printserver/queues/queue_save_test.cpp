// A save cut off at any step leaves a queue file that loads whole: the old queue before the
// rename, the new one after it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "printserver/jobstore/queue_file.h"
#include "queue_fixture.h"

namespace {

using V = std::vector<std::string>;
using namespace std::chrono_literals;

enum class Step { Create, FirstWrite, LaterWrite, Sync, Close, Rename, SyncFolder };

// Real file operations, with one step made to fail (or to do something else, such as end
// the process) when it is reached.
class FaultyOps : public QueueFileOps {
  public:
    FaultyOps(Step step, std::function<void()> at = nullptr) : step_(step), at_(std::move(at)) {}

    int Create(const std::string& path) override {
        return Hit(Step::Create) ? -1 : QueueFileOps::Create(path);
    }
    bool Write(int fd, const uint8_t* data, size_t size) override {
        const Step s = writes_++ == 0 ? Step::FirstWrite : Step::LaterWrite;
        if (s == step_ && s == Step::LaterWrite) {
            // Half of this chunk reaches the file before the failure.
            QueueFileOps::Write(fd, data, size / 2);
        }
        return !Hit(s) && QueueFileOps::Write(fd, data, size);
    }
    bool Sync(int fd) override { return !Hit(Step::Sync) && QueueFileOps::Sync(fd); }
    bool Close(int fd) override {
        const bool closed = QueueFileOps::Close(fd);
        return !Hit(Step::Close) && closed;
    }
    bool Rename(const std::string& from, const std::string& to) override {
        return !Hit(Step::Rename) && QueueFileOps::Rename(from, to);
    }
    bool SyncFolder(const std::string& folder) override {
        return !Hit(Step::SyncFolder) && QueueFileOps::SyncFolder(folder);
    }

  private:
    bool Hit(Step s) {
        if (s != step_) return false;
        if (at_) at_();
        return true;
    }
    Step step_;
    std::function<void()> at_;
    int writes_ = 0;
};

class QueueSave : public QueueStoreTest {
  protected:
    // 40 entries: more than one write call per save.
    static V OldNames() {
        V v;
        for (int i = 0; i < 40; ++i) v.push_back("100-" + std::to_string(i));
        return v;
    }
    void SetUp() override {
        QueueStoreTest::SetUp();
        WriteOld();
    }
    // The queue file as it stands before each save under test.
    void WriteOld() {
        std::filesystem::remove(QueueFile("Out_Printed.db.tmp"));
        QueueDbase q("Out_Printed.db", true, true);
        for (const auto& n : OldNames()) q.Append(MakeEntry(n, 1.0f), false);
        ASSERT_TRUE(q.Save());
    }
    void TearDown() override {
        set_queue_file_ops(nullptr);
        StoreSaveScope::ResumeSaves();
        QueueStoreTest::TearDown();
    }
    V Reloaded() {
        QueueDbase q("Out_Printed.db", true, false);
        return Names(q);
    }
};

TEST_F(QueueSave, FailureAtAnyStepIsReportedAndKeepsTheFileWhole) {
    struct Case {
        Step step;
        bool newFileInPlace;
    } cases[] = {{Step::Create, false},   {Step::FirstWrite, false}, {Step::LaterWrite, false},
                 {Step::Sync, false},     {Step::Close, false},      {Step::Rename, false},
                 {Step::SyncFolder, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step));
        ASSERT_NO_FATAL_FAILURE(WriteOld());
        {
            QueueDbase q("Out_Printed.db", true, false);
            q.Append(MakeEntry("200-1"), false);
            FaultyOps ops(c.step);
            set_queue_file_ops(&ops);
            EXPECT_FALSE(q.Save());
            set_queue_file_ops(nullptr);
            EXPECT_EQ(q.Count(), 41);  // memory keeps the change
        }
        V expected = OldNames();
        if (c.newFileInPlace) expected.push_back("200-1");
        EXPECT_EQ(Reloaded(), expected);
        EXPECT_FALSE(std::filesystem::exists(QueueFile("Out_Printed.db.tmp")));
    }
}

// The process is killed in the middle of a save: the queue file the next start reads is whole.
TEST_F(QueueSave, AFailedSaveIsPostedOnceAndRetriedUntilItSucceeds) {
    std::vector<int32_t> errors;
    QueueDbase::SetErrorHandler([&](int32_t code, const std::string&) { errors.push_back(code); });
    {
        QueueDbase q("Out_Printed.db", true, false);
        FaultyOps full(Step::LaterWrite);  // a disk that fills up during the save
        set_queue_file_ops(&full);
        q.Append(MakeEntry("200-1"), true);
        q.Append(MakeEntry("200-2"), true);
        EXPECT_TRUE(q.SavePending());
        EXPECT_EQ(QueueDbase::RetryFailedSaves(), 1);
        EXPECT_EQ(errors, std::vector<int32_t>{QueueDbase::kErrorQueueSave});  // once, not per attempt
        EXPECT_EQ(Reloaded(), OldNames());

        set_queue_file_ops(nullptr);  // room again
        EXPECT_EQ(QueueDbase::RetryFailedSaves(), 0);
        EXPECT_FALSE(q.SavePending());
    }
    V expected = OldNames();
    expected.push_back("200-1");
    expected.push_back("200-2");
    EXPECT_EQ(Reloaded(), expected);
    EXPECT_EQ(QueueDbase::RetryFailedSaves(), 0);  // the destroyed queue left the list
}

TEST_F(QueueSave, ProcessKilledDuringASaveLeavesAWholeQueue) {
    struct Case {
        Step step;
        bool newFileInPlace;
    } cases[] = {{Step::FirstWrite, false},
                 {Step::LaterWrite, false},
                 {Step::Rename, false},
                 {Step::SyncFolder, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step));
        ASSERT_NO_FATAL_FAILURE(WriteOld());
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            QueueDbase q("Out_Printed.db", true, false);
            q.Remove(0, false);
            q.Append(MakeEntry("200-1"), false);
            FaultyOps ops(c.step, [] { ::kill(::getpid(), SIGKILL); });
            set_queue_file_ops(&ops);
            q.Save();
            ::_exit(0);  // not reached
        }
        int status = 0;
        // The child kills itself at the step; one that does not is ended after a minute.
        pid_t waited = 0;
        for (int i = 0; i < 30000 && (waited = ::waitpid(child, &status, WNOHANG)) == 0; ++i) ::usleep(2000);
        if (waited == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        ASSERT_EQ(waited, child) << "the child did not end";
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGKILL);

        V expected = OldNames();
        if (c.newFileInPlace) {
            expected.erase(expected.begin());
            expected.push_back("200-1");
        }
        EXPECT_EQ(Reloaded(), expected);
        // A later save succeeds over whatever the killed one left behind.
        QueueDbase q("Out_Printed.db", true, false);
        q.Append(MakeEntry("300-1"), false);
        EXPECT_TRUE(q.Save());
        EXPECT_EQ(Reloaded().back(), "300-1");
        EXPECT_FALSE(std::filesystem::exists(QueueFile("Out_Printed.db.tmp")));
    }
}

// The program's end waits for a save under way, which ends whole, refuses every later save,
// and waits only up to its limit for a save that does not end (a disk that hangs).
TEST_F(QueueSave, TheEndWaitsForASaveUnderWayAndStartsNoOther) {
    std::mutex m;
    std::condition_variable cv;
    bool writing = false, release = false;
    class HeldOps : public QueueFileOps {
      public:
        explicit HeldOps(std::function<void()> at) : at_(std::move(at)) {}
        bool Write(int fd, const uint8_t* data, size_t size) override {
            if (first_) {
                first_ = false;
                at_();
            }
            return QueueFileOps::Write(fd, data, size);
        }
        std::function<void()> at_;
        bool first_ = true;
    };
    HeldOps ops([&] {
        std::unique_lock<std::mutex> lock(m);
        writing = true;
        cv.notify_all();
        cv.wait_for(lock, 20s, [&] { return release; });
    });
    QueueDbase q("Out_Printed.db", true, false);
    q.Append(MakeEntry("200-1"), false);
    set_queue_file_ops(&ops);
    std::thread saver([&] { EXPECT_TRUE(q.Save()); });
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return writing; }));
    }
    // The save is cut in its middle: the end neither finishes while it is held ...
    EXPECT_FALSE(StoreSaveScope::EndSaves(50ms));
    EXPECT_TRUE(std::filesystem::exists(QueueFile("Out_Printed.db.tmp")));
    // ... nor leaves it half done once it goes on.
    bool whole = false;
    std::thread ending([&] {
        EXPECT_TRUE(StoreSaveScope::EndSaves(20s));
        whole = !std::filesystem::exists(QueueFile("Out_Printed.db.tmp")) && Reloaded().size() == 41;
    });
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
        cv.notify_all();
    }
    saver.join();
    ending.join();
    EXPECT_TRUE(whole);

    // Nothing starts after the end: the file stays as it was, with no temporary file.
    q.Append(MakeEntry("200-2"), false);
    EXPECT_FALSE(q.Save());
    EXPECT_FALSE(std::filesystem::exists(QueueFile("Out_Printed.db.tmp")));
    EXPECT_EQ(Reloaded().size(), 41u);
    StoreSaveScope::ResumeSaves();
    EXPECT_TRUE(q.Save());
    EXPECT_EQ(Reloaded().size(), 42u);
}

TEST_F(QueueSave, MemoryOnlyQueueWritesNothing) {
    QueueDbase q(nullptr, true, true);
    q.Append(MakeEntry("1-1"), false);
    FaultyOps ops(Step::Create);
    set_queue_file_ops(&ops);
    EXPECT_TRUE(q.Save());
}

}  // namespace
