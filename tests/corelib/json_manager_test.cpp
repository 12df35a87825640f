/*
 * Checks zr::io::JsonManager against real files in a per-process temporary folder. It covers
 * construction from defaults or from an existing file, load and save results, pretty output, and
 * the lookups. Saves write a temporary file beside the target and rename it into place, and
 * several tests break that path on purpose: two writers at once, a child process killed or held at
 * the detail::json_before_rename hook, a folder without write permission, a file size limit, and a
 * symbolic link. Each check reads the result back from disk, usually through a fresh JsonManager.
 */
#include "corelib/io/json_manager.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <csignal>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bfs = boost::filesystem;
using boost::property_tree::ptree;
using zr::io::JsonManager;

namespace {

class Json : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps concurrent runs of the suite apart; remove_all clears a folder that
        // an earlier crashed run with the same id may have left.
        dir_ = bfs::temp_directory_path() / ("vn_json_" + std::to_string(::getpid()));
        bfs::remove_all(dir_);
        bfs::create_directories(dir_);
        file_ = (dir_ / "upgrade_configuration.json").string();
        defaults_.put("plc_upgrade.service_name", "Plc Runtime");
        defaults_.put("plc_upgrade.retries", 3);
        ptree list;
        // Unnamed children under one node are how a ptree holds a JSON array, here ["a", "b"].
        for (const char* v : {"a", "b"}) {
            ptree item;
            item.put("", v);
            list.push_back({"", item});
        }
        defaults_.add_child("plc_upgrade.files", list);
    }
    void TearDown() override { bfs::remove_all(dir_); }
    std::string read(const std::string& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void write(const std::string& p, const std::string& text) { std::ofstream(p) << text; }
    // The temporary files of saves of file_ that stand in its folder.
    std::vector<std::string> temporaries() {
        std::vector<std::string> found;
        // Temporary names start with the target's file name and .tmp, so a prefix match finds each
        // one.
        const std::string prefix = bfs::path(file_).filename().string() + ".tmp";
        for (const auto& e : bfs::directory_iterator(dir_))
            if (e.path().filename().string().rfind(prefix, 0) == 0) found.push_back(e.path().string());
        return found;
    }

    bfs::path dir_;
    std::string file_;
    ptree defaults_;
};

TEST_F(Json, MissingFileIsCreatedFromDefaults) {
    JsonManager m(defaults_, file_);
    EXPECT_EQ(m.tree(), defaults_);
    const std::string text = read(file_);
    EXPECT_NE(text.find("\"retries\": \"3\""), std::string::npos);  // every value quoted
    EXPECT_NE(text.find("\n    "), std::string::npos);              // pretty-printed
    EXPECT_EQ(text.back(), '\n');
    // No temporary file remains after the constructor's save.
    EXPECT_FALSE(bfs::exists(file_ + ".tmp"));

    EXPECT_EQ(m.getValue("plc_upgrade.service_name").value, "Plc Runtime");
    auto values = m.getValues("plc_upgrade.files");
    EXPECT_EQ(values.status, 0);
    EXPECT_EQ(values.value, (std::vector<std::string>{"a", "b"}));
}

TEST_F(Json, ExistingFileReplacesTheDefaultsAndIsNotRewritten) {
    write(file_, "{\"plc_upgrade\": {\"retries\": 7}}");
    const auto before = bfs::last_write_time(file_);
    JsonManager m(defaults_, file_);
    EXPECT_EQ(m.tree().get<int>("plc_upgrade.retries"), 7);
    // The file's tree replaces the defaults whole; keys found only in the defaults are not merged
    // in.
    EXPECT_FALSE(m.tree().get_optional<std::string>("plc_upgrade.service_name"));
    EXPECT_EQ(read(file_), "{\"plc_upgrade\": {\"retries\": 7}}");
    // An unchanged write time shows that the constructor did not save.
    EXPECT_EQ(bfs::last_write_time(file_), before);
}

TEST_F(Json, ConstructionFailures) {
    const std::string broken = "{\"a\": [1, 2";
    write(file_, broken);
    try {
        JsonManager m(defaults_, file_);
        FAIL();
    } catch (const std::runtime_error& e) {
        // Parse errors surface as runtime_error with text starting "Error: ".
        EXPECT_EQ(std::string(e.what()).rfind("Error: ", 0), 0u);
    }
    EXPECT_EQ(read(file_), broken);  // left for the user to mend

    try {
        // Without defaults, a missing file is an error rather than being created.
        JsonManager m((dir_ / "missing.json").string());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error: Unable to open the file for reading");
    }
    try {
        // A target in a folder that does not exist fails when the defaults are written.
        JsonManager m(defaults_, (dir_ / "no" / "folder.json").string());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error: Unable to open the file for writing");
    }
}

