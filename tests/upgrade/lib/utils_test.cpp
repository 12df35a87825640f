/*
 * Tests the upgrade library's helpers: packing dotted version texts into 32-bit numbers, finding a
 * version tag in a file, reading the file version from a Windows executable, starting programs
 * with arguments and a time limit, and handling Windows path texts. Tests that touch files or
 * programs use the UpgradeMachine fixture, whose temporary drive C:, fake programs on PATH and
 * call log give each test a machine of its own. The rest need no fixture.
 */
#include "upgrade/utils.h"

#include <gtest/gtest.h>

#include <fstream>

#include "upgrade/pe_version.h"
#include "upgrade_fixture.h"

namespace fs = std::filesystem;
using namespace zr::upgradelib;

namespace {

TEST(Versions, ParseAndPack) {
    struct Case {
        const char* text;
        uint32_t packed;
    } cases[] = {
        {"4.5.7", 0x45070000},
        {"1.2.3.4", 0x12030004},
        {"3.5.17.30", 0x3511001E},
        {"2.10.3", 0x2A030000},
        {"2.9.0.0", 0x29000000},
        {"65536.0", 0},
        {"", 0},
        {"v1.2", 0},
        {"1.2.3.4.5", 0x12030004},
        {"7.1abc", 0x71000000},
        {"16.0.0.0", 0},
        {"1.65535", 0xFF000000},
        {" 3. 4", 0x34000000},
        {"1..2", 0x10000000},
    };
    for (const Case& c : cases) EXPECT_EQ(utils::parseVersion(c.text), c.packed) << c.text;
    EXPECT_EQ(utils::parseVersion(nullptr), 0u);
    // The parts share bits: a large third part runs into the second.
    EXPECT_EQ(utils::packVersion(1, 0, 256, 0), utils::packVersion(1, 1, 0, 0));
    // 256 shifted to bit 16 lands on bit 24, the lowest bit of the second part, giving the same
    // 0x11000000 as 1.1. In the same way, "1.65535" fills the whole top byte.
    EXPECT_EQ(utils::packVersion(1, 0, 256, 0), 0x11000000u);
}

class TagFiles : public uptest::UpgradeMachine {};

// The tag matches without regard to case and only its first occurrence is read. The value ends at
// a NUL, CR, LF or TAB. An empty or non-version value gives 0, as does a missing file.
TEST_F(TagFiles, VersionTagIsTheFirstMatchOnly) {
    struct Case {
        std::string content;
        const char* tag;
        uint32_t version;
    } cases[] = {
        {std::string("xx InstallerVersion 4.5.7\0rest", 30), "installerversion ", 0x45070000},
        {"a InstallerVersion \"x\" b InstallerVersion 4.5.7", "InstallerVersion ", 0},
        {"data InstallerVersion ", "InstallerVersion ", 0},
        {"PLC_VERSION_TAG 1.2.3.4\r\nmore", "PLC_VERSION_TAG ", 0x12030004},
        {"PLC_VERSION_TAG 2.0/build", "PLC_VERSION_TAG ", 0x20000000},
        {"no tag at all", "PLC_VERSION_TAG ", 0},
        {"TAG", "LONGER TAG", 0},
        // CR, LF and TAB end the value (a number read on its own would skip them).
        {"T 1.\r2", "T ", 0x10000000},
        {"T 1.\n2", "T ", 0x10000000},
        {"T 1.\t2", "T ", 0x10000000},
        {"T \t5", "T ", 0},
    };
    int i = 0;
    for (const Case& c : cases) {
        const fs::path p = root_ / ("tag" + std::to_string(i++));
        // Binary mode keeps the embedded NUL and CR bytes exactly as written.
        std::ofstream(p, std::ios::binary) << c.content;
        EXPECT_EQ(utils::readVersionTag(p.c_str(), c.tag), c.version) << c.content;
    }
    EXPECT_EQ(utils::readVersionTag((root_ / "missing").c_str(), "x"), 0u);

    // A match that straddles the reading chunks of a large file is still found.
    const fs::path big = root_ / "big";
    {
        std::ofstream out(big, std::ios::binary);
        // The tag starts 5 bytes before the 1 MiB mark, so its bytes lie on both sides of that
        // offset.
        out << std::string((1 << 20) - 5, 'z') << "InstallerVersion 4.5.7";
    }
    EXPECT_EQ(utils::readVersionTag(big.c_str(), "InstallerVersion "), 0x45070000u);
}

TEST_F(TagFiles, FileVersionFromTheVersionResource) {
    const fs::path exe = root_ / "prog.exe";
    uptest::writeVersionedExe(exe, 3, 5, 1730, 0);
    std::wstring v = L"unchanged";
    ASSERT_TRUE(utils::getFileVersion(exe.wstring(), v));
    EXPECT_EQ(v, L"3.5.1730.0");

    // Truncated images, other files and missing files have no version and leave out alone.
    std::string image;
    {
        std::ifstream in(exe, std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Each cut keeps only a prefix of the valid image. The output is reset before every call, so a
    // write in any single case shows up.
    for (size_t cut : {size_t{0x30}, size_t{0x150}, size_t{0x260}, size_t{0x2A0}}) {
        const fs::path p = root_ / ("cut" + std::to_string(cut));
        std::ofstream(p, std::ios::binary) << image.substr(0, cut);
        v = L"unchanged";
        EXPECT_FALSE(utils::getFileVersion(p.wstring(), v)) << cut;
        EXPECT_EQ(v, L"unchanged");
    }
    std::string broken = image;
    broken[0x200 + 0x48 + 5] = 1;  // the data entry claims more bytes than the section has
    std::ofstream(root_ / "broken.exe", std::ios::binary) << broken;
    EXPECT_FALSE(pe::readFileVersion((root_ / "broken.exe").string()));
    std::ofstream(root_ / "text.txt") << "MZ but nothing else";
    EXPECT_FALSE(utils::getFileVersion((root_ / "text.txt").wstring(), v));
    EXPECT_FALSE(utils::getFileVersion((root_ / "none.exe").wstring(), v));
}

// The list form keeps an empty argument and one with blanks each as a single argument. The
// command-line form splits on blanks outside quotes. The program's exit code is the result.
TEST_F(TagFiles, RunProcessPassesArgumentsAndResults) {
    fakeProgram("installer", 7);
    EXPECT_EQ(utils::runProcess("installer", {"/i", "C:/Program Files/pkg one.msi", ""}), 7u);
    EXPECT_EQ(utils::runProcess(std::wstring(L"installer \"a b\" c")), 7u);
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[0], (std::vector<std::string>{"installer", "/i", "C:/Program Files/pkg one.msi", ""}));
    EXPECT_EQ(calls()[1], (std::vector<std::string>{"installer", "a b", "c"}));

    // A missing program is a start failure, reported at once.
    EXPECT_EQ(utils::runProcess("no-such-installer-vn", {}), 2u);
    EXPECT_EQ(utils::runProcess(std::wstring(L"C:\\missing\\setup.exe /s")), 2u);
    // A Windows program without a launcher on this machine cannot start.
    uptest::writeVersionedExe(onC("C:\\Setups\\setup.exe"), 1, 0, 0, 0);
    // Making the file executable means the refusal comes from its content, not from a missing
    // permission.
    fs::permissions(onC("C:\\Setups\\setup.exe"), fs::perms::owner_all);
    EXPECT_EQ(utils::runProcess("C:\\Setups\\setup.exe", {"/s"}), 193u);
    // ... and with one, the launcher runs it.
    fakeProgram("winrun", 0);
    ::setenv(utils::kWindowsLauncherSetting, "winrun", 1);
    EXPECT_EQ(utils::runProcess("C:\\Setups\\setup.exe", {"/s"}), 0u);
    ::unsetenv(utils::kWindowsLauncherSetting);
    EXPECT_EQ(calls().back(),
              (std::vector<std::string>{"winrun", onC("C:\\Setups\\setup.exe").string(), "/s"}));

    // A program that does not end within its limit is stopped, with whatever it started.
    fakeProgram("hangs", 0, "sleep 60 & wait");
    // The body puts sleep in the background and waits for it, so the program outlives the limit of
    // 200 given as the third argument.
    EXPECT_EQ(utils::runProcess("hangs", {}, 200), utils::kProcessTimedOut);
}

TEST(Paths, FolderTextsAndContainedNames) {
    // The text is cut at its last backslash; without one, it comes back unchanged.
    EXPECT_EQ(utils::moduleDirectoryOf("C:\\app\\prog.exe"), "C:\\app");
    EXPECT_EQ(utils::moduleDirectoryOf("prog.exe"), "prog.exe");
    // A backslash is added only when the first part does not already end in one.
    EXPECT_EQ(utils::joinPath("C:\\a\\", "b"), "C:\\a\\b");
    EXPECT_EQ(utils::joinPath("C:\\a", "zr\\zr.app"), "C:\\a\\zr\\zr.app");
    EXPECT_EQ(utils::toBackslashes("/tmp/x/y"), "\\tmp\\x\\y");
    EXPECT_FALSE(utils::getModuleDirectory().empty());
    EXPECT_EQ(utils::getModuleDirectory().find('/'), std::string::npos);

    for (const char* ok : {"ZR-Shell.exe", "zr\\zr.app", "visu/webvisu.js", "a b\\c d.txt"})
        EXPECT_TRUE(utils::isContainedRelativePath(ok)) << ok;
    // Refused: empty text, any ".." or "." part, a leading separator, a drive prefix, doubled or
    // trailing separators, a colon anywhere and a line break.
    for (const char* bad : {"", "..\\x.exe", "zr\\..\\..\\x", "\\Windows\\x.dll", "/etc/passwd", "C:\\x.exe",
                            "D:x", "a\\\\b", "a\\.\\b", "a\\", "x.exe:stream", "a\nb"})
        EXPECT_FALSE(utils::isContainedRelativePath(bad)) << bad;
}

TEST(Paths, RebootIsRefusedUnlessAllowed) {
    ::unsetenv("ZR_ALLOW_REBOOT");
    EXPECT_FALSE(utils::rebootSystem(2));
}

}  // namespace
