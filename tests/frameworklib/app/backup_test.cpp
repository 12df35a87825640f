// Parameter backups: the file format, making and reading, the older parameter file, restoring
// whole and by selection, and uploads that must be refused before anything is written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "frameworklib/app/zrf_backup.h"
#include "frameworklib/parameters/zrf_parm.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each test runs in its own temporary folder with two parameter files and an accounts file, so
// every backup made here has the same three present sources: 13, 10 and 8 bytes long.
class Backups : public apptest::InTempDir {
  protected:
    void SetUp() override {
        InTempDir::SetUp();
        WriteFile("Settings.par", "Settings.A=1\n");
        WriteFile("Heads.par", "Heads.B=2\n");
        WriteFile("admins.dat", "accounts");
    }

    // Builds one list item for WriteBackup; snprintf truncates to the fixed path and title arrays
    // and terminates them, so a long test string cannot overrun the record.
    static ZRFbackupEntry Item(const char* path, const char* title) {
        ZRFbackupEntry e;
        std::snprintf(e.path, sizeof e.path, "%s", path);
        std::snprintf(e.title, sizeof e.title, "%s", title);
        return e;
    }

    // [TITLE], Settings.par, a missing file, Heads.par, admins.dat, as file bytes.
    Bytes Made() {
        // WriteBackup takes no count, so the trailing empty entry marks where the list stops; the
        // missing file sits between present ones so its removal shows without disturbing the order
        // of the rest.
        const ZRFbackupEntry items[] = {Item("[TITLE]", "Parameters"),  Item("Settings.par", "Settings"),
                                        Item("Missing.par", "Missing"), Item("Heads.par", "Heads"),
                                        Item("admins.dat", "Accounts"), ZRFbackupEntry{}};
        std::unique_ptr<ZRFbackup> b(ZRFapp::WriteBackup("Machine 7", items));
        EXPECT_TRUE(b);
        // When WriteBackup fails, EXPECT_TRUE has already recorded it, and callers get an empty
        // buffer instead of dereferencing null.
        return b ? b->FileBytes() : Bytes{};
    }

    // Every file of the folder with its contents.
    std::map<std::string, std::string> Folder() {
        // Keyed by full path and ordered, so two snapshots compare equal only if the same files,
        // subfolders and any stray temporaries included, exist with identical contents.
        std::map<std::string, std::string> files;
        for (const auto& f : std::filesystem::recursive_directory_iterator(dir_))
            if (f.is_regular_file()) files[f.path().string()] = ReadFile(f.path().string());
        return files;
    }

    // memcpy reads a field at any offset without an aligned load; values come in host byte order,
    // which matches the file's byte-wise little-endian checks below only on a little-endian host.
    static int32_t I32(const Bytes& b, size_t at) {
        int32_t v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    }
    static void SetI32(Bytes& b, size_t at, int32_t v) { std::memcpy(b.data() + at, &v, 4); }
    static void SetI16(Bytes& b, size_t at, int16_t v) { std::memcpy(b.data() + at, &v, 2); }
};

TEST_F(Backups, MadeFromPresentFilesWithTheRecordedLayout) {
    const Bytes b = Made();
    // Marker, two files, the accounts: the missing file is left out.
    ASSERT_GE(b.size(), 48u);
    EXPECT_EQ(b[0] | (b[1] << 8), 100);
    // The count is 4: the [TITLE] marker, Settings.par, Heads.par and admins.dat; Missing.par was
    // dropped because its file is absent.
    EXPECT_EQ(b[2] | (b[3] << 8), 4);
    EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 4), "Machine 7");
    const int32_t raw = I32(b, 40), packed = I32(b, 44);
    // Raw size is the present file lengths summed: 13 + 10 + 8 = 31; the [TITLE] marker adds no
    // bytes.
    EXPECT_EQ(raw, 13 + 10 + 8);
    // 136 + 88 * 4 equals 48 + 88 * 5: the compressed data starts one 88-byte slot past the four
    // counted entries, and the file ends exactly after the packed bytes.
    EXPECT_EQ(static_cast<int>(b.size()), 136 + 88 * 4 + packed);
    EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 48), "[TITLE]");
    EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 48 + 36), "Parameters");
    EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 48 + 88), "Settings.par");
    // Within an entry the path takes the first 36 bytes, the title starts at 36 and the stored
    // size sits at 84; here Settings.par's 13 bytes.
    EXPECT_EQ(I32(b, 48 + 88 + 84), 13);
    // Heads.par sits right after Settings.par in slot 2, so the missing file left no gap.
    EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 48 + 2 * 88), "Heads.par");
    uLongf n = static_cast<uLongf>(raw);
    std::string data(raw, 0);
    // The body is one zlib stream that decompresses to the files concatenated in list order with
    // no separators; only the entry sizes split it again.
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(data.data()), &n, b.data() + 136 + 88 * 4, packed), Z_OK);
    EXPECT_EQ(data, "Settings.A=1\nHeads.B=2\naccounts");

    // Written and read back.
    std::unique_ptr<ZRFbackup> made(ZRFapp::ReadBackupData(b.data(), b.size(), nullptr));
    ASSERT_TRUE(made);
    ASSERT_EQ(made->entries.size(), 4u);
    EXPECT_EQ(std::string(made->data.begin(), made->data.end()), data);
    WriteFile("copy.zrfbk", std::string(b.begin(), b.end()));
    std::string message;
    std::unique_ptr<ZRFbackup> read(ZRFapp::ReadBackup("copy.zrfbk", &message));
    ASSERT_TRUE(read) << message;
    EXPECT_EQ(read->data, made->data);
    // Failures come back as the message text; a 10-byte file is shorter than the 48-byte header
    // and is rejected as an invalid header.
    EXPECT_FALSE(ZRFapp::ReadBackup("none.zrfbk", &message));
    EXPECT_EQ(message, "<Backup file not found>");
    WriteFile("short.zrfbk", "0123456789");
    EXPECT_FALSE(ZRFapp::ReadBackup("short.zrfbk", &message));
    EXPECT_EQ(message, "<Invalid backup file header>");
}

