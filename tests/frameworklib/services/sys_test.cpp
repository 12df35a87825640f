// System utilities: paths, IPv4 forms, text lines, processes, file lists, conversions and the
// write-filter front.
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "frameworklib/log/zrf_log.h"
#include "frameworklib/system/zrf_sys.h"
#include "services_fixture.h"

namespace fs = std::filesystem;

namespace {

// Exactly one separator ends up between the parts, whether a side brings it or not; a forward
// slash already there is kept, and an empty side gives the other side back unchanged.
TEST(SysPaths, JoinPathInsertsOneBackslash) {
    struct Case {
        const char *a, *b, *joined;
    } cases[] = {
        {"C:\\data\\", "file", "C:\\data\\file"},
        {"C:\\data", "\\file", "C:\\data\\file"},
        {"C:\\data", "file", "C:\\data\\file"},
        {"C:/data/", "file", "C:/data/file"},
        {"", "file", "file"},
        {"C:\\data", "", "C:\\data"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ZRFsys::JoinPath(std::string_view(c.a), std::string_view(c.b)), c.joined)
            << c.a << " + " << c.b;
        // The wide overload is checked through a UTF-8 round trip and must agree with the narrow
        // one.
        EXPECT_EQ(ZRFsys::WideToUtf8(ZRFsys::JoinPath(std::wstring_view(ZRFsys::Utf8ToWide(c.a)),
                                                      std::wstring_view(ZRFsys::Utf8ToWide(c.b)))),
                  c.joined);
    }
    // Either kind of slash counts; the result points into the input at the last one, so "a/b\\c/d"
    // gives "\\c/d".
    EXPECT_STREQ(ZRFsys::LastSeparator("a/b\\c/d"), "\\c/d");
    EXPECT_STREQ(ZRFsys::LastSeparator("a/b/c"), "/c");
    EXPECT_EQ(ZRFsys::LastSeparator("abc"), nullptr);
}

// Fewer than four parts fill the high octets first: "10.1" becomes 0x0A010000. Any octet over 255,
// non-digit text or an empty string gives 0.
TEST(SysIp, TextForms) {
    struct Parse {
        const char* text;
        uint32_t address;
    } parses[] = {
        {"192.168.1.20", 0xC0A80114},
        {"10", 0x0A000000},
        {"10.1", 0x0A010000},
        {"1.2.3.256", 0},
        {"abc", 0},
        {"", 0},
        {"300", 0},
    };
    for (const Parse& p : parses) EXPECT_EQ(ZRFsys::ParseIp(p.text), p.address) << p.text;
    EXPECT_EQ(ZRFsys::ParseIp(nullptr), 0u);

    EXPECT_EQ(ZRFsys::IpToText(0x0A010000, true), "10.1");
    EXPECT_EQ(ZRFsys::IpToText(0x0A010000, false), "10.1.0.0");
    EXPECT_EQ(ZRFsys::IpToText(0, true), "0");
    EXPECT_EQ(ZRFsys::IpToText(0xC0A80114, true), "192.168.1.20");

    // A dotless short address takes its first digit as the first octet and the rest as the second:
    // "199" gives 1.99.0.0.
    EXPECT_EQ(ZRFsys::ParseShortAddress("12"), ZRFsys::MakeIp(1, 2, 0, 0));
    EXPECT_EQ(ZRFsys::ParseShortAddress("199"), ZRFsys::MakeIp(1, 99, 0, 0));
    EXPECT_EQ(ZRFsys::ParseShortAddress("10.0.0.7"), ZRFsys::MakeIp(10, 0, 0, 7));
    int a, b, c, d;
    ZRFsys::SplitIp(0xC0A80114, &a, &b, &c, &d);
    EXPECT_EQ((std::vector<int>{a, b, c, d}), (std::vector<int>{192, 168, 1, 20}));
}

class SysFiles : public TempDirTest {};

// The key is matched without regard to case and the address is read right after it. The CRLF line
// ends and the surrounding quotes do not get in the way.
TEST_F(SysFiles, ReadIpFromFileFindsTheKeyWithoutRegardToCase) {
    WriteWholeFile("net.cfg", "name=x\r\nController_IP=192.168.5.7\r\nother=1\n");
    EXPECT_EQ(ZRFsys::ReadIpFromFile("net.cfg", "controller_ip="), ZRFsys::MakeIp(192, 168, 5, 7));
    WriteWholeFile("url.txt", "\"http://10.1.2.3/index.html\"");
    EXPECT_EQ(ZRFsys::ReadIpFromFile("url.txt", "http://"), ZRFsys::MakeIp(10, 1, 2, 3));
    EXPECT_EQ(ZRFsys::ReadIpFromFile("net.cfg", "missing="), 0u);
    EXPECT_EQ(ZRFsys::ReadIpFromFile("nofile.cfg", "x"), 0u);
}

// Both \n and \r\n end a line, with the \r dropped. Text after the last line feed is not counted.
TEST_F(SysFiles, TextLinesEndAtLineFeeds) {
    struct Case {
        std::string content;
        std::vector<std::string> lines;
    } cases[] = {
        {"one\ntwo\nthree\n", {"one", "two", "three"}},
        {"one\r\ntwo\r\n", {"one", "two"}},
        {"one\ntwo", {"one"}},  // the unterminated last line is not a line
        {"", {}},
    };
    for (const Case& c : cases) {
        WriteWholeFile("t.txt", c.content);
        ZRFtextLines t;
        t.Load("t.txt");
        ASSERT_EQ(t.count, static_cast<int>(c.lines.size()));
        for (int i = 0; i < t.count; ++i)
            EXPECT_EQ(t.lines[static_cast<size_t>(i)], c.lines[static_cast<size_t>(i)]);
    }
    // A missing file loads as zero lines, with no error.
    ZRFtextLines missing;
    missing.Load("nothing-here.txt");
    EXPECT_EQ(missing.count, 0);

    WriteWholeFile("t.txt", "a.log;120;2;Starting log\n");
    ZRFtextLines t;
    t.Load("t.txt");
    char *name = nullptr, *size = nullptr, *errors = nullptr, *title = nullptr, *extra = nullptr;
    // Split returns the number of fields found (four here); pointers for fields beyond that are
    // set to null.
    EXPECT_EQ(t.Split(0, ";", &name, &size, &errors, &title, &extra, nullptr), 4);
    EXPECT_STREQ(name, "a.log");
    EXPECT_STREQ(size, "120");
    EXPECT_STREQ(title, "Starting log");
    EXPECT_EQ(extra, nullptr);
    // An index past the loaded lines yields 0 fields.
    EXPECT_EQ(t.Split(5, ";", &name, nullptr), 0);
}

TEST_F(SysFiles, ListFilesSkipsDotFilesAndFoldersAndMatchesWithoutCase) {
    WriteWholeFile("Logs/b.log", "22");
    WriteWholeFile("Logs/A.LOG", "1");
    WriteWholeFile("Logs/c.log", "333");
    WriteWholeFile("Logs/.hidden.log", "x");
    WriteWholeFile("Logs/d.txt", "x");
    fs::create_directories("Logs/sub.log");
    // Times 100 seconds in the past, one second apart, make c.log the oldest and b.log the newest.
    const time_t base = std::time(nullptr) - 100;
    const char* byAge[] = {"Logs/c.log", "Logs/A.LOG", "Logs/b.log"};
    for (int i = 0; i < 3; ++i) {
        timeval times[2] = {{base + i, 0}, {base + i, 0}};
        ASSERT_EQ(utimes(byAge[i], times), 0);
    }
    auto names = [](const std::vector<ZRFfileInfo>& list) {
        std::vector<std::string> out;
        for (const ZRFfileInfo& f : list) out.push_back(f.name);
        return out;
    };
    // The hidden file and the sub.log folder are not listed, so count is 3 and not 5.
    int count = 0;
    EXPECT_EQ(names(ZRFsys::ListFiles("Logs/*.log", &count, ZRFsys::CompareByName)),
              (std::vector<std::string>{"A.LOG", "b.log", "c.log"}));
    EXPECT_EQ(count, 3);
    // A backslash works as a separator, and CompareByTime puts the oldest first.
    EXPECT_EQ(names(ZRFsys::ListFiles("Logs\\*.log", nullptr, ZRFsys::CompareByTime)),
              (std::vector<std::string>{"c.log", "A.LOG", "b.log"}));
    // Lower-case "logs" still finds the Logs folder. Sizes 3, 2 and 1 give the descending order.
    EXPECT_EQ(names(ZRFsys::ListFiles("logs/*.log", nullptr, ZRFsys::CompareBySizeDesc)),
              (std::vector<std::string>{"c.log", "b.log", "A.LOG"}));
    // '|' joins two patterns; "a*" matches A.LOG without regard to case.
    EXPECT_EQ(names(ZRFsys::ListFiles("Logs/*.txt|Logs/a*", nullptr, ZRFsys::CompareByNameDesc)),
              (std::vector<std::string>{"d.txt", "A.LOG"}));
    // count is set to 0 when nothing matches, so it does not keep the earlier 3.
    EXPECT_TRUE(ZRFsys::ListFiles("Nowhere/*.log", &count).empty());
    EXPECT_EQ(count, 0);

    fs::create_directories("tree/x");
    WriteWholeFile("tree/b", "");
    WriteWholeFile("tree/x/a", "");
    // Paths are joined with backslashes, and b is listed before the contents of x.
    const auto all = ZRFsys::ListFilesRecursive(L"tree");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], L"tree\\b");
    EXPECT_EQ(all[1], L"tree\\x\\a");
}

