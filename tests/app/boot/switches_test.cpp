/*
 * Checks how VNswitches reads switches from one command-line string or a list of words, and how
 * VNapp turns end codes, errors and print requests into its results. Each test stands alone: the
 * switch helpers are static calls, and each VNapp test builds its own default-constructed app.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "app/vn_app.h"
#include "app/vn_switches.h"
#include "frameworklib/app/zrf_error.h"

namespace {

// Any value that is empty, not all digits, zero or too large falls back to the default. The base
// also needs room for base + 2: 65533 + 2 = 65535 fits, but 65534 + 2 does not.
TEST(BootSwitches, PortBases) {
    struct Case {
        const char* line;
        int expected;
    } cases[] = {
        {"", 9100},
        {"-printer_port:9200", 9200},
        {"-headless -printer_port:19100 -ip:127.0.0.1", 19100},
        {"-printer_port:", 9100},       // no digits
        {"-printer_port:92x0", 9100},   // not a number
        {"-printer_port:65534", 9100},  // no room for base + 2
        {"-printer_port:65533", 65533},
        {"-printer_port:999999999999", 9100},
        {"-printer_port:0", 9100},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VNswitches::PortSwitch(c.line, "-printer_port:", 9100), c.expected) << c.line;
    // The RIP-facing base is a switch of its own: the controller's does not move it.
    EXPECT_EQ(VNswitches::PortSwitch("-printer_port:9200", "-rip_port:", 9100), 9100);
    // Each switch is read by its own name when both appear on one line.
    EXPECT_EQ(VNswitches::PortSwitch("-printer_port:9200 -rip_port:29100", "-rip_port:", 9100), 29100);
}

TEST(BootSwitches, ControllerAddress) {
    EXPECT_EQ(VNswitches::ControllerAddress(""), VNswitches::kDefaultControllerAddress);
    EXPECT_EQ(VNswitches::ControllerAddress("-ip:127.0.0.1 -no_printer"), "127.0.0.1");
    EXPECT_EQ(VNswitches::ControllerAddress("-x -ip:10.0.0.1"), "10.0.0.1");
    // The 20 digits given are cut to their first 15 characters.
    EXPECT_EQ(VNswitches::ControllerAddress("-ip:12345678901234567890"), "123456789012345");  // 15 kept
    // Only a word that begins with the switch counts.
    EXPECT_EQ(VNswitches::ControllerAddress("-http_origins:http://a-ip:3"),
              VNswitches::kDefaultControllerAddress);
    // A switch name met inside a longer word, such as "-xrip_port:", is not taken, so the default
    // 9100 stays.
    EXPECT_EQ(VNswitches::PortSwitch("-xrip_port:29100", "-rip_port:", 9100), 9100);
    EXPECT_TRUE(VNswitches::ValidAddress("127.0.0.1"));
    // Extra characters after an address, or an empty string, make it invalid.
    EXPECT_FALSE(VNswitches::ValidAddress("127.0.0.1;reboot"));
    EXPECT_FALSE(VNswitches::ValidAddress(""));
}

TEST(BootSwitches, HelpAndUnknownSwitches) {
    EXPECT_TRUE(VNswitches::AsksForHelp({"-headless", "--help"}));
    EXPECT_TRUE(VNswitches::AsksForHelp({"-help"}));
    EXPECT_TRUE(VNswitches::AsksForHelp({"-?"}));
    EXPECT_TRUE(VNswitches::AsksForHelp({"/?"}));
    // Only the listed spellings count: "-helpless" and a bare "help" do not ask for help.
    EXPECT_FALSE(VNswitches::AsksForHelp({"-headless", "-helpless", "help"}));

    // One line per switch: each line starts with two blanks and the switch.
    const std::string help = VNswitches::HelpText();
    for (const char* s : {"-headless", "-printer_port:N", "-ip:ADDR", "-no_printer", "-rip_port:N",
                          "-http_port:N", "-framework_path:FOLDER", "-VAVE=0|1|2", "--help", "-help", "-?"})
        EXPECT_NE(help.find(std::string("\n  ") + s + " "), std::string::npos) << s;

    // Switches are judged by name, not value: an empty or zero value passes, and words without a
    // leading dash, or a lone "-", are never reported.
    const std::vector<std::string> known = {
        "-headless", "-printer_port:19100", "-ip:127.0.0.1", "-rip_port:0", "-http_port:",
        "-VAVE=2",   "-xlog=300",           "-KT",           "simulator",   "-",
        "plain"};
    EXPECT_TRUE(VNswitches::UnknownSwitches(known).empty());
    // Unknown words come back in their input order. A name missing its colon, like "-ip", is
    // unknown.
    EXPECT_EQ(VNswitches::UnknownSwitches({"-headles", "-headless", "-port:5", "--headless", "-ip"}),
              (std::vector<std::string>{"-headles", "-port:5", "--headless", "-ip"}));
    // Of the slash forms here, only "/no_printer" and "-no_printerZ" are reported.
    EXPECT_EQ(VNswitches::UnknownSwitches({"-no_printerZ", "/no_printer", "/?", "/framework_path=data", "/"}),
              (std::vector<std::string>{"-no_printerZ", "/no_printer"}));
}

TEST(VNapp, EndCodeBecomesExitCode) {
    // Each row maps an end code to an exit code: 0 gives 2, 3 and 7 give 3, 5 gives 1, and 4, 1
    // and -1 give 0.
    const int table[][2] = {{0, 2}, {3, 3}, {7, 3}, {5, 1}, {4, 0}, {1, 0}, {-1, 0}};
    for (const auto& row : table) EXPECT_EQ(VNapp::MapEndCode(row[0]), row[1]) << row[0];
}

TEST(VNapp, SetErrorGivesContinueAndLetsEveryErrorThrough) {
    VNapp app;
    ZRFerror e;
    e.flags = 0;
    std::strcpy(e.messageText, "<Can't open data port>");
    // SetError returns true both times. It sets flags of 0 to 32 and leaves nonzero flags such as
    // 4 as they are.
    EXPECT_TRUE(app.SetError(&e));
    EXPECT_EQ(e.flags, 32);
    e.flags = 4;
    EXPECT_TRUE(app.SetError(&e));
    EXPECT_EQ(e.flags, 4);
}

TEST(VNapp, PrintRequest) {
    VNapp app;
    // Request, colour and text are each stored in printStatus, and read back there through load()
    // and Text().
    app.SetPrintRequest(4, 0x800080FF, "<Aborting job>...");
    EXPECT_EQ(app.printStatus.request.load(), 4);
    EXPECT_EQ(app.printStatus.colour.load(), 0x800080FFu);
    EXPECT_EQ(app.printStatus.Text(), "<Aborting job>...");
}

}  // namespace
