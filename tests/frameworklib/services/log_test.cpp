// Channel log and log files: line texts, channels, files and their names, splitting, the folder
// clean-up, the index files and the archive.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <regex>

#include "frameworklib/log/zrf_log.h"
#include "services_fixture.h"

namespace fs = std::filesystem;

namespace {

// Helpers that create a log with chosen limits, read entries back from its ring by write number,
// and list the .log files in the Logs folder.
class LogTest : public TempDirTest {
  protected:
    std::string Entry(uint64_t w) {
        ZRFlogEntry e{};
        // The expectation fails when the entry with that write number can no longer be read.
        EXPECT_TRUE(log_->GetEntry(w, &e));
        return e.text;
    }
    std::vector<fs::path> LogFiles() {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator("Logs"))
            if (e.path().extension() == ".log") files.push_back(e.path());
        // Sorting by name fixes the order in which the tests join the files' texts.
        std::sort(files.begin(), files.end());
        return files;
    }
    // Every test builds its own log, so no state carries between tests; the default limits are
    // used when none are given.
    void MakeLog(const ZRFlogLimits& limits = {}) { log_ = std::make_unique<ZRFlog>(limits); }
    // For the tests of the files themselves, which print many lines alike.
    static ZRFlogLimits Unfolded() {
        ZRFlogLimits limits;
        // foldBurst is the number of alike lines written before folding starts (the
        // distinct-events test expects exactly that many written); these tests set it to zero and
        // expect every line to reach the file.
        limits.foldBurst = 0;
        return limits;
    }
    std::unique_ptr<ZRFlog> log_;
};

// Print stores and returns the text with a leading blank and at most 117 characters after it.
TEST_F(LogTest, StoredTextIsBlankAndAtMost117Characters) {
    MakeLog();
    const std::string longText(200, 'a');
    // The last two cases show the cut: 115 a's plus "\n" escaped as two characters make exactly
    // 117 and fit, while 116 a's plus the two-character escape would make 118, so the whole escape
    // and the "b" after it are dropped.
    struct Case {
        std::string message, stored;
    } cases[] = {
        {"x", " x"},
        {"", " "},
        {longText, " " + std::string(117, 'a')},
        // One line each: control characters are escaped, an escape is never cut in half.
        {"x=1\nY=2\r\tz\x01\x7f", " x=1\\nY=2\\r\\tz\\x01\\x7f"},
        {std::string(115, 'a') + "\n", " " + std::string(115, 'a') + "\\n"},
        {std::string(116, 'a') + "\nb", " " + std::string(116, 'a')},
    };
    for (const Case& c : cases) {
        // WriteCount taken before Print is the write number that the new entry receives.
        const uint64_t w = log_->WriteCount();
        const char* returned = log_->Print(0, "%s", c.message.c_str());
        EXPECT_EQ(Entry(w), c.stored);
        EXPECT_EQ(std::string(returned), c.stored);
    }
    // The constructor's first line.
    EXPECT_EQ(Entry(0), " Starting log");
}

// Channel names are compared on their first 15 characters, and registering a name that is already
// known returns its number.
TEST_F(LogTest, ChannelsAreFoundByNameCutTo15Characters) {
    MakeLog();
    const int parms = log_->RegisterChannel("Parms");
    EXPECT_GE(parms, 1);
    EXPECT_EQ(log_->RegisterChannel("Parms"), parms);
    const int a = log_->RegisterChannel("ABCDEFGHIJKLMNOP");  // 16 characters
    EXPECT_EQ(log_->ChannelName(a), "ABCDEFGHIJKLMNO");
    // This name differs from the earlier one only in the 16th character, so the lookup returns the
    // same channel.
    EXPECT_EQ(log_->RegisterChannel("ABCDEFGHIJKLMNOX"), a);
    EXPECT_EQ(log_->ChannelName(0), "ZRF");
    // Parms, the cut name and these 61 names fill the table: a further new name gets 0, while an
    // existing name is still found.
    for (int i = 0; i < 61; ++i) EXPECT_GT(log_->RegisterChannel(("c" + std::to_string(i)).c_str()), 0);
    EXPECT_EQ(log_->RegisterChannel("one too many"), 0);
    EXPECT_EQ(log_->RegisterChannel("Parms"), parms);
    // A number outside the table is printed on channel 0.
    const uint64_t w = log_->WriteCount();
    // Channel 99 is outside the table, so the line is stored on channel 0.
    log_->Print(99, "stray");
    ZRFlogEntry e{};
    ASSERT_TRUE(log_->GetEntry(w, &e));
    EXPECT_EQ(e.channel, 0);
}