TEST_F(Backups, RestoresWholeOrBySelectionButNeverTheAccounts) {
    const Bytes b = Made();
    WriteFile("backup.zrfbk", std::string(b.begin(), b.end()));
    auto change = [&] {
        WriteFile("Settings.par", "Settings.A=9\n");
        WriteFile("Heads.par", "Heads.B=9\n");
        WriteFile("admins.dat", "changed");
    };
    std::string message;

    change();
    // The selection is indexed by entry position as read back: 0 [TITLE], 1 Settings.par, 2
    // Heads.par, 3 admins.dat; only index 2 is set, so Settings.par must keep its changed text.
    std::vector<char> selection(1024, 0);
    selection[2] = 1;  // Heads.par only
    ZRFapp app;
    EXPECT_TRUE(app.RestoreBackup("backup.zrfbk", selection.data(), &message)) << message;
    EXPECT_EQ(ReadFile("Settings.par"), "Settings.A=9\n");
    EXPECT_EQ(ReadFile("Heads.par"), "Heads.B=2\n");

    change();
    // "*" selects every entry, yet admins.dat keeps its changed content: a restore does not write
    // the accounts.
    EXPECT_TRUE(app.RestoreBackup("backup.zrfbk", "*", &message));
    EXPECT_EQ(ReadFile("Settings.par"), "Settings.A=1\n");
    EXPECT_EQ(ReadFile("Heads.par"), "Heads.B=2\n");
    EXPECT_EQ(ReadFile("admins.dat"), "changed");

    change();
    // Selecting every index through the array also leaves admins.dat alone, so the exclusion does
    // not hang on the "*" form.
    selection.assign(1024, 1);
    EXPECT_TRUE(app.RestoreBackup("backup.zrfbk", selection.data(), &message));
    EXPECT_EQ(ReadFile("Settings.par"), "Settings.A=1\n");
    EXPECT_EQ(ReadFile("admins.dat"), "changed");
}