TEST(SysText, Utf8ConversionsAreStrict) {
    EXPECT_EQ(ZRFsys::Utf8ToWide("Gr\xc3\xbc\xc3\x9f"
                                 "e \xe2\x82\xac"),
              L"Grüße €");
    EXPECT_EQ(ZRFsys::WideToUtf8(L"Grüße €"),
              "Gr\xc3\xbc\xc3\x9f"
              "e \xe2\x82\xac");
    // Each of these is malformed: sequences cut short, a byte never valid, an overlong form and an
    // encoded surrogate. Every one must throw domain_error with this exact text.
    for (const char* bad : {"\xc3", "\xff", "\xc0\x80", "\xed\xa0\x80", "a\xe2\x82"}) {
        try {
            ZRFsys::Utf8ToWide(bad);
            ADD_FAILURE() << "accepted malformed input";
        } catch (const std::domain_error& e) {
            EXPECT_STREQ(e.what(), "found invalid unicode in a string");
        }
    }
    // A lone high surrogate is refused in the other direction too.
    EXPECT_THROW(ZRFsys::WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), std::domain_error);
    EXPECT_EQ(ZRFsys::FormatString("%s-%04d", "x", 7), "x-0007");
    // The whole 5000-character result must come back.
    EXPECT_EQ(ZRFsys::FormatString("%s", std::string(5000, 'q').c_str()).size(), 5000u);
}