TEST_F(Json, FailedParseKeepsTheTreeSoASaveLosesNothing) {
    JsonManager m(defaults_, file_);
    write(file_, "{ not json");
    auto r = m.load();
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.value);
    EXPECT_EQ(r.message().rfind("Error: ", 0), 0u);
    // The failed load keeps the in-memory tree, so the following save writes the defaults again
    // instead of an emptied tree.
    EXPECT_EQ(m.tree(), defaults_);
    ASSERT_EQ(m.save().status, 0);
    JsonManager again(file_);
    EXPECT_EQ(again.tree(), defaults_);

    bfs::remove(file_);
    // A load of a removed file fails the same way and also keeps the tree.
    r = m.load();
    EXPECT_EQ(r.message(), "Error: Unable to open the file for reading");
    EXPECT_EQ(m.tree(), defaults_);
}

TEST_F(Json, SaveReportsTreesJsonCannotHold) {
    JsonManager m(defaults_, file_);
    const std::string before = read(file_);
    m.tree().put_value("root value");  // a root with a value and children
    auto r = m.save();
    EXPECT_EQ(r.status, 1);
    // The failure text names <unspecified file>, not the target's path.
    EXPECT_NE(r.message().find("<unspecified file>"), std::string::npos);
    EXPECT_EQ(read(file_), before);  // the old file stays whole
    EXPECT_EQ(m.toString().message(), "Error: Unable to convert the file to string");
}

// Two writers of one file: every save of each succeeds and the file always parses; a folder
// left at an old temporary name is not in the way.
TEST_F(Json, ConcurrentSavesOfOneFileAllSucceed) {
    constexpr int kSaves = 200;
    std::atomic<int> failed{0};
    std::string firstFailure;
    std::mutex m;
    JsonManager one(defaults_, file_), two(defaults_, file_);
    auto writer = [&](JsonManager& json, int id) {
        for (int i = 0; i < kSaves; ++i) {
            json.tree().put("writer", id * kSaves + i);
            const auto r = json.save();
            if (r.status == 0) continue;
            failed++;
            // Only the first failure text is kept, under the mutex, for the report.
            std::lock_guard<std::mutex> lock(m);
            if (firstFailure.empty()) firstFailure = r.message();
        }
    };
    std::thread a(writer, std::ref(one), 1), b(writer, std::ref(two), 2);
    a.join();
    b.join();
    EXPECT_EQ(failed.load(), 0) << firstFailure;
    JsonManager after(file_);
    // Whichever writer renamed last, the file must parse and hold a writer value.
    EXPECT_TRUE(after.tree().get_optional<int>("writer"));

    // A folder at the bare .tmp name must not block a later save.
    bfs::create_directories(file_ + ".tmp");
    const auto r = one.save();
    EXPECT_EQ(r.status, 0) << r.message();
}

// Waits for a child process; its wait status, or -1 (and the child killed) after the limit.
int wait_child(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        // WNOHANG returns 0 while the child runs, so the loop polls every 2 ms.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        // On a waitpid error or past the deadline, the child is killed and reaped before the
        // function returns.
        if (r < 0 || std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        ::usleep(2000);
    }
}

// A save killed after writing its temporary file and before the rename: the file keeps its old
// content, and the next load or save of the file removes the temporary file it left.
TEST_F(Json, TemporaryFileOfAKilledSaveIsRemoved) {
    for (const bool byLoad : {true, false}) {
        JsonManager m(defaults_, file_);
        const std::string before = read(file_);
        // The 1 MiB filler lets the size check below show that the temporary file holds the whole
        // new text.
        m.tree().put("filler", std::string(1 << 20, 'x'));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Only in the child, the hook kills the process between writing the temporary file and
            // renaming it.
            zr::io::detail::json_before_rename = [](const std::string&) { ::raise(SIGKILL); };
            (void)m.save();
            ::_exit(0);
        }
        const int status = wait_child(child);
        ASSERT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        ASSERT_EQ(temporaries().size(), 1u);
        EXPECT_GT(bfs::file_size(temporaries()[0]), 1u << 20);
        // The rename never ran, so the target keeps its old text.
        EXPECT_EQ(read(file_), before);
        if (byLoad) {
            // Constructing a manager loads the file, which runs the clean-up on the load path.
            JsonManager reopened(file_);
        } else {
            m.tree().put("filler", "short");
            ASSERT_EQ(m.save().status, 0);
            EXPECT_NE(read(file_).find("short"), std::string::npos);
        }
        EXPECT_TRUE(temporaries().empty()) << (byLoad ? "load" : "save");
    }
}

// The clean-up never takes the temporary file of a save still under way, here one in another
// process, held between its write and its rename: both saves succeed, the later one wins.
TEST_F(Json, CleanUpLeavesASaveUnderWayAlone) {
    JsonManager m(defaults_, file_);
    // Two pipes form a handshake: the child signals on ready once its temporary file is written,
    // then blocks on go until the parent lets it rename.
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // These are static so the lambda reaches the descriptors without captures.
        static int readyFd, goFd;
        readyFd = ready[1];
        goFd = go[0];
        zr::io::detail::json_before_rename = [](const std::string&) {
            char c = 'r';
            (void)!::write(readyFd, &c, 1);
            (void)!::read(goFd, &c, 1);
        };
        m.tree().put("writer", "child");
        ::_exit(m.save().status == 0 ? 0 : 1);
    }
    pollfd p{ready[0], POLLIN, 0};
    // Waits up to 30 s for the child to reach its hook.
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    ASSERT_EQ(temporaries().size(), 1u);
    m.tree().put("writer", "parent");
    // This save and its clean-up run while the child's temporary file exists.
    EXPECT_EQ(m.save().status, 0);
    EXPECT_EQ(JsonManager(file_).tree().get<std::string>("writer"), "parent");
    EXPECT_EQ(temporaries().size(), 1u) << "the child's temporary file stays";
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    const int status = wait_child(child);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child renames after the parent did, so its content is the final one.
    EXPECT_EQ(JsonManager(file_).tree().get<std::string>("writer"), "child");
    EXPECT_TRUE(temporaries().empty());
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

