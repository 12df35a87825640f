// A fresh install makes its first web administrator with "-create_admin:NAME" (password on
// standard input), and that account then logs in to the pages that need an administrator.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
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
#include <utility>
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
// uid/gid: run as that user (the test runs as root), -1 as the test's.
void BecomeUser(uid_t uid, gid_t gid) {
    if (uid == static_cast<uid_t>(-1)) return;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
        ::_exit(126);
}

Outcome RunVarnolt(const fs::path& folder, const std::vector<std::string>& args, const std::string& input,
                   uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1)) {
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
        BecomeUser(uid, gid);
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

// One request sent whole on a fresh connection; the whole answer (the head, then as many body
// bytes as it announces).
std::string Exchange(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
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

// One GET with the given credentials ("name:password" already in base64); the whole answer.
std::string StatusOf(int port, const std::string& path, const std::string& basic) {
    return Exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                              "Authorization: Basic " + basic + "\r\n\r\n");
}

// One POST from the pages' own script (which says so in a header); the whole answer.
std::string PostOf(int port, const std::string& path, const std::string& basic, const std::string& type,
                   const std::string& body) {
    return Exchange(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                              "Authorization: Basic " + basic + "\r\nX-Varnolt-Request: 1\r\n" +
                              "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body);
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
        {"name with ':'", "an:na", "pw\n", false, 64, "holds no ':'"},
        {"blank at the start", " anna", "pw\n", false, 64, "neither begins nor ends with a blank"},
        {"blank at the end", "anna ", "pw\n", false, 64, "neither begins nor ends with a blank"},
        {"tab", "an\tna", "pw\n", false, 64, "no tab or other control character"},
        {"byte above 0x7F", "ann\xC3\xA4", "pw\n", false, 64, "only ASCII"},
        {"level 6", "anna\x01level:6", "pw\n", false, 64, "a level from 1 to 5"},
        {"level empty", "anna\x01level:", "pw\n", false, 64, "a level from 1 to 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        boottest::TempWorkspace ws;
        ASSERT_EQ(RunVarnolt(ws.path(), {"-create_admin:chief"}, "first-pass\n").status,
                  std::optional<int>(0));
        const std::string before = ReadAll(ws.path() / "admins.dat");
        if (c.tmpIsFolder) fs::create_directory(ws.path() / "admins.dat.tmp");
        // "NAME\x01level:N" gives -admin_level:N beside the name.
        std::vector<std::string> args = {"-create_admin:" + c.name.substr(0, c.name.find("\x01level:"))};
        if (const size_t at = c.name.find("\x01level:"); at != std::string::npos)
            args.push_back("-admin_level:" + c.name.substr(at + 7));
        const Outcome run = RunVarnolt(ws.path(), args, c.input);
        EXPECT_EQ(run.status, std::optional<int>(c.status)) << run.out << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(ReadAll(ws.path() / "admins.dat"), before);
        EXPECT_EQ(fs::file_size(ws.path() / "users.dat"), 0u);
        EXPECT_FALSE(fs::exists(ws.path() / "Logs")) << "nothing but the accounts was started";
    }
}

// A program started in the folder, seen from outside: its output files and its web port.
class Running {
  public:
    Running(const fs::path& folder, uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1))
        : out_(folder.parent_path() /
               (folder.filename().string() + ".run" + std::to_string(++count_) + ".out")),
          err_(folder.parent_path() /
               (folder.filename().string() + ".run" + std::to_string(count_) + ".err")) {
        fs::remove(out_);
        fs::remove(err_);
        const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
        const std::string drive = "ZR_DRIVE_D=" + (folder / "d").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::putenv(const_cast<char*>(drive.c_str()));
            ::unsetenv("DISPLAY");
            ::unsetenv("XDG_RUNTIME_DIR");
            BecomeUser(uid, gid);
            if (::chdir(folder.c_str()) == 0)
                ::execl(program.c_str(), program.c_str(), "-headless", "-no_printer", "-rip_port:0",
                        "-http_port:0", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Up to 30 s for the web port.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (pid_ > 0 && http_ == 0 && std::chrono::steady_clock::now() < deadline) {
            const std::string said = ReadAll(out_) + ReadAll(err_);
            if (const size_t at = said.find("web pages on http://127.0.0.1:"); at != std::string::npos)
                http_ = std::atoi(said.c_str() + at + 30);
            else
                std::this_thread::sleep_for(50ms);
        }
    }
    ~Running() {
        Stop();
        fs::remove(out_);
        fs::remove(err_);
    }
    int http() const { return http_; }
    std::string err() const { return ReadAll(err_); }
    // SIGTERM, up to 30 s; the exit status (-1 when it had to be killed).
    int Stop() {
        if (pid_ <= 0) return status_;
        ::kill(pid_, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                status = -1;
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        pid_ = -1;
        status_ = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }

  private:
    static inline int count_ = 0;
    fs::path out_, err_;
    pid_t pid_ = -1;
    int http_ = 0;
    int status_ = -1;
};

// "-create_admin" beside a program running in the same folder would be written over by it:
// refused with status 75 and why, the files untouched; once it ended, the same command works.
TEST(FirstAdministrator, IsRefusedWhileTheProgramRunsInTheFolder) {
    boottest::TempWorkspace ws;
    {
        Running program(ws.path());
        ASSERT_GT(program.http(), 0) << program.err();
        const Outcome beside = RunVarnolt(ws.path(), {"-create_admin:chief"}, "first-pass\n");
        EXPECT_EQ(beside.status, std::optional<int>(75)) << beside.out << beside.err;
        EXPECT_NE(beside.err.find("a varnolt program runs in"), std::string::npos) << beside.err;
        EXPECT_EQ(beside.out, "");
        EXPECT_EQ(fs::file_size(ws.path() / "admins.dat"), 0u) << "nothing was added";
        EXPECT_EQ(StatusOf(program.http(), "/varnolt/access", kChief).rfind("HTTP/1.1 401", 0), 0u);
        EXPECT_EQ(program.Stop(), 0);
    }
    const Outcome after = RunVarnolt(ws.path(), {"-create_admin:chief"}, "first-pass\n");
    EXPECT_EQ(after.status, std::optional<int>(0)) << after.out << after.err;
}

// The other order: a program started while "-create_admin" waits for its password says that it
// waits for it (it would otherwise hang saying nothing); a stop signal meanwhile ends it with 0,
// and one left to start takes the account once it is made.
TEST(FirstAdministrator, AProgramStartedWhileAnAccountIsMadeSaysSoAndWaitsForIt) {
    boottest::TempWorkspace ws;
    const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    const pid_t maker = ::fork();
    if (maker == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(in[0], 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (::chdir(ws.path().c_str()) == 0)
            ::execl(program.c_str(), program.c_str(), "-create_admin:chief", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ASSERT_GT(maker, 0);
    struct Reap {  // the maker ended however the test ends
        pid_t pid;
        int input;
        ~Reap() {
            if (input >= 0) ::close(input);
            if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
        }
    } reap{maker, in[1]};
    // Until the maker holds the folder (its password not yet given).
    const int folder = ::open(ws.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool held = false;
    for (int i = 0; i < 300 && !held; ++i) {
        held = ::flock(folder, LOCK_SH | LOCK_NB) != 0;
        if (!held) ::flock(folder, LOCK_UN);
        if (!held) std::this_thread::sleep_for(20ms);
    }
    ::close(folder);
    ASSERT_TRUE(held) << "-create_admin never took the folder";
    // A second -create_admin meanwhile is told the folder is another one's to make an account in.
    const Outcome second = RunVarnolt(ws.path(), {"-create_admin:anna"}, "second-pass\n");
    EXPECT_EQ(second.status, std::optional<int>(75)) << second.err;
    EXPECT_NE(second.err.find("another -create_admin is making an account in " + ws.path().string()),
              std::string::npos)
        << second.err;
    const std::vector<std::string> args = {"-headless", "-no_printer", "-rip_port:0", "-http_port:0"};
    const std::vector<std::string> env = {"ZR_DRIVE_D=" + ws.drive().string()};
    {
        boottest::VarnoltChild stopped(ws.path().string(), args, env);
        ASSERT_TRUE(stopped.started());
        EXPECT_TRUE(stopped.WaitLine("is making an account; starting once it has ended", 30s))
            << stopped.Output();
        EXPECT_EQ(stopped.Stop(SIGTERM, 20s), std::optional<int>(0)) << stopped.Output();
    }
    boottest::VarnoltChild child(ws.path().string(), args, env);
    ASSERT_TRUE(child.started());
    EXPECT_TRUE(child.WaitLine("is making an account", 30s)) << child.Output();
    const std::string password = "first-pass\n";
    EXPECT_EQ(::write(in[1], password.data(), password.size()), static_cast<ssize_t>(password.size()));
    ::close(std::exchange(reap.input, -1));
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(maker, &status, WNOHANG) == maker) {
            reap.pid = -1;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(reap.pid == -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto web = child.WaitLine("web pages on http://127.0.0.1:", 30s);
    ASSERT_TRUE(web) << child.Output();
    const int http = std::atoi(web->c_str() + web->find("127.0.0.1:") + 10);
    const std::string page = StatusOf(http, "/varnolt/access", kChief);
    EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 300);
    EXPECT_EQ(child.Stop(SIGTERM, 20s), std::optional<int>(0)) << child.Output();
}

// The remote panel page asks for the top level: "-admin_level:5" makes an account that opens
// it, where the default level (4) does not.
TEST(FirstAdministrator, TheTopLevelOpensTheRemotePanelPage) {
    boottest::TempWorkspace ws;
    ASSERT_EQ(RunVarnolt(ws.path(), {"-create_admin:chief"}, "first-pass\n").status, std::optional<int>(0));
    const Outcome dev = RunVarnolt(ws.path(), {"-create_admin:dev", "-admin_level:5"}, "dev-pass\n");
    ASSERT_EQ(dev.status, std::optional<int>(0)) << dev.out << dev.err;
    EXPECT_NE(dev.out.find("\"dev\" (Developer)"), std::string::npos) << dev.out;
    Running program(ws.path());
    ASSERT_GT(program.http(), 0) << program.err();
    const std::string devPage =
        StatusOf(program.http(), "/varnolt/remote", "ZGV2OmRldi1wYXNz");  // dev:dev-pass
    EXPECT_EQ(devPage.rfind("HTTP/1.1 200", 0), 0u) << devPage.substr(0, 300);
    // The default level is refused, and told which level the page needs.
    const std::string chiefPage = StatusOf(program.http(), "/varnolt/remote", kChief);
    EXPECT_EQ(chiefPage.rfind("HTTP/1.1 401", 0), 0u) << chiefPage.substr(0, 300);
    EXPECT_NE(chiefPage.find("needs access level 5 (Developer); this account has level 4 (ZR-Admin)"),
              std::string::npos)
        << chiefPage;
    EXPECT_EQ(program.Stop(), 0);
}

// Accounts made as root (files 0600) and the program then started as an ordinary user: the
// files cannot be read, which is said with the file and the reason, and they are never
// written back (empty) in their place; -create_admin refuses with 73.
TEST(FirstAdministrator, AccountFilesAnotherUserCannotReadAreSaidAndLeftAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as another user";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    boottest::TempWorkspace ws;
    ASSERT_EQ(RunVarnolt(ws.path(), {"-create_admin:chief"}, "first-pass\n").status, std::optional<int>(0));
    const std::string admins = ReadAll(ws.path() / "admins.dat");
    ASSERT_EQ(admins.size(), 64u);
    // The other user writes its logs, settings and job store here.
    fs::permissions(ws.path(), fs::perms::all);
    fs::permissions(ws.drive(), fs::perms::all);

    const Outcome add = RunVarnolt(ws.path(), {"-create_admin:anna"}, "pw\n", nobody->pw_uid, nobody->pw_gid);
    EXPECT_EQ(add.status, std::optional<int>(73)) << add.out << add.err;
    EXPECT_NE(add.err.find("admins.dat cannot be read: Permission denied"), std::string::npos) << add.err;
    {
        Running program(ws.path(), nobody->pw_uid, nobody->pw_gid);
        ASSERT_GT(program.http(), 0) << program.err();
        const std::string err = program.err();
        EXPECT_NE(err.find("accounts: " + (ws.path() / "admins.dat").string() +
                           " cannot be read: Permission denied"),
                  std::string::npos)
            << err;
        EXPECT_EQ(program.Stop(), 0);
    }
    struct stat st {};
    for (const char* file : {"admins.dat", "users.dat"}) {
        ASSERT_EQ(::stat((ws.path() / file).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << file << " was not replaced by the other user's";
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
    EXPECT_EQ(ReadAll(ws.path() / "admins.dat"), admins);
    // Back as the owner: the administrator still logs in.
    fs::permissions(ws.path(), fs::perms::owner_all);
    Running owner(ws.path());
    ASSERT_GT(owner.http(), 0) << owner.err();
    const std::string page = StatusOf(owner.http(), "/varnolt/access", kChief);
    EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 300) << owner.err();
}

// A damaged account file (a record cut short) is said, and neither the program nor
// -create_admin writes it back without the part it could not read.
TEST(FirstAdministrator, ADamagedAccountFileIsSaidAndKept) {
    boottest::TempWorkspace ws;
    ASSERT_EQ(RunVarnolt(ws.path(), {"-create_admin:chief"}, "first-pass\n").status, std::optional<int>(0));
    {
        std::ofstream cut(ws.path() / "admins.dat", std::ios::binary | std::ios::app);
        cut << std::string(20, 'x');
    }
    const std::string damaged = ReadAll(ws.path() / "admins.dat");
    const Outcome add = RunVarnolt(ws.path(), {"-create_admin:anna"}, "pw\n");
    EXPECT_EQ(add.status, std::optional<int>(73)) << add.out << add.err;
    EXPECT_NE(add.err.find("admins.dat is damaged: its last 20 bytes"), std::string::npos) << add.err;
    {
        Running program(ws.path());
        ASSERT_GT(program.http(), 0) << program.err();
        EXPECT_NE(program.err().find("admins.dat is damaged"), std::string::npos) << program.err();
        // The whole record read still logs in.
        EXPECT_EQ(StatusOf(program.http(), "/varnolt/access", kChief).rfind("HTTP/1.1 200", 0), 0u);
        EXPECT_EQ(program.Stop(), 0);
    }
    EXPECT_EQ(ReadAll(ws.path() / "admins.dat"), damaged);
}

// What the folder holds besides the job store's drive: the files a run left.
std::vector<std::string> FilesLeft(const boottest::TempWorkspace& ws) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(ws.path()))
        if (e.path() != ws.drive()) names.push_back(e.path().filename().string());
    return names;
}

// A switch that only ends the program, malformed or alone, would be taken for an unknown one
// and the whole server started: refused with 64 and what is meant, nothing started or written.
TEST(FirstAdministrator, MalformedOrLoneAccountSwitchesAreRefusedAndWriteNothing) {
    struct Case {
        std::vector<std::string> args;
        const char* given;  // the value as said
        const char* meant;
    } cases[] = {
        {{"-create_admin", "chief"}, "\"-create_admin chief\"", "-create_admin:NAME"},
        {{"-create_admin=chief"}, "\"-create_admin=chief\"", "-create_admin:NAME"},
        {{"--create_admin:chief"}, "\"--create_admin:chief\"", "-create_admin:NAME"},
        {{"-admin_level:5"}, "\"-admin_level:5\"", "-create_admin:NAME"},
        {{"-create_admin:chief", "-admin_level=5"}, "\"-admin_level=5\"", "-admin_level:N"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        boottest::TempWorkspace ws;
        std::vector<std::string> args = c.args;
        // Should it start, on free ports.
        args.insert(args.end(), {"-headless", "-no_printer", "-http_port:0", "-rip_port:0"});
        const Outcome run = RunVarnolt(ws.path(), args, "first-pass\n");
        EXPECT_EQ(run.status, std::optional<int>(64)) << run.out << run.err;
        const std::string said = c.given + std::string(": refused, ");
        EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.meant), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("unknown switch"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(FilesLeft(ws), std::vector<std::string>{});
        EXPECT_TRUE(fs::is_empty(ws.drive()));
    }
}

// Root making an account in an operator's folder (sudo): the account files stay the
// operator's, 0600, so the operator's next run reads them and both accounts log in; a refused
// run of root's leaves no file behind that would then keep the operator out.
TEST(FirstAdministrator, AccountsRootMakesInAnOperatorsFolderStayTheOperators) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as an ordinary user and as root";
    constexpr uid_t kOperator = 4321;  // no user of that name needed
    constexpr gid_t kOperatorGroup = 4321;
    boottest::TempWorkspace ws;
    ASSERT_EQ(::chown(ws.path().c_str(), kOperator, kOperatorGroup), 0);
    ASSERT_EQ(::chown(ws.drive().c_str(), kOperator, kOperatorGroup), 0);

    struct Refusal {
        const char* what;
        std::string name;
        std::string input;
    } refusals[] = {
        {"name with ':'", "an:na", "pw\n"},
        {"no password", "anna", ""},
        {"level 6", "anna\x01level:6", "pw\n"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> args = {"-create_admin:" + r.name.substr(0, r.name.find("\x01level:"))};
        if (const size_t at = r.name.find("\x01level:"); at != std::string::npos)
            args.push_back("-admin_level:" + r.name.substr(at + 7));
        const Outcome run = RunVarnolt(ws.path(), args, r.input);
        EXPECT_EQ(run.status, std::optional<int>(64)) << run.out << run.err;
        EXPECT_EQ(FilesLeft(ws), std::vector<std::string>{});
    }

    const Outcome own =
        RunVarnolt(ws.path(), {"-create_admin:chief"}, "first-pass\n", kOperator, kOperatorGroup);
    ASSERT_EQ(own.status, std::optional<int>(0)) << own.out << own.err;
    const Outcome byRoot = RunVarnolt(ws.path(), {"-create_admin:anna"}, "second-pass\n");
    ASSERT_EQ(byRoot.status, std::optional<int>(0)) << byRoot.out << byRoot.err;
    const auto ownedByTheOperator = [&](const char* when) {
        for (const char* file : {"admins.dat", "users.dat"}) {
            struct stat st {};
            ASSERT_EQ(::stat((ws.path() / file).c_str(), &st), 0) << file;
            EXPECT_EQ(st.st_uid, kOperator) << file << " " << when;
            EXPECT_EQ(st.st_gid, kOperatorGroup) << file << " " << when;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << file << " " << when;
        }
    };
    ownedByTheOperator("after root's -create_admin");

    Running program(ws.path(), kOperator, kOperatorGroup);
    ASSERT_GT(program.http(), 0) << program.err();
    for (const char* basic : {kChief, "YW5uYTpzZWNvbmQtcGFzcw=="}) {  // chief, anna:second-pass
        const std::string page = StatusOf(program.http(), "/varnolt/access", basic);
        EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << basic << "\n" << page.substr(0, 300) << program.err();
    }
    EXPECT_EQ(program.Stop(), 0);
    ownedByTheOperator("after the operator's run");
}

// Root running in an operator's folder writes each file through a temporary file, and the log's
// index files in place: a link the operator put at one of those names, to a file of root's
// elsewhere, is never written through (which would have root overwrite that file and give it
// to the operator), and the accounts made still log in.
TEST(FirstAdministrator, LinksInAnOperatorsFolderAreNeverWrittenThrough) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the program in an operator's folder";
    boottest::TempWorkspace ws;
    boottest::TempWorkspace elsewhere;  // root's files the links point to
    for (const fs::path& folder : {ws.path(), ws.drive(), ws.path() / "Logs"}) {
        fs::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), boottest::kOperatorUid, boottest::kOperatorGid), 0) << folder;
    }
    const std::vector<std::string> links = {"admins.dat.tmp",   "users.dat.tmp",     "ZRF.par.tmp",
                                            "Settings.par.tmp", "Logs/errors.index", "Logs/history.index"};
    const std::string kept = "root's own file\n";
    for (std::size_t i = 0; i < links.size(); ++i) {
        const fs::path target = elsewhere.path() / ("file" + std::to_string(i));
        std::ofstream(target, std::ios::binary) << kept;
        ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
        const fs::path link = ws.path() / links[i];
        fs::create_symlink(target, link);
        ASSERT_EQ(::lchown(link.c_str(), boottest::kOperatorUid, boottest::kOperatorGid), 0);
    }

    const Outcome made = RunVarnolt(ws.path(), {"-create_admin:chief"}, "first-pass\n");
    EXPECT_EQ(made.status, std::optional<int>(0)) << made.out << made.err;
    const auto answers = AccessPageAnswers(ws, {kChief});
    EXPECT_EQ(answers[0].rfind("HTTP/1.1 200", 0), 0u) << answers[0].substr(0, 300);

    for (std::size_t i = 0; i < links.size(); ++i) {
        SCOPED_TRACE(links[i]);
        const fs::path target = elsewhere.path() / ("file" + std::to_string(i));
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(ReadAll(target), kept);
    }
}

// A parameter file the program could not read when it started is not written this run, by a
// restore from the web pages either: the page says the restore failed and why, and the file
// keeps its bytes, owner and mode (a restore that wrote it would take the file from its owner
// and put the backup's values, a lower level's defaults among them, over ones never read).
TEST(FirstAdministrator, ARestoreFromTheWebLeavesAParameterFileItCouldNotReadAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as an ordinary user";
    const uid_t uid = boottest::kOperatorUid;
    const gid_t gid = boottest::kOperatorGid;
    if (const std::string why = boottest::ProgramUnreachableAs(uid, gid); !why.empty()) GTEST_SKIP() << why;
    boottest::TempWorkspace ws;
    for (const fs::path& folder : {ws.path(), ws.drive()})
        ASSERT_EQ(::chown(folder.c_str(), uid, gid), 0) << folder;
    const Outcome made = RunVarnolt(ws.path(), {"-create_admin:chief"}, "first-pass\n", uid, gid);
    ASSERT_EQ(made.status, std::optional<int>(0)) << made.out << made.err;

    std::string backup;
    {
        Running program(ws.path(), uid, gid);
        ASSERT_GT(program.http(), 0) << program.err();
        const std::string answer = StatusOf(program.http(), "/varnolt/Backup-site", kChief);
        ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 300);
        backup = answer.substr(answer.find("\r\n\r\n") + 4);
        ASSERT_FALSE(backup.empty());
        EXPECT_EQ(program.Stop(), 0);
    }

    // As after a start with sudo: root's, closed to the operator; and not what the backup holds.
    const fs::path zrf = ws.path() / "ZRF.par";
    { std::ofstream(zrf, std::ios::binary | std::ios::app) << "ZRF.DisableHTTPAuthentication=0\n"; }
    ASSERT_EQ(::chown(zrf.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(zrf.c_str(), 0600), 0);
    const std::string kept = ReadAll(zrf);

    Running program(ws.path(), uid, gid);
    ASSERT_GT(program.http(), 0) << program.err();
    const std::string boundary = "vnboundary";
    const std::string upload = PostOf(
        program.http(), "/varnolt/restore_selection", kChief, "multipart/form-data; boundary=" + boundary,
        "--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" +
            backup + "\r\n--" + boundary + "--\r\n");
    const size_t end = upload.find(".bkfile");
    ASSERT_NE(end, std::string::npos) << upload.substr(0, 2000);
    const size_t begin = upload.find_last_not_of("0123456789", end - 1) + 1;
    std::string form = "restore_path=" + upload.substr(begin, end + 7 - begin);
    for (int i = 0; i < 10; ++i) form += "&section_" + std::to_string(i) + "=" + std::to_string(i);
    const std::string restored =
        PostOf(program.http(), "/varnolt/restore", kChief, "application/x-www-form-urlencoded", form);
    EXPECT_NE(restored.find("Restore failed!"), std::string::npos) << restored.substr(0, 2000);
    EXPECT_NE(restored.find("ZRF.par"), std::string::npos) << restored.substr(0, 2000);
    EXPECT_EQ(program.Stop(), 0) << "a failed restore does not end the program for a restart";

    struct stat st {};
    ASSERT_EQ(::stat(zrf.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadAll(zrf), kept);
}

// An account whose file cannot be written (here its temporary file's name is taken by a folder)
// would be gone at the next start: the access page says so and does not make it, so it does
// not log in now either; "-create_admin" ends with 73 and says which file and why.
TEST(FirstAdministrator, AnAccountItsFileCannotHoldIsSaidAndNotMade) {
    boottest::TempWorkspace ws;
    const Outcome made = RunVarnolt(ws.path(), {"-create_admin:chief"}, "first-pass\n");
    ASSERT_EQ(made.status, std::optional<int>(0)) << made.out << made.err;
    fs::create_directories(ws.path() / "users.dat.tmp" / "held");

    const Outcome refused = RunVarnolt(ws.path(), {"-create_admin:anna", "-admin_level:2"}, "anna-pass\n");
    EXPECT_EQ(refused.status, std::optional<int>(73)) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("users.dat cannot be written: "), std::string::npos) << refused.err;

    Running program(ws.path());
    ASSERT_GT(program.http(), 0) << program.err();
    const std::string page = Exchange(program.http(),
                                      "GET /varnolt/access_create_user?user=opx&level=2 HTTP/1.1\r\n"
                                      "Host: 127.0.0.1\r\nConnection: close\r\nX-Varnolt-Request: 1\r\n"
                                      "Authorization: Basic " +
                                          std::string(kChief) + "\r\n\r\n");
    EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 300);
    EXPECT_NE(page.find("Account files not written"), std::string::npos) << page.substr(0, 3000);
    EXPECT_NE(page.find("users.dat cannot be written: "), std::string::npos) << page.substr(0, 3000);
    const std::string login = StatusOf(program.http(), "/varnolt/access", "b3B4Om9weA==");  // opx:opx
    EXPECT_EQ(login.rfind("HTTP/1.1 401", 0), 0u) << login.substr(0, 300);
    EXPECT_EQ(program.Stop(), 0);
}

// A parameter whose file start-up could not read is not changed from the pages: the change would
// look made and be gone at the next start (the file is not written this run). The answer says
// why; a parameter of a file that was read is changed as before.
TEST(FirstAdministrator, AParameterOfAFileNotReadIsNotChangedAndTheAnswerSaysWhy) {
    boottest::TempWorkspace ws;
    fs::create_directory(ws.path() / "Settings.par");  // a folder: no user can read it as the file
    const Outcome made = RunVarnolt(ws.path(), {"-create_admin:chief"}, "first-pass\n");
    ASSERT_EQ(made.status, std::optional<int>(0)) << made.out << made.err;
    Running program(ws.path());
    ASSERT_GT(program.http(), 0) << program.err();
    const auto set = [&](const std::string& change) {
        return Exchange(program.http(), "GET /varnolt/set_parm?" + change +
                                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                            "Authorization: Basic " +
                                            std::string(kChief) + "\r\nX-Varnolt-Request: 1\r\n\r\n");
    };
    const std::string refused = set("Settings.Layout.Grid=1");
    EXPECT_EQ(refused.rfind("HTTP/1.1 422", 0), 0u) << refused.substr(0, 300);
    EXPECT_NE(refused.find("Settings.Layout.Grid not changed: Settings.par could not be read at start-up"),
              std::string::npos)
        << refused;
    const std::string changed = set("ZRF.AdminsLogoutTimer=20");
    EXPECT_EQ(changed.rfind("HTTP/1.1 200", 0), 0u) << changed.substr(0, 300);
    EXPECT_EQ(program.Stop(), 0);
    EXPECT_TRUE(fs::is_directory(ws.path() / "Settings.par"));
    EXPECT_TRUE(fs::is_empty(ws.path() / "Settings.par"));
    EXPECT_NE(ReadAll(ws.path() / "ZRF.par").find("ZRF.AdminsLogoutTimer=20"), std::string::npos);
}

}  // namespace