TEST_F(Backups, HostileUploadsAreRefusedWithNothingWritten) {
    // Each case starts from a valid backup and damages one field, so a refusal can only come from
    // that field.
    const Bytes good = Made();
    const int32_t packed = I32(good, 44);
    const size_t dataAt = 136 + 88 * 4;
    // A backup of one file whose stored path is `path`.
    auto withPath = [&](const char* path) {
        // Makes a real one-file backup, removes the source so the folder snapshot is not changed
        // by it, then overwrites the 36-byte path field with the given path, cut to 36 bytes if
        // longer.
        WriteFile("tmp.par", "x=1\n");
        const ZRFbackupEntry items[] = {Item("tmp.par", "T"), ZRFbackupEntry{}};
        std::unique_ptr<ZRFbackup> one(ZRFapp::WriteBackup("h", items));
        std::filesystem::remove("tmp.par");
        Bytes b = one->FileBytes();
        std::memset(b.data() + 48, 0, 36);
        std::memcpy(b.data() + 48, path, std::min<size_t>(std::strlen(path), 36));
        return b;
    };
    struct Case {
        const char* what;
        std::function<Bytes()> make;
    };
    const std::vector<Case> cases = {
        {"raw size larger than the entries",
         [&] {
             Bytes b = good;
             // The raw size no longer equals the sum of entry sizes (31), here too large and in
             // the next case too small.
             SetI32(b, 40, I32(b, 40) + 5);
             return b;
         }},
        {"raw size smaller than the entries",
         [&] {
             Bytes b = good;
             SetI32(b, 40, I32(b, 40) - 5);
             return b;
         }},
        {"entry size beyond the data",
         [&] {
             Bytes b = good;
             // 1 << 20 bytes for Settings.par exceeds the 31 decompressed bytes.
             SetI32(b, 48 + 88 + 84, 1 << 20);
             return b;
         }},
        {"negative entry size",
         [&] {
             Bytes b = good;
             SetI32(b, 48 + 88 + 84, -13);
             return b;
         }},
        {"negative count",
         [&] {
             Bytes b = good;
             // The count is a signed 16-bit field; -3 and 30000 both describe a list that does not
             // fit the file.
             SetI16(b, 2, -3);
             return b;
         }},
        {"count beyond the list",
         [&] {
             Bytes b = good;
             SetI16(b, 2, 30000);
             return b;
         }},
        {"negative packed size",
         [&] {
             Bytes b = good;
             SetI32(b, 44, -1);
             return b;
         }},
        {"packed size beyond the file",
         [&] {
             Bytes b = good;
             SetI32(b, 44, packed + 100);
             return b;
         }},
        {"huge raw size",
         [&] {
             Bytes b = good;
             // Taken at face value, 0x7fffffff would ask for a buffer of about 2 GiB.
             SetI32(b, 40, 0x7fffffff);
             return b;
         }},
        {"truncated body",
         [&] {
             Bytes b = good;
             b.resize(b.size() - 5);
             return b;
         }},
        {"truncated list",
         [&] {
             Bytes b = good;
             // 100 bytes hold the 48-byte header and only part of the first 88-byte entry.
             b.resize(100);
             return b;
         }},
        {"corrupt body",
         [&] {
             Bytes b = good;
             // Starts two bytes into the compressed data, past the zlib header, so the stream
             // fails inside the body.
             for (size_t i = dataAt + 2; i < b.size(); ++i) b[i] ^= 0x5a;
             return b;
         }},
        {"path without terminator",
         [&] {
             Bytes b = good;
             // Fills the whole 36-byte path field of Settings.par's entry with no terminating
             // zero; the next case does the same to the 44-byte title.
             std::memset(b.data() + 48 + 88, 'A', 36);
             return b;
         }},
        {"title without terminator",
         [&] {
             Bytes b = good;
             std::memset(b.data() + 48 + 88 + 36, 'A', 44);
             return b;
         }},
        {"parent folder", [&] { return withPath("../escape.par"); }},
        {"nested parent folder", [&] { return withPath("Media/../../escape.par"); }},
        {"absolute path", [&] { return withPath("/tmp/varnolt-escape.par"); }},
        {"backslashes", [&] { return withPath("..\\escape.par"); }},
        {"drive letter", [&] { return withPath("C:escape.par"); }},
        {"not a parameter file", [&] { return withPath("varnolt"); }},
        {"user accounts", [&] { return withPath("users.dat"); }},
        {"administrator accounts", [&] { return withPath("admins.dat"); }},
    };
    ZRFapp app;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes b = c.make();
        WriteFile("upload.bkfile", std::string(b.begin(), b.end()));
        const auto before = Folder();
        std::string message;
        // The result is not checked: whatever RestoreBackup returns, the folder must match its
        // snapshot byte for byte, and no file may appear at the outside targets.
        app.RestoreBackup("upload.bkfile", "*", &message);
        EXPECT_EQ(Folder(), before);
        // The parent of the test folder is where "../escape.par" would land.
        EXPECT_FALSE(std::filesystem::exists(dir_.parent_path() / "escape.par"));
        EXPECT_FALSE(std::filesystem::exists("/tmp/varnolt-escape.par"));
    }
}