TEST(SysProcess, RunsProgramsWithoutAShell) {
    // When waiting, a program that cannot be started gives kRunProcessFailed.
    EXPECT_EQ(ZRFsys::RunProcess("no-such-program-here --x", true), ZRFsys::kRunProcessFailed);
    // Without waiting, the result for a missing program is compared with a fixed value instead.
    EXPECT_EQ(static_cast<uint32_t>(ZRFsys::RunProcess("no-such-program-here", false)), 0xb669fd2eu);
    // The quoted text reaches sh as a single argument, and its exit code 3 is returned.
    EXPECT_EQ(ZRFsys::RunProcess("sh -c \"exit 3\"", true), 3);
    EXPECT_EQ(ZRFsys::RunProcess("true", false), 0);
    // Shell syntax is just text: "a; exit 4" reaches sh as one argument of echo.
    EXPECT_EQ(ZRFsys::RunProcess("echo \"a; exit 4\"", true), 0);
    // A program still running when the time limit expires yields kRunProcessFailed.
    EXPECT_EQ(ZRFsys::RunProcess(std::vector<std::string>{"sleep", "5"}, true, 50),
              ZRFsys::kRunProcessFailed);

    // Quotes group words and runs of spaces collapse. A backslash before a quote makes a literal
    // quote, while backslashes before other characters stay as they are. Two backslashes before a
    // quote become one backslash, and the quote then opens a group, so the fifth case gives "a\\b
    // c".
    struct Case {
        const char* line;
        std::vector<std::string> args;
    } cases[] = {
        {"zip -9 -q \"a b.zip\"", {"zip", "-9", "-q", "a b.zip"}},
        {"  x   y  ", {"x", "y"}},
        {"a\\\"b c", {"a\"b", "c"}},
        {"\"C:\\Program Files\\x.exe\" /s", {"C:\\Program Files\\x.exe", "/s"}},
        {"a\\\\\"b c\"", {"a\\b c"}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(ZRFsys::SplitCommandLine(c.line), c.args) << c.line;
}

TEST(SysMachine, AdapterChangesAreRefusedUnlessEnabledAndValid) {
    unsetenv("ZR_ALLOW_NET_CONFIG");
    EXPECT_FALSE(ZRFsys::SetIpAddress("lo", "127.0.0.2", "255.0.0.0", ""));
    setenv("ZR_ALLOW_NET_CONFIG", "1", 1);
    EXPECT_FALSE(ZRFsys::SetIpAddress("lo", "1.2.3.4\" & reboot", "255.255.255.0", ""));
    EXPECT_FALSE(ZRFsys::SetIpAddress("lo", "1.2.3.4", "255.0.255.0", ""));  // not a mask
    EXPECT_FALSE(ZRFsys::SetIpAddress("lo", "1.2.3.4", "255.255.255.0", "gw; rm -rf /"));
    EXPECT_FALSE(ZRFsys::SetIpAddress("-rf", "dhcp", "", ""));
    EXPECT_FALSE(ZRFsys::SetIpAddress("no-such-adapter0", "dhcp", "", ""));
    // The environment belongs to the whole process, so it is cleared for the tests that follow.
    unsetenv("ZR_ALLOW_NET_CONFIG");

    // With ZR_ALLOW_REBOOT unset, both calls return false.
    unsetenv("ZR_ALLOW_REBOOT");
    EXPECT_FALSE(ZRFsys::Reboot());
    EXPECT_FALSE(ZRFsys::PowerOff());

    // The buffer receives the name of the matched adapter, a wildcard included. With no match the
    // result is 0 and the buffer is emptied.
    char name[64] = "x";
    ZRFsys::GetAdapterMac("lo", name);
    EXPECT_STREQ(name, "lo");
    ZRFsys::GetAdapterMac("l*", name);
    EXPECT_STREQ(name, "lo");
    EXPECT_EQ(ZRFsys::GetAdapterMac("no-such-adapter0", name), 0u);
    EXPECT_STREQ(name, "");
    std::string version = "x";
    // A file without version data returns false and clears the output.
    EXPECT_FALSE(ZRFsys::GetFileVersion("/bin/sh", &version));
    EXPECT_TRUE(version.empty());
}

// The front keeps its init state between calls and refuses a second init. Cleanup on both sides of
// each test, a fresh fake and no ZR_EMBEDDED give every test the same starting point.
class WriteFilterFront : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ZRFsys::WriteFilterCleanup();
        g_fakeWriteFilter.Reset();
        unsetenv("ZR_EMBEDDED");
    }
    void TearDown() override {
        ZRFsys::WriteFilterCleanup();
        unsetenv("ZR_EMBEDDED");
        TempDirTest::TearDown();
    }
};