// Stop with no file open leaves the writer running and creates no .log file.
TEST_F(LogTest, StopWithoutFileLeavesWriterRunning) {
    MakeLog();
    log_->Stop();
    EXPECT_TRUE(log_->Running());
    EXPECT_TRUE(LogFiles().empty());
}

TEST_F(LogTest, LinesReachTheFileWithErrorIndexAndHistory) {
    MakeLog();
    log_->SetVersion("2.3.15");
    // The index thread is started before OpenFile, so it is in place when the first lines are
    // written.
    CreateErrorLogThread(log_.get());  // no index files yet: both are made (empty) and opened
    log_->OpenFile(false);
    ASSERT_TRUE(log_->IsFileOpen());
    const int ch = log_->RegisterChannel("Test");
    log_->Print(ch, "hello %d", 42);
    log_->Print(ch, "SetError: #904 boom");
    log_->Flush();
    const std::string name = log_->CurrentFileName();
    // File names are the opening time, with dots between hours, minutes and seconds.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(20\d\d-\d\d-\d\d \d\d\.\d\d\.\d\d\.log)"))) << name;
    const auto lines = SplitLines(ReadWholeFile("Logs/" + name));
    ASSERT_GE(lines.size(), 3u);
    // Everything still in the ring reaches the first file, oldest first.
    EXPECT_NE(lines[0].find("ZRF:  Starting log"), std::string::npos);
    // Each file line holds the date, the time with milliseconds, the channel name, and then the
    // stored text.
    const std::regex lineForm(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} Test:  hello 42)");
    int helloAt = -1, errorAt = -1;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (std::regex_match(lines[i], lineForm)) helloAt = static_cast<int>(i);
        if (lines[i].find("SetError: #904 boom") != std::string::npos) errorAt = static_cast<int>(i);
    }
    EXPECT_GE(helloAt, 0);
    ASSERT_GE(errorAt, 0);
    const std::string index = ReadWholeFile("Logs/errors.index");
    // The index line holds the file name, the zero-based line number in that file and the whole
    // line, so it matches errorAt as found by SplitLines.
    EXPECT_EQ(index, name + ";" + std::to_string(errorAt) + ";" + lines[errorAt] + "\n");

    log_->Stop();
    // The history line is written when the file is closed: file name, size, a flag, and the first
    // line's text with the version. The flag is 1 here and in the rebuilt a.log, both of which
    // hold a SetError line, and 0 in the files without one.
    const auto history = SplitLines(ReadWholeFile("Logs/history.index"));
    ASSERT_EQ(history.size(), 1u);
    const auto size = fs::file_size("Logs/" + name);
    EXPECT_EQ(history[0], name + ";" + std::to_string(size) + ";1;Starting log Version 2.3.15");
}

TEST_F(LogTest, FileOfOneMebibyteContinuesInPartTwo) {
    // Printing continues until the file reaches 1 MiB and the log opens part 2.
    MakeLog(Unfolded());
    CreateErrorLogThread(log_.get());
    log_->OpenFile(false);
    const std::string first = log_->CurrentFileName();
    const std::string text(100, 'z');
    // Below the ring's size per batch, so nothing is overtaken.
    for (int round = 0; round < 5 && log_->PartNumber() == 1; ++round) {
        // Each line is the 100 z's, a blank and the counter, so a batch of 4000 adds about 420 KB;
        // the limit is passed in the third batch, and the five-batch bound stops the loop should
        // splitting never happen.
        for (int i = 0; i < 4000; ++i) log_->Print(0, "%s %d", text.c_str(), i);
        log_->Flush();
    }
    log_->Flush();
    ASSERT_EQ(log_->PartNumber(), 2u);
    const std::string second = log_->CurrentFileName();
    ASSERT_NE(second, first);
    const std::string firstText = ReadWholeFile("Logs/" + first);
    const std::string close = "---------- Automatic log close ----------";
    // The first part passes 1048576 bytes, and the close marker is its last bytes, with no newline
    // after it.
    ASSERT_GT(firstText.size(), 1048576u);
    EXPECT_EQ(firstText.substr(firstText.size() - close.size()), close);
    const auto secondLines = SplitLines(ReadWholeFile("Logs/" + second));
    ASSERT_FALSE(secondLines.empty());
    EXPECT_NE(secondLines[0].find("ZRF:  continued from previous log (part 2)"), std::string::npos);
    const auto history = SplitLines(ReadWholeFile("Logs/history.index"));
    ASSERT_EQ(history.size(), 1u);
    // No version was set, so the history text stops after "Version ".
    EXPECT_EQ(history[0], first + ";" + std::to_string(firstText.size()) + ";0;Starting log Version ");
    EXPECT_EQ(log_->LostLines(), 0u);
}

