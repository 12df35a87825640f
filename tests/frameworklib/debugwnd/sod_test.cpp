// The crash screen's parts that run without crashing: fault names, frame lines, the line
// table and the window over the panel.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <string>

#include "frameworklib/ui/zrf_sod.h"
#include "frameworklib/ui/zrf_stack_walker.h"
#include "widgets_fixture.h"

using namespace wtest;

// Each fault code has a fixed name. Abort and the uncaught exception have no name of their own, so
// both come out as the unknown one.
TEST(CrashScreenParts, FaultNamesAndSignalCodes) {
    char b[96];
    const std::pair<uint32_t, const char*> names[] = {
        {ZRF_FAULT_ILLEGAL_INSTRUCTION, "EXCEPTION_ILLEGAL_INSTRUCTION"},
        {ZRF_FAULT_FLT_DIVIDE_BY_ZERO, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
        {ZRF_FAULT_FLT_STACK_CHECK, "EXCEPTION_FLT_STACK_CHECK"},
        {ZRF_FAULT_INT_DIVIDE_BY_ZERO, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
        {ZRF_FAULT_STACK_OVERFLOW, "EXCEPTION_STACK_OVERFLOW"},
        {ZRF_FAULT_ABORT, "EXCEPTION_UNKNOWN"},
        {ZRF_FAULT_UNCAUGHT_EXCEPTION, "EXCEPTION_UNKNOWN"},
    };
    // The write flag is false for all of these; it changes only the access violation's name,
    // checked next.
    for (const auto& [code, name] : names) EXPECT_STREQ(ZRFsodName(code, false, b, sizeof b), name);
    // For an access violation the flag picks the suffix: true gives (WRITE), false gives (READ).
    EXPECT_STREQ(ZRFsodName(ZRF_FAULT_ACCESS_VIOLATION, true, b, sizeof b),
                 "EXCEPTION_ACCESS_VIOLATION (WRITE)");
    EXPECT_STREQ(ZRFsodName(ZRF_FAULT_ACCESS_VIOLATION, false, b, sizeof b),
                 "EXCEPTION_ACCESS_VIOLATION (READ)");

    // Only si_code is filled in, and the context argument is null, so the mapping here rests on
    // the signal number and that code alone.
    siginfo_t info{};
    info.si_code = FPE_INTDIV;
    // write starts true, so the check below shows that a divide fault clears it.
    bool write = true;
    EXPECT_EQ(ZRFsodCodeOfSignal(SIGFPE, &info, nullptr, &write), ZRF_FAULT_INT_DIVIDE_BY_ZERO);
    EXPECT_FALSE(write);
    info.si_code = FPE_FLTDIV;
    EXPECT_EQ(ZRFsodCodeOfSignal(SIGFPE, &info, nullptr, &write), ZRF_FAULT_FLT_DIVIDE_BY_ZERO);
    // The leftover si_code FPE_FLTDIV does not change the result for SIGILL or SIGBUS. SIGBUS
    // counts as an access violation.
    EXPECT_EQ(ZRFsodCodeOfSignal(SIGILL, &info, nullptr, &write), ZRF_FAULT_ILLEGAL_INSTRUCTION);
    EXPECT_EQ(ZRFsodCodeOfSignal(SIGBUS, &info, nullptr, &write), ZRF_FAULT_ACCESS_VIOLATION);
}

TEST(CrashScreenParts, FrameLines) {
    StackWalkerEntry e;
    char line[256];
    // With only an address, the line is indented by four spaces and gives the offset in hex.
    e.address = 0x7F12AB;
    ASSERT_TRUE(StackWalker::FormatEntry(STACK_ENTRY_NEXT, e, line, sizeof line));
    EXPECT_STREQ(line, "    <Unknown function at offset #0x7F12AB>");
    std::strcpy(e.name, "_Z3fooi");
    std::strcpy(e.undFullName, "foo(int)");
    // The demangled full name is shown instead of the raw name. The return value is not checked
    // here.
    StackWalker::FormatEntry(STACK_ENTRY_FIRST, e, line, sizeof line);
    EXPECT_STREQ(line, "    foo(int)");
    // A line number and a file add ":12" and the file's base name in parentheses; the "/src/"
    // directory is dropped.
    e.lineNumber = 12;
    std::strcpy(e.lineFileName, "/src/a.cpp");
    StackWalker::FormatEntry(STACK_ENTRY_NEXT, e, line, sizeof line);
    EXPECT_STREQ(line, "    foo(int):12 (a.cpp)");
    // The last entry, and an entry whose address is zero, make no line, so FormatEntry returns
    // false for both.
    EXPECT_FALSE(StackWalker::FormatEntry(STACK_ENTRY_LAST, e, line, sizeof line));
    e.address = 0;
    EXPECT_FALSE(StackWalker::FormatEntry(STACK_ENTRY_NEXT, e, line, sizeof line));
}

// This very function is found by a walk from here, with its file and a line.
TEST(CrashScreenParts, AWalkNamesItsCaller) {
    struct Collect : StackWalker {
        std::string text;
        // ShowCallstack calls this for each frame. Every line that formats is gathered with a
        // newline, so the whole walk can be searched and printed when a check fails.
        void OnStackEntry(int type, const StackWalkerEntry& entry) override {
            char line[1200];
            if (FormatEntry(type, entry, line, sizeof line)) text += std::string(line) + "\n";
        }
    } walker;
    ASSERT_TRUE(walker.ShowCallstack(nullptr));
    EXPECT_NE(walker.text.find("AWalkNamesItsCaller"), std::string::npos) << walker.text;
    EXPECT_NE(walker.text.find("sod_test.cpp"), std::string::npos) << walker.text;
}

TEST(CrashScreenParts, TheWindowCoversThePanelWithTheLines) {
    TestPanel panel;
    // The line table is static and shared by every test, so it is emptied before this test and
    // again after it.
    ZRFsod::ClearLines();
    for (int i = 0; i < 150; ++i) ZRFsod::AddLine(("line " + std::to_string(i)).c_str());
    EXPECT_EQ(ZRFsod::LineCount(), ZRF_SOD_LINES - 1);  // the first 99 are kept
    EXPECT_STREQ(ZRFsod::Line(98), "line 98");
    ZRFsod window(false);
    ASSERT_TRUE(window.exists());
    EXPECT_EQ(window.parent(), &panel);
    EXPECT_EQ(window.rect().w, 1920);
    EXPECT_EQ(window.rect().h, 1080);
    const auto* fb = panel.framebuffer();
    EXPECT_EQ(fb->pixel(1000, 500) & 0xFFFFFF, 0xA00000u);
    int white = 0;
    for (int x = 0; x < 200; ++x) white += (fb->pixel(x, 18 * 3 + 9) & 0xFFFFFF) == 0xFFFFFF;
    EXPECT_GT(white, 3);  // "line 3" in its band
    ZRFsod::ClearLines();
}