TEST_F(WriteFilterFront, InitResultsFollowTheLibrary) {
    struct Case {
        int library;
        bool embedded;
        // With library result -2, init succeeds but the filter is inactive unless the machine is
        // embedded, in which case init fails. Result -1 fails, yet WriteFilterActive still reports
        // true. EmbeddedMachine is checked only in rows with machineFlags set.
        bool result, active, machineFlags;
    } cases[] = {
        {0, false, true, true, true},    {0, true, true, true, true},     {-2, false, true, false, true},
        {-2, true, false, false, false}, {-1, false, false, true, false},
    };
    for (const Case& c : cases) {
        // Cleanup lets init run again, and Reset sets initCalls back to zero, so the check below
        // counts this case alone.
        ZRFsys::WriteFilterCleanup();
        g_fakeWriteFilter.Reset();
        g_fakeWriteFilter.initResult = c.library;
        if (c.embedded)
            setenv("ZR_EMBEDDED", "1", 1);
        else
            unsetenv("ZR_EMBEDDED");
        // Taken before init, so the version line is counted for this case alone; it is logged even
        // when init fails.
        const uint64_t from = ZRFlog::Instance()->WriteCount();
        EXPECT_EQ(ZRFsys::WriteFilterInit(), c.result) << c.library << " " << c.embedded;
        EXPECT_EQ(ZRFsys::WriteFilterActive(), c.active) << c.library << " " << c.embedded;
        if (c.machineFlags) {
            EXPECT_EQ(ZRFsys::EmbeddedMachine(), c.embedded);
        }
        EXPECT_EQ(LogLinesSince(from, "writefilterlib: version '1.8.5' initializing...").size(), 1u);
        // The second call is refused before it reaches the library, which keeps initCalls at 1.
        EXPECT_FALSE(ZRFsys::WriteFilterInit()) << "a second init is refused";
        EXPECT_EQ(g_fakeWriteFilter.initCalls, 1);
    }
}