TEST_F(LogTest, OpeningInTheSameSecondKeepsTheEarlierFile) {
    MakeLog();
    // Files for this second and the next few exist already: the new file must not replace them.
    const time_t now = std::time(nullptr);
    std::vector<std::string> existing;
    for (time_t t = now; t < now + 5; ++t) {
        tm local{};
        localtime_r(&t, &local);
        char name[64];
        // The year is printed as its last two digits after "20", the same form as the log's own
        // names.
        std::snprintf(name, sizeof name, "20%02d-%02d-%02d %02d.%02d.%02d.log", local.tm_year % 100,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        WriteWholeFile(std::string("Logs/") + name, "earlier part\n");
        existing.push_back(name);
    }
    log_->OpenFile(false);
    ASSERT_TRUE(log_->IsFileOpen());
    const std::string name = log_->CurrentFileName();
    // The new file's name gets a dash and a number added instead of overwriting a file that
    // already exists.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(20\d\d-\d\d-\d\d \d\d\.\d\d\.\d\d-\d+\.log)"))) << name;
    log_->Flush();
    for (const std::string& e : existing) EXPECT_EQ(ReadWholeFile("Logs/" + e), "earlier part\n");
}

TEST_F(LogTest, OverrunIsCountedAndNotedInTheFile) {
    MakeLog(Unfolded());
    // Including the constructor's line, the ring receives kRingSize + 101 entries; because it
    // holds kRingSize, the oldest 101 are overwritten before any file is open.
    for (int i = 0; i < ZRFlog::kRingSize + 100; ++i) log_->Print(0, "line %d", i);
    log_->OpenFile(false);
    log_->Flush();
    EXPECT_EQ(log_->LostLines(), 101u);  // the constructor's line and the first 100
    const auto lines = SplitLines(ReadWholeFile("Logs/" + log_->CurrentFileName()));
    ASSERT_EQ(lines.size(), static_cast<size_t>(ZRFlog::kRingSize) + 1);
    EXPECT_NE(lines[0].find("log overrun, 101 lines lost"), std::string::npos);
    EXPECT_NE(lines[1].find("ZRF:  line 100"), std::string::npos);
    EXPECT_NE(lines.back().find("line " + std::to_string(ZRFlog::kRingSize + 99)), std::string::npos);
}

TEST_F(LogTest, AFloodIsFoldedAndCannotPushOutWhatCameBefore) {
    // Small files and folder, so that an unfolded flood would rotate the first file away.
    ZRFlogLimits limits;
    limits.splitBytes = 64 * 1024;
    limits.folderBytes = 256 * 1024;
    // The split and folder limits are small enough that an unfolded flood would rotate the first
    // file away.
    limits.foldReportMs = 0;  // every count is said at the writer's next turn
    MakeLog(limits);
    log_->OpenFile(false);
    log_->Print(0, "HTTP: log-in failed from %s (%d in a row)", "192.0.2.7", 1);
    log_->Print(0, "before the flood");
    // Two floods of one line each: a formatted line, and one caller's own ready-made line.
    constexpr int kFlood = 100000;
    for (int i = 0; i < kFlood; ++i) {
        log_->Print(3, "StatusPort: xrq=%d, reply_len=%d", 7, 12);
        log_->Print(4, "%s", "Disconnected from 127.0.0.9");
    }
    log_->Print(0, "after the flood");
    log_->Stop();

    uint64_t bytes = 0;
    std::string all;
    for (const fs::path& f : LogFiles()) {
        bytes += fs::file_size(f);
        all += ReadWholeFile(f.string());
    }
    // All the files together stay below one split size, so the lines written before the flood are
    // never rotated out.
    EXPECT_LT(bytes, 64u * 1024u) << "the flood filled the folder";
    EXPECT_NE(all.find("log-in failed from 192.0.2.7 (1 in a row)"), std::string::npos);
    EXPECT_NE(all.find("before the flood"), std::string::npos);
    EXPECT_NE(all.find("after the flood"), std::string::npos);
    // Every line of each flood is in the files once: written, or counted in a report.
    for (const char* source : {"StatusPort: xrq=", "Disconnected from "}) {
        uint64_t written = 0, counted = 0;
        for (const std::string& line : SplitLines(all)) {
            std::smatch m;
            // Report lines are matched before plain lines, because each report repeats the folded
            // text after "the last:" and must not also count as written.
            if (std::regex_search(line, m, std::regex(R"(:\s+(\d+) more like this in \d+ s, the last: (.*)$)"))) {
                // rfind at 0 tests whether the report's last text begins with this flood's source.
                if (m[2].str().rfind(source, 0) == 0) counted += std::stoull(m[1].str());
            } else if (line.find(source) != std::string::npos) {
                ++written;
            }
        }
        EXPECT_GT(written, 0u) << source;
        // The lines written plus the counts in the reports must add up to exactly kFlood: no line
        // is dropped without being counted.
        EXPECT_EQ(written + counted, static_cast<uint64_t>(kFlood)) << source;
    }
    EXPECT_EQ(log_->LostLines(), 0u);
}

TEST_F(LogTest, DistinctEventsEachKeepTheirLineAmidFloods) {
    // Failed log-ins from many addresses, an attacker's few among them, and prints of many
    // layouts, interleaved with a flood of one repeated line: every distinct line is in the
    // file exactly once, only the repeated one is folded.
    ZRFlogLimits limits;
    // Only foldReportMs is changed; foldBurst keeps its default, which the count of written lines
    // is checked against.
    limits.foldReportMs = 0;
    MakeLog(limits);
    log_->OpenFile(false);
    std::vector<std::string> expected;
    constexpr int kRepeats = 400;
    for (int i = 0; i < 70; ++i) {
        char line[120];
        if (i < 60) {
            char address[32];
            // Sixty distinct addresses, one per round in the first 60 rounds.
            std::snprintf(address, sizeof address, "127.1.%d.%d", i / 10, i % 10 + 1);
            std::snprintf(line, sizeof line, "HTTP: log-in failed from %s (1 in a row)", address);
            log_->Print(0, "HTTP: log-in failed from %s (%d in a row)", address, 1);
            expected.push_back(line);
        }
        // In rounds 5, 25 and 45 one further address fails again, with counts 1, 2 and 3, so those
        // three lines differ only in their count.
        if (i % 20 == 5 && i < 60) {
            std::snprintf(line, sizeof line, "HTTP: log-in failed from 127.77.1.1 (%d in a row)", i / 20 + 1);
            log_->Print(0, "HTTP: log-in failed from %s (%d in a row)", "127.77.1.1", i / 20 + 1);
            expected.push_back(line);
        }
        char layout[32];
        std::snprintf(layout, sizeof layout, "layout_%03d", i);
        log_->Print(5, "Start new print: %s", layout);
        expected.push_back(std::string("Start new print: ") + layout);
        // Six repeats per round (400 / 70 + 1), 420 in all.
        for (int k = 0; k < kRepeats / 70 + 1; ++k) log_->Print(3, "StatusPort: xrq=%d, reply_len=%d", 7, 12);
    }
    log_->Stop();

    std::string all;
    for (const fs::path& f : LogFiles()) all += ReadWholeFile(f.string());
    const std::vector<std::string> lines = SplitLines(all);
    for (const std::string& text : expected) {
        int found = 0;
        for (const std::string& line : lines) {
            const size_t at = line.find(text);
            // A line counts only when the text ends it and it is not a report, because a report
            // carries its last text at its end.
            if (at != std::string::npos && at + text.size() == line.size() && line.find("more like this") == std::string::npos)
                ++found;
        }
        EXPECT_EQ(found, 1) << text;
    }
    // 60 first failures, 3 repeats from the one address and 70 layouts.
    EXPECT_EQ(expected.size(), 60u + 3u + 70u);
    uint64_t written = 0, counted = 0;
    for (const std::string& line : lines) {
        std::smatch m;
        if (std::regex_search(line, m, std::regex(R"(:\s+(\d+) more like this in \d+ s, the last: (.*)$)")))
            counted += std::stoull(m[1].str());
        else if (line.find("StatusPort: xrq=7, reply_len=12") != std::string::npos)
            ++written;
    }
    EXPECT_EQ(written, static_cast<uint64_t>(limits.foldBurst));
    // The repeated line is checked as a whole: foldBurst lines are written, and the reports count
    // the rest of the 420.
    EXPECT_EQ(written + counted, 70u * (kRepeats / 70 + 1));
}

// Records of what was done are never folded, however alike and however many; failed log-ins,
// which anybody can cause from as many addresses as they have, are bounded all together: a
// guessing crowd cannot fill the folder, and each one beyond the budget is still counted.
TEST_F(LogTest, RecordsAreKeptWholeAndAnonymousOnesBoundedInAll) {
    // PrintRecord lines are never folded, even with a fold burst of 2. PrintAnonymousRecord lines
    // share one budget of 5, and with an hour's refill time none is added back during the test.
    ZRFlogLimits limits;
    limits.foldBurst = 2;
    limits.foldReportMs = 0;
    limits.anonymousBurst = 5;
    limits.anonymousRefillMs = 3600000;
    MakeLog(limits);
    log_->OpenFile(false);
    constexpr int kChanges = 120;
    // Odd and even rounds alternate between the two texts, so any folding or reordering would
    // break the alternation.
    for (int i = 0; i < kChanges; ++i)
        log_->PrintRecord(0, "Speed changed from %d to %d", i % 2 ? 32 : 16, i % 2 ? 16 : 32);
    // One longer than a line: it goes on in the lines right after it.
    std::string peers;
    // peers is 101 characters (nine 9-character entries and two of 10), so the record comes to 428
    // characters and 431 after escaping, far beyond the 117 of one line.
    for (int i = 1; i <= 11; ++i) peers += "10.0.1." + std::to_string(i) + ",";
    const std::string longRecord = "Peers changed from " + peers + "\x01" + peers + " to " + peers + peers;
    log_->PrintRecord(0, "%s", longRecord.c_str());
    constexpr int kGuesses = 40;
    for (int i = 0; i < kGuesses; ++i)
        log_->PrintAnonymousRecord(0, "HTTP: log-in failed from 127.9.%d.%d (1 in a row)", i / 200, i % 200 + 1);
    log_->Stop();

    std::string all;
    for (const fs::path& f : LogFiles()) all += ReadWholeFile(f.string());
    int changes = 0, guesses = 0;
    std::string joined;  // the long record's lines, put together again
    uint64_t counted = 0;
    std::string order;
    for (const std::string& line : SplitLines(all)) {
        std::smatch m;
        // The report is checked first because it also contains "log-in failed from"; it names the
        // fortieth guess as the last.
        if (std::regex_search(line, m, std::regex(R"(:\s+(\d+) more records of clients without an account in \d+ s, the last: HTTP: log-in failed from 127\.9\.0\.40 )")))
            counted += std::stoull(m[1].str());
        else if (line.find("log-in failed from") != std::string::npos)
            ++guesses;
        else if (line.find(" Peers changed from ") != std::string::npos)
            joined = line.substr(line.find("Peers changed from "));
        else if (!joined.empty() && line.find("ZRF:  ... ") != std::string::npos)
            joined += line.substr(line.find("ZRF:  ... ") + 10);
        else if (line.find("Speed changed from") != std::string::npos) {
            ++changes;
            // Even rounds print "from 16 to 32" and give 'a', so the expected order is a, b, a, b.
            order += line.find("from 16 to 32") != std::string::npos ? 'a' : 'b';
        }
    }
    EXPECT_EQ(changes, kChanges);
    std::string escaped = longRecord;
    // The control byte comes back as its four-character escape, as in single lines.
    escaped.replace(escaped.find('\x01'), 1, "\\x01");
    EXPECT_EQ(joined, escaped);
    std::string alternating;
    for (int i = 0; i < kChanges; ++i) alternating += i % 2 ? 'b' : 'a';
    EXPECT_EQ(order, alternating) << "each change in its order";
    // No fold report at all: every record was written.
    EXPECT_EQ(all.find("more like this"), std::string::npos);
    EXPECT_EQ(guesses, limits.anonymousBurst);
    EXPECT_EQ(guesses + counted, static_cast<uint64_t>(kGuesses));
    // 40 guesses minus the budget of 5 leaves 35 left out, the same number the reports count.
    EXPECT_EQ(log_->AnonymousRecordsLeftOut(), static_cast<uint64_t>(kGuesses - limits.anonymousBurst));
}

TEST_F(LogTest, CleanLogKeepsTheNewest100MiB) {
    const time_t base = std::time(nullptr) - 100000;
    // 101 files of 1 MiB each, with modification times a minute apart, so f000 is the oldest.
    for (int i = 0; i < 101; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "Logs/f%03d.log", i);
        WriteWholeFile(name, "");
        fs::resize_file(name, 1048576);  // sparse
        timeval times[2] = {{base + i * 60, 0}, {base + i * 60, 0}};
        ASSERT_EQ(utimes(name, times), 0);
    }
    // A file without the .log extension does not count toward the limit and is kept.
    WriteWholeFile("Logs/notes.txt", "not a log");
    CleanLog();
    // 101 MiB is over the 100 MiB limit; removing the oldest file leaves exactly 100 MiB.
    EXPECT_FALSE(fs::exists("Logs/f000.log"));  // the oldest one crosses the limit
    for (int i = 1; i < 101; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "Logs/f%03d.log", i);
        EXPECT_TRUE(fs::exists(name)) << name;
    }
    EXPECT_TRUE(fs::exists("Logs/notes.txt"));
}

