#include "corelib/io/json_manager.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <csignal>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bfs = boost::filesystem;
using boost::property_tree::ptree;
using zr::io::JsonManager;

namespace {

class Json : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = bfs::temp_directory_path() / ("vn_json_" + std::to_string(::getpid()));
        bfs::remove_all(dir_);
        bfs::create_directories(dir_);
        file_ = (dir_ / "upgrade_configuration.json").string();
        defaults_.put("plc_upgrade.service_name", "Plc Runtime");
        defaults_.put("plc_upgrade.retries", 3);
        ptree list;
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
    EXPECT_FALSE(m.tree().get_optional<std::string>("plc_upgrade.service_name"));
    EXPECT_EQ(read(file_), "{\"plc_upgrade\": {\"retries\": 7}}");
    EXPECT_EQ(bfs::last_write_time(file_), before);
}

TEST_F(Json, ConstructionFailures) {
    const std::string broken = "{\"a\": [1, 2";
    write(file_, broken);
    try {
        JsonManager m(defaults_, file_);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Error: ", 0), 0u);
    }
    EXPECT_EQ(read(file_), broken);  // left for the user to mend

    try {
        JsonManager m((dir_ / "missing.json").string());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error: Unable to open the file for reading");
    }
    try {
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
    EXPECT_EQ(m.tree(), defaults_);
    ASSERT_EQ(m.save().status, 0);
    JsonManager again(file_);
    EXPECT_EQ(again.tree(), defaults_);

    bfs::remove(file_);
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
            std::lock_guard<std::mutex> lock(m);
            if (firstFailure.empty()) firstFailure = r.message();
        }
    };
    std::thread a(writer, std::ref(one), 1), b(writer, std::ref(two), 2);
    a.join();
    b.join();
    EXPECT_EQ(failed.load(), 0) << firstFailure;
    JsonManager after(file_);
    EXPECT_TRUE(after.tree().get_optional<int>("writer"));

    bfs::create_directories(file_ + ".tmp");
    const auto r = one.save();
    EXPECT_EQ(r.status, 0) << r.message();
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
    ASSERT_EQ(::symlink("real.json", link.c_str()), 0);
    JsonManager m(link);
    m.tree().put("plc_upgrade.retries", 9);
    ASSERT_EQ(m.save().status, 0);
    EXPECT_TRUE(bfs::is_symlink(link)) << "the link is not replaced by a file";
    EXPECT_NE(read(real).find("9"), std::string::npos) << "the link's target holds the change";
    struct stat st;
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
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
    for (const char* part : {"\"int\": 12", "\"dec\": 1.5", "\"neg\": \"-3\"", "\"exp\": \"1e5\"",
                             "\"yes\": true", "\"nil\": null", "7: \"x\"", "\"say\": \"ab\""})
        EXPECT_NE(r.value.find(part), std::string::npos) << part << "\n" << r.value;
    EXPECT_EQ(zr::io::json_unquote("[\"1\", \"007\", \"x1\"]"), "[1, 007, \"x1\"]");
}

TEST_F(Json, ValueLookupErrors) {
    JsonManager m(defaults_);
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