// When inactive, a commit reports success but sends nothing to the library, and enabling fails.
TEST_F(WriteFilterFront, CommitsGoToTheLibraryOnlyWhenActive) {
    g_fakeWriteFilter.initResult = -2;
    ASSERT_TRUE(ZRFsys::WriteFilterInit());
    EXPECT_TRUE(ZRFsys::WriteFilterCommit("x.par"));
    EXPECT_TRUE(g_fakeWriteFilter.commits.empty());
    EXPECT_FALSE(ZRFsys::WriteFilterEnable());
    EXPECT_FALSE(ZRFsys::WriteFilterIsEnabled());

    ZRFsys::WriteFilterCleanup();
    g_fakeWriteFilter.Reset();
    ASSERT_TRUE(ZRFsys::WriteFilterInit());
    EXPECT_TRUE(ZRFsys::WriteFilterCommit("x.par"));
    ASSERT_EQ(g_fakeWriteFilter.commits.size(), 1u);
    // A relative path is made absolute against the working folder before it reaches the library.
    EXPECT_EQ(g_fakeWriteFilter.commits[0], fs::current_path().string() + "/x.par");
    EXPECT_TRUE(ZRFsys::WriteFilterIsEnabled());
    EXPECT_TRUE(ZRFsys::WriteFilterEnable());

    g_fakeWriteFilter.commitResult = -1;
    const uint64_t from = ZRFlog::Instance()->WriteCount();
    // A failed commit returns false and logs the path together with the library's code.
    EXPECT_FALSE(ZRFsys::WriteFilterCommit("/abs/y.par"));
    EXPECT_EQ(LogLinesSince(from, "writefilterlib: '/abs/y.par' commit failed (-1)").size(), 1u);

    g_fakeWriteFilter.commits.clear();
    g_fakeWriteFilter.commitResult = 0;
    fs::create_directories("cfg/sub");
    WriteWholeFile("cfg/a", "");
    WriteWholeFile("cfg/sub/b", "");
    // The folder is walked down into sub, giving one commit per file.
    EXPECT_TRUE(ZRFsys::WriteFilterCommitFolder("cfg"));
    EXPECT_EQ(g_fakeWriteFilter.commits.size(), 2u);
    g_fakeWriteFilter.commitResult = -1;
    g_fakeWriteFilter.commits.clear();
    EXPECT_FALSE(ZRFsys::WriteFilterCommitFolder("cfg"));
    // The first failing commit ends the walk, so only one path is recorded.
    EXPECT_EQ(g_fakeWriteFilter.commits.size(), 1u) << "stops at the first failure";
}

}  // namespace