// With history.index missing, starting the index thread rebuilds both index files from the
// existing .log files and replaces the stale errors.index.
TEST_F(LogTest, MissingHistoryIndexRebuildsBothIndexes) {
    WriteWholeFile("Logs/a.log",
                   "01/01/26 10:00:00.000 ZRF:  Starting log\n"
                   "01/01/26 10:00:00.001 ZRF:  Booting Version 1.2.3\n"
                   "01/01/26 10:00:00.002 App:  SetError: #12 jam\n");
    WriteWholeFile("Logs/b.log",
                   "01/01/26 11:00:00.000 ZRF:  continued from previous log (part 2)\r\n"
                   "01/01/26 11:00:00.001 ZRF:  x\r\n");
    WriteWholeFile("Logs/c.log", "");
    WriteWholeFile("Logs/errors.index", "stale\n");
    const time_t base = std::time(nullptr) - 1000;
    const char* order[] = {"Logs/a.log", "Logs/b.log", "Logs/c.log"};
    // The modification times set the order in which the rebuilt history lists the files.
    for (int i = 0; i < 3; ++i) {
        timeval times[2] = {{base + i, 0}, {base + i, 0}};
        ASSERT_EQ(utimes(order[i], times), 0);
    }
    MakeLog();
    CreateErrorLogThread(log_.get());
    // a.log starts a log and takes its version from the Booting line; b.log is a continuation with
    // flag 0; the empty c.log gets size 0 and "Empty log".
    EXPECT_EQ(ReadWholeFile("Logs/history.index"), "a.log;" + std::to_string(fs::file_size("Logs/a.log")) +
                                                       ";1;Starting log Version 1.2.3\n"
                                                       "b.log;" +
                                                       std::to_string(fs::file_size("Logs/b.log")) +
                                                       ";0;continued from previous log (part 2)\n"
                                                       "c.log;0;0;Empty log\n");
    // The SetError line is the third line of a.log, hence number 2.
    EXPECT_EQ(ReadWholeFile("Logs/errors.index"), "a.log;2;01/01/26 10:00:00.002 App:  SetError: #12 jam\n");
    // From now on the writer appends to them.
    log_->OpenFile(false);
    log_->Print(0, "SetError: later");
    log_->Flush();
    const auto index = SplitLines(ReadWholeFile("Logs/errors.index"));
    ASSERT_EQ(index.size(), 2u);
    // The new error line is appended after the rebuilt one and names the current file.
    EXPECT_EQ(index[1].rfind(log_->CurrentFileName() + ";", 0), 0u);
}

TEST_F(LogTest, ZipLogsArchivesTheLogsFolder) {
    // The test is skipped when no zip program is installed in either of the usual places.
    if (access("/usr/bin/zip", X_OK) != 0 && access("/bin/zip", X_OK) != 0)
        GTEST_SKIP() << "zip not installed";
    MakeLog();
    log_->OpenFile(false);
    log_->Print(0, "to be archived");
    int size = -1;
    auto bytes = log_->ZipLogs(&size);
    ASSERT_NE(bytes, nullptr);
    ASSERT_GT(size, 4);
    // Every zip local file header begins with the bytes PK\x03\x04.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.get()), 4), std::string("PK\x03\x04", 4));
    const std::string archive(reinterpret_cast<const char*>(bytes.get()), static_cast<size_t>(size));
    // Entry names in the archive keep the Logs/ folder prefix.
    EXPECT_NE(archive.find("Logs/" + log_->CurrentFileName()), std::string::npos);
    // ZipLogs leaves no archive file in the working folder after returning the bytes.
    EXPECT_FALSE(fs::exists("logs_machine.zip"));
}

}  // namespace
