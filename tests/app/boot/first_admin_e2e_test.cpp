// A fresh install makes its first web administrator with "-create_admin:NAME" (password on
// standard input), and that account then logs in to the pages that need an administrator.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "boot_fixture.h"
#include "tests/support/varnolt_child.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Outcome {
    std::optional<int> status;  // nothing when it had not ended within the limit (then killed)
    std::string out, err;
};

std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The program run in `folder` with `input` on its standard input, up to 30 s.
Outcome RunVarnolt(const fs::path& folder, const std::vector<std::string>& args, const std::string& input) {
    const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
    const fs::path outFile = folder.parent_path() / (folder.filename().string() + ".out");
    const fs::path errFile = folder.parent_path() / (folder.filename().string() + ".err");
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in[0], 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (::chdir(folder.c_str()) == 0) ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    if (pid > 0) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    Outcome run;
    if (pid < 0) return run;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    if (status != -1 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.out = ReadAll(outFile);
    run.err = ReadAll(errFile);
    fs::remove(outFile);
    fs::remove(errFile);
    return run;
}

// One GET with the given credentials ("name:password" already in base64); the whole answer.
std::string StatusOf(int port, const std::string& path, const std::string& basic) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                "Authorization: Basic " + basic + "\r\n\r\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        // The head, then as many body bytes as it announces.
        char buf[65536];
        size_t want = std::string::npos;
        for (ssize_t n; answer.size() < want && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
            answer.append(buf, static_cast<size_t>(n));
            const size_t head = answer.find("\r\n\r\n");
            const size_t at = answer.find("Content-Length: ");
            if (want == std::string::npos && head != std::string::npos && at != std::string::npos &&
                at < head)
                want = head + 4 + std::stoul(answer.substr(at + 16));
        }
    }
    ::close(fd);
    return answer;
}

// The program started normally in the workspace; the access page's answer to each credential.
std::vector<std::string> AccessPageAnswers(const boottest::TempWorkspace& ws,
                                           const std::vector<std::string>& basics) {
    boottest::VarnoltChild child(ws.path().string(),
                                 {"-headless", "-no_printer", "-rip_port:0", "-http_port:0"},
                                 {"ZR_DRIVE_D=" + ws.drive().string()});
    std::vector<std::string> answers(basics.size(), "not started");
    if (!child.started()) return answers;
    const auto web = child.WaitLine("web pages on http://127.0.0.1:", 30s);
    if (!web) return answers;
    const int http = std::atoi(web->c_str() + web->find("127.0.0.1:") + 10);
    for (std::size_t i = 0; i < basics.size(); ++i) answers[i] = StatusOf(http, "/varnolt/access", basics[i]);
    child.Stop(SIGTERM, 20s);
    return answers;
}

constexpr const char* kChief = "Y2hpZWY6Zmlyc3QtcGFzcw==";       // chief:first-pass
constexpr const char* kChiefWrong = "Y2hpZWY6Zmlyc3QtcGFzWA==";  // chief:first-pasX

TEST(FirstAdministrator, MadeFromTheCommandLineItLogsInToTheAccessPage) {
    boottest::TempWorkspace ws;
    // A fresh install: no account logs in.
    EXPECT_EQ(AccessPageAnswers(ws, {kChief})[0].rfind("HTTP/1.1 401", 0), 0u);

    const Outcome made = RunVarnolt(ws.path(), {"-create_admin:chief"}, "first-pass\n");
    ASSERT_EQ(made.status, std::optional<int>(0)) << made.out << made.err;
    EXPECT_NE(made.out.find("administrator \"chief\""), std::string::npos) << made.out;
    EXPECT_EQ((made.out + made.err).find("first-pass"), std::string::npos) << "the password is never said";
    // One administrator record, readable by the owner only.
    EXPECT_EQ(fs::file_size(ws.path() / "admins.dat"), 64u);
    EXPECT_EQ(fs::file_size(ws.path() / "users.dat"), 0u);
    struct stat st {};
    ASSERT_EQ(::stat((ws.path() / "admins.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto answers = AccessPageAnswers(ws, {kChief, kChiefWrong});
    EXPECT_EQ(answers[0].rfind("HTTP/1.1 200", 0), 0u) << answers[0].substr(0, 300);
    EXPECT_NE(answers[0].find("Logged as: chief (ZR-Admin)"), std::string::npos);
    EXPECT_EQ(answers[1].rfind("HTTP/1.1 401", 0), 0u) << answers[1].substr(0, 300);
}

TEST(FirstAdministrator, RefusalsAreSaidAndChangeNoAccount) {
    struct Case {
        const char* what;
        std::string name;
        std::string input;
        bool tmpIsFolder;  // the account files cannot be written
        int status;
        const char* said;
    } cases[] = {
        {"empty name", "", "pw\n", false, 64, "needs the account's name"},
        {"no input", "anna", "", false, 64, "no password on standard input"},
        {"empty line", "anna", "\n", false, 64, "no password on standard input"},
        {"name taken", "chief", "other\n", false, 64, "exists already"},
        {"name too long", std::string(32, 'n'), "pw\n", false, 64, "longer than 31"},
        {"password too long", "anna", std::string(31, 'p') + "\n", false, 64, "longer than 30"},
        {"unwritable", "anna", "pw\n", true, 73, "cannot write"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        boottest::TempWorkspace ws;
        ASSERT_EQ(RunVarnolt(ws.path(), {"-create_admin:chief"}, "first-pass\n").status,
                  std::optional<int>(0));
        const std::string before = ReadAll(ws.path() / "admins.dat");
        if (c.tmpIsFolder) fs::create_directory(ws.path() / "admins.dat.tmp");
        const Outcome run = RunVarnolt(ws.path(), {"-create_admin:" + c.name}, c.input);
        EXPECT_EQ(run.status, std::optional<int>(c.status)) << run.out << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(ReadAll(ws.path() / "admins.dat"), before);
        EXPECT_EQ(fs::file_size(ws.path() / "users.dat"), 0u);
        EXPECT_FALSE(fs::exists(ws.path() / "Logs")) << "nothing but the accounts was started";
    }
}

}  // namespace
