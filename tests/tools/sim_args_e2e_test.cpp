// The simulated peers refuse bad switch values with the value and the reason, and print usage
// on --help.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

struct Run {
    int status = -1;
    std::string out;  // stdout and stderr together
};

Run run(const std::string& program, const std::string& args) {
    // Bad values end the program at once; a good --help also ends it. Nothing here listens,
    // so a timeout guard keeps a regression from hanging the suite.
    const std::string cmd = "timeout 10 " + std::string(VARNOLT_BINARY_DIR) + "/tools/" + program + "/" +
                            program + " " + args + " 2>&1";
    Run r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    std::array<char, 512> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

struct BadArg {
    const char* program;
    const char* args;
    const char* said;  // part of the message on stderr
};
void PrintTo(const BadArg& c, std::ostream* os) {
    *os << c.program << " " << c.args;
}

class SimArgs : public ::testing::TestWithParam<BadArg> {};

TEST_P(SimArgs, BadValueIsRefusedWithValueAndReason) {
    const auto& c = GetParam();
    auto r = run(c.program, c.args);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimArgs,
    ::testing::Values(BadArg{"sim-rip", "--port 20660x", "--port '20660x': not a number"},
                      BadArg{"sim-rip", "--jobs abc", "--jobs 'abc': not a number"},
                      BadArg{"sim-rip", "--port 70000", "--port 70000: out of range"},
                      BadArg{"sim-rip", "--width 0", "--width 0: out of range"},
                      BadArg{"sim-rip", "--letter AB", "--letter AB: one character"},
                      BadArg{"sim-rip", "--bogus 1", "unknown argument --bogus"},
                      BadArg{"sim-controller", "--port-base 85536", "--port-base 85536: out of range"},
                      BadArg{"sim-controller", "--port-base 9x", "--port-base '9x': not a number"},
                      BadArg{"sim-controller", "--mode A:x:600:0:2", "--mode A:x:600:0:2: expected"},
                      BadArg{"sim-controller", "--port-base", "--port-base needs a value"}),
    [](const auto& info) {
        std::string n = std::string(info.param.program) + "_" + info.param.args;
        for (auto& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(SimArgsHelp, BothProgramsPrintTheirUsage) {
    for (const char* p : {"sim-rip", "sim-controller"}) {
        auto r = run(p, "--help");
        EXPECT_EQ(r.status, 0) << p;
        EXPECT_EQ(r.out.rfind(std::string("usage: ") + p, 0), 0u) << r.out;
    }
}

}  // namespace