// A file that may be written in a folder that may not (no temporary file can stand beside it)
// is still saved. Root passes every permission check, so then a child without privileges saves.
TEST_F(Json, WritableFileInAFolderThatIsNot) {
    JsonManager m(defaults_, file_);
    // The file keeps write permission while the folder loses it.
    ASSERT_EQ(::chmod(file_.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
    m.tree().put("plc_upgrade.retries", 42);
    int saved = -1;
    if (::geteuid() == 0) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group id is dropped before the user id, because after setuid the child could no
            // longer change its group; exit status 2 means the switch failed.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            ::_exit(m.save().status == 0 ? 0 : 1);
        }
        const int status = wait_child(child);
        saved = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
        saved = m.save().status;
    }
    ::chmod(dir_.c_str(), 0755);
    EXPECT_EQ(saved, 0);
    EXPECT_EQ(JsonManager(file_).tree().get<int>("plc_upgrade.retries"), 42);
    EXPECT_TRUE(temporaries().empty());
}

// A disk that takes only part of the text: the save says "write error", and the old file stays.
TEST_F(Json, AFailedWriteIsReportedAsAWriteError) {
    JsonManager m(defaults_, file_);
    const std::string before = read(file_);
    m.tree().put("filler", std::string(4096, 'x'));
    // The write then fails with EFBIG instead of ending the process.
    const auto previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // The 1024-byte limit is below the 4096-byte filler, so the write stops part way.
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto r = m.save();
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, previous);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.message(), "Error: <unspecified file>: write error");
    EXPECT_EQ(read(file_), before);
}

TEST_F(Json, SaveKeepsTheFilesModeAndItsSymbolicLink) {
    const std::string real = (dir_ / "real.json").string();
    const std::string link = (dir_ / "link.json").string();
    { JsonManager created(defaults_, real); }
    ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
    // The link target is relative, so it resolves against the link's own folder.
    ASSERT_EQ(::symlink("real.json", link.c_str()), 0);
    JsonManager m(link);
    m.tree().put("plc_upgrade.retries", 9);
    ASSERT_EQ(m.save().status, 0);
    EXPECT_TRUE(bfs::is_symlink(link)) << "the link is not replaced by a file";
    EXPECT_NE(read(real).find("9"), std::string::npos) << "the link's target holds the change";
    struct stat st;
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    // Only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Json, ToStringUnquotesPlainLiterals) {
    ptree t;
    t.put("int", "12");
    t.put("dec", "1.5");
    t.put("neg", "-3");
    t.put("exp", "1e5");
    t.put("yes", "true");
    t.put("nil", "null");
    t.put("7", "x");
    t.put("say", "a\"b");
    JsonManager m(t);
    auto r = m.toString();
    ASSERT_EQ(r.status, 0);
    // Integers, decimals, true and null lose their quotes, and so does the key 7; a leading minus
    // or an exponent keeps them.
    for (const char* part : {"\"int\": 12", "\"dec\": 1.5", "\"neg\": \"-3\"", "\"exp\": \"1e5\"",
                             "\"yes\": true", "\"nil\": null", "7: \"x\"", "\"say\": \"ab\""})
        EXPECT_NE(r.value.find(part), std::string::npos) << part << "\n" << r.value;
    // json_unquote applies the same rule to array items, including leading zeros as in 007.
    EXPECT_EQ(zr::io::json_unquote("[\"1\", \"007\", \"x1\"]"), "[1, 007, \"x1\"]");
}

TEST_F(Json, ValueLookupErrors) {
    JsonManager m(defaults_);
    // A missing path gives status 1, an empty value and a message that starts with the key it
    // looked for.
    auto v = m.getValue("plc_upgrade.missing");
    EXPECT_EQ(v.status, 1);
    EXPECT_TRUE(v.value.empty());
    EXPECT_EQ(v.message().rfind("Error while getting value for key 'plc_upgrade.missing': ", 0), 0u);
    auto vs = m.getValues("nothing");
    EXPECT_EQ(vs.status, 1);
    EXPECT_TRUE(vs.value.empty());
    EXPECT_EQ(vs.message().rfind("Error while getting values for key 'nothing': ", 0), 0u);
    // A string where a list is expected reads as an empty list; an object where a string is
    // expected reads as empty.
    EXPECT_TRUE(m.getValues("plc_upgrade.service_name").value.empty());
    EXPECT_EQ(m.getValue("plc_upgrade").value, "");
}

}  // namespace