TEST_F(Backups, OlderParameterFileConvertsToSections) {
    // Builds an older parameter file by hand: a 3884-byte header with the host name at 4, a time
    // at 36, raw size at 40, 64-byte entries from 44 (title at 24, size at 60), a media list from
    // 2092 (size at 24), then the zlib body.
    const std::string parms = "A=1\nB=2\n", media = "M";
    uLongf packed = 1000;
    Bytes z(packed);
    const std::string raw = parms + media;
    ASSERT_EQ(compress2(z.data(), &packed, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9), Z_OK);
    Bytes b(3884, 0);
    std::memcpy(b.data() + 4, "old", 3);
    SetI32(b, 36, 1234);
    // Raw size 9: two 4-byte parameter files plus the 1-byte media file, matching the entry sizes
    // set below.
    SetI32(b, 40, static_cast<int32_t>(raw.size()));
    std::memcpy(b.data() + 44, "One.par", 7);
    std::memcpy(b.data() + 44 + 24, "First", 5);
    SetI32(b, 44 + 60, 4);
    std::memcpy(b.data() + 44 + 64, "Two.par", 7);
    std::memcpy(b.data() + 44 + 64 + 24, "Second", 6);
    SetI32(b, 44 + 64 + 60, 4);
    std::memcpy(b.data() + 2092, "paper.med", 9);
    SetI32(b, 2092 + 24, 1);
    // compress2 set packed to the real compressed length, so only those bytes are appended.
    b.insert(b.end(), z.begin(), z.begin() + static_cast<long>(packed));

    std::string message;
    std::unique_ptr<ZRFbackup> r(ZRFapp::ReadBackupData(b.data(), b.size(), &message));
    ASSERT_TRUE(r) << message;
    // Conversion adds section markers: a Parameters title, the files, a [COLUMN] break, a Media
    // Settings title, and the media file moved under "Media/" with its bare name as title.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"[TITLE]", "Parameters"}, {"One.par", "First"},          {"Two.par", "Second"},
        {"[COLUMN]", ""},          {"[TITLE]", "Media Settings"}, {"Media/paper.med", "paper.med"}};
    ASSERT_EQ(r->entries.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(ZRFbackupText(r->entries[i].path, 36), expected[i].first);
        EXPECT_EQ(ZRFbackupText(r->entries[i].title, 44), expected[i].second);
    }
    EXPECT_EQ(r->entries[5].size, 1);
    // The header time at 36 is carried onto the converted parameter entry; entry 1 is One.par.
    EXPECT_EQ(r->entries[1].time, 1234);
    EXPECT_EQ(std::string(r->data.begin(), r->data.end()), raw);
}

// A restore killed while it writes a parameter file (here just after the file for the new
// content is opened): the file still holds its old content whole, and the next restore writes
// the new one, the temporary file the kill left included.
TEST_F(Backups, ARestoreKilledMidWayLeavesTheOldFileWhole) {
    const Bytes b = Made();
    WriteFile("backup.zrfbk", std::string(b.begin(), b.end()));
    WriteFile("Settings.par", "Settings.A=9\n");
    // fork gives the restore its own process so SIGKILL can end it mid-write without ending the
    // test run; _exit skips the test framework's cleanup if the hook never fires.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The hook is set only in the child, so the parent's own restore below runs without it.
        ZRFparm::WriteFileHook = [](const std::string&) { ::raise(SIGKILL); };
        ZRFapp app;
        std::string message;
        app.RestoreBackup("backup.zrfbk", "*", &message);
        ::_exit(0);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // WNOHANG polling lets a child that never reaches the hook be killed and reaped after 60 s
    // instead of hanging the test.
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            FAIL() << "the restore did not reach the write";
        }
        ::usleep(2000);
    }
    // Death by SIGKILL shows the hook fired, so the restore did reach a write.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // Settings.par still holds the text written before the restore, not an empty or partial new
    // one.
    EXPECT_EQ(ReadFile("Settings.par"), "Settings.A=9\n");

    ZRFapp app;
    std::string message;
    EXPECT_TRUE(app.RestoreBackup("backup.zrfbk", "*", &message)) << message;
    EXPECT_EQ(ReadFile("Settings.par"), "Settings.A=1\n");
    EXPECT_EQ(ReadFile("Heads.par"), "Heads.B=2\n");
    // The second restore must also remove the temporary file the killed one left.
    for (const auto& f : std::filesystem::directory_iterator(dir_))
        EXPECT_NE(f.path().extension(), ".tmp") << f.path();
}

// Two restores at once, of two backups: each file ends whole, as one of them wrote it.
TEST_F(Backups, TwoRestoresAtOnceLeaveWholeFiles) {
    const Bytes first = Made();
    // The second backup's Settings.par exceeds 4000 bytes, so a torn or interleaved write between
    // the two restores would leave a text matching neither.
    WriteFile("Settings.par", std::string(4000, '#') + "\nSettings.A=2\n");
    const Bytes second = Made();
    WriteFile("one.zrfbk", std::string(first.begin(), first.end()));
    WriteFile("two.zrfbk", std::string(second.begin(), second.end()));
    // One application object, as in the program; the restores run on two threads of it.
    ZRFapp app;
    auto restore = [&app](const char* path) {
        for (int i = 0; i < 50; ++i) {
            std::string message;
            EXPECT_TRUE(app.RestoreBackup(path, "*", &message)) << message;
        }
    };
    // 50 restores on each of two threads of one ZRFapp contend for the same files.
    std::thread a(restore, "one.zrfbk"), c(restore, "two.zrfbk");
    a.join();
    c.join();
    const std::string text = ReadFile("Settings.par");
    EXPECT_TRUE(text == "Settings.A=1\n" || text == std::string(4000, '#') + "\nSettings.A=2\n")
        << text.size();
    for (const auto& f : std::filesystem::directory_iterator(dir_))
        EXPECT_NE(f.path().extension(), ".tmp") << f.path();
}

}  // namespace
