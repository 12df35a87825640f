/*
 * Provides the shared test machinery: a log sink for the upgrade library's callback, builders for
 * a versioned Windows executable and an MSI package, and the UpgradeMachine fixture that maps
 * Windows paths into a temporary folder. SetUp points the library at that folder through
 * environment settings and puts a bin folder of fake programs first on PATH. It also swaps the
 * clock and sleep for a counter, so timeouts pass at once. TearDown undoes each of these before
 * deleting the folder, and fake programs append their arguments to one log that calls() parses.
 */
#include "upgrade_fixture.h"

#include <libmsi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/os/clock.h"
#include "platform/os/services.h"

namespace fs = std::filesystem;

namespace uptest {

std::vector<Line>& lines() {
    // A function-local static: it exists on first use and keeps its lines across tests until SetUp
    // clears it.
    static std::vector<Line> list;
    return list;
}

void record(const char* text, int32_t level) {
    // A null text is stored as an empty string.
    lines().push_back({text ? text : "", level});
}

std::string joined() {
    std::string out;
    // Each line becomes "level:text\n", e.g. "0:upgradelib: Shell updated successfully\n".
    for (const Line& l : lines()) out += std::to_string(l.level) + ":" + l.text + "\n";
    return out;
}

namespace {

// Little-endian write at offset at: 0x1234 becomes bytes 0x34 then 0x12. The string is not grown,
// so at + 1 must lie inside it; put32 below needs at + 3.
void put16(std::string& b, size_t at, uint16_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

void writeVersionedExe(const fs::path& path, uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
    // A 0x300-byte image: headers in the first 0x200 bytes and one resource section whose raw data
    // begins at 0x200, the offset used for r below.
    std::string img(0x200 + 0x100, '\0');
    img[0] = 'M';
    img[1] = 'Z';
    // The value at 0x3C is the offset, 0x40, where the "PE" signature is written next.
    put32(img, 0x3C, 0x40);
    img.replace(0x40, 4, std::string("PE\0\0", 4));
    const size_t coff = 0x44, opt = coff + 20;
    put16(img, coff, 0x8664);
    put16(img, coff + 2, 1);
    put16(img, coff + 16, 240);
    put16(img, opt, 0x20b);
    put32(img, opt + 108, 16);
    // size covers the 0x58-byte resource tree plus the 92-byte version block; since the section
    // sits at rva, the data entry points at rva + 0x58, which is file offset r + 0x58.
    const uint32_t rva = 0x1000, size = 0x58 + 92;
    put32(img, opt + 112 + 16, rva);
    put32(img, opt + 112 + 20, size);
    const size_t sec = opt + 240;
    img.replace(sec, 5, ".rsrc");
    put32(img, sec + 8, size);
    put32(img, sec + 12, rva);
    put32(img, sec + 16, 0x100);
    put32(img, sec + 20, 0x200);
    const size_t r = 0x200;
    put16(img, r + 14, 1);  // type directory: one id entry, the version type
    put32(img, r + 16, 16);
    put32(img, r + 20, 0x80000000u | 0x18);
    put16(img, r + 0x18 + 14, 1);  // name directory
    put32(img, r + 0x18 + 16, 1);
    put32(img, r + 0x18 + 20, 0x80000000u | 0x30);
    put16(img, r + 0x30 + 14, 1);  // language directory
    put32(img, r + 0x30 + 16, 0x409);
    put32(img, r + 0x30 + 20, 0x48);
    put32(img, r + 0x48, rva + 0x58);  // data entry
    put32(img, r + 0x48 + 4, 92);
    const size_t v = r + 0x58;
    put16(img, v, 92);
    put16(img, v + 2, 52);
    const char key[] = "VS_VERSION_INFO";
    // The key is written as 16-bit characters including its terminating NUL, which sizeof key
    // counts.
    for (size_t i = 0; i < sizeof key; ++i) put16(img, v + 6 + 2 * i, static_cast<uint8_t>(key[i]));
    put32(img, v + 40, 0xFEEF04BD);
    put32(img, v + 44, 0x10000);
    // The version fills two words, higher part first: 3,5,1730,0 gives 0x00030005 and 0x06C20000.
    put32(img, v + 48, (uint32_t{a} << 16) | b);
    put32(img, v + 52, (uint32_t{c} << 16) | d);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << img;
}

void writeMsi(const fs::path& path, const std::string& property, const std::string& value) {
    fs::create_directories(path.parent_path());
    GError* error = nullptr;
    LibmsiDatabase* db = libmsi_database_new(path.c_str(), LIBMSI_DB_FLAGS_CREATE, path.c_str(), &error);
    // ASSERT_* here leaves only this helper; the calling test carries on but is marked failed.
    ASSERT_NE(db, nullptr) << (error ? error->message : "");
    const std::string create =
        "CREATE TABLE `Property` (`Property` CHAR(72) NOT NULL, `Value` LONGCHAR NOT NULL PRIMARY KEY "
        "`Property`)";
    // The table, the requested row, and a fixed Manufacturer row that lets tests read a second
    // property; property and value are pasted into the SQL text as given.
    for (const std::string& sql :
         {create, "INSERT INTO `Property` (`Property`, `Value`) VALUES ('" + property + "', '" + value + "')",
          std::string(
              "INSERT INTO `Property` (`Property`, `Value`) VALUES ('Manufacturer', 'Head drivers')")}) {
        LibmsiQuery* q = libmsi_query_new(db, sql.c_str(), &error);
        ASSERT_NE(q, nullptr) << (error ? error->message : "") << sql;
        ASSERT_TRUE(libmsi_query_execute(q, nullptr, &error)) << sql;
        libmsi_query_close(q, nullptr);
        g_object_unref(q);
    }
    // Nothing is written to the file until the database is committed.
    ASSERT_TRUE(libmsi_database_commit(db, &error));
    g_object_unref(db);
}

void UpgradeMachine::SetUp() {
    savedCwd_ = fs::current_path();
    // mkdtemp fills in the XXXXXX in place, giving each test its own root folder.
    char tmpl[] = "/tmp/vn_up_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    work_ = root_ / "work";
    driveC_ = root_ / "c";
    bin_ = root_ / "bin";
    for (const fs::path& p : {work_, driveC_, bin_}) fs::create_directories(p);
    fs::current_path(work_);
    // Settings through the environment reach the shared library's own copy of them as well.
    ::setenv("ZR_DRIVE_C", driveC_.c_str(), 1);
    ::setenv("ZR_SERVICE_TABLE", (root_ / "services.tbl").c_str(), 1);
    ::setenv("ZR_OS_VERSION", "10.0.19045", 1);
    savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin_.string() + ":" + savedPath_).c_str(), 1);
    // The tick source returns now_ and each sleep adds its milliseconds to now_, so a wait loop
    // ends after a bounded number of polls with no real delay.
    platform::set_tick_source([this] { return now_; });
    platform::set_sleep_hook([this](uint32_t ms) { now_ += ms; });
    platform::sim::clear_filter_sim();
    lines().clear();
}

void UpgradeMachine::TearDown() {
    // The hooks capture this, so they are removed before anything else.
    platform::set_sleep_hook(nullptr);
    platform::set_tick_source(nullptr);
    platform::sim::clear_filter_sim();
    ::setenv("PATH", savedPath_.c_str(), 1);
    ::unsetenv("ZR_DRIVE_C");
    ::unsetenv("ZR_SERVICE_TABLE");
    ::unsetenv("ZR_OS_VERSION");
    // The working directory lies inside root_, so it is restored before the tree is removed; the
    // error_code overload keeps a failed removal from throwing.
    fs::current_path(savedCwd_);
    std::error_code ec;
    fs::remove_all(root_, ec);
}

fs::path UpgradeMachine::onC(const std::string& windowsPath) const {
    // Drops a drive prefix only when the last ':' is at index 1, turns backslashes into slashes
    // and strips leading slashes, since joining an absolute path would replace driveC_. For
    // example "C:\\ZR-Shell\\lib" maps to driveC_/ZR-Shell/lib.
    std::string rest = windowsPath.substr(windowsPath.rfind(':') == 1 ? 2 : 0);
    for (char& ch : rest)
        if (ch == '\\') ch = '/';
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    return driveC_ / rest;
}

void UpgradeMachine::writeFile(const std::string& windowsPath, const std::string& content) const {
    const fs::path p = onC(windowsPath);
    // Parent folders are created, so a test can write into a folder that does not exist yet.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::string UpgradeMachine::readFile(const std::string& windowsPath) const {
    std::ifstream in(onC(windowsPath), std::ios::binary);
    std::stringstream s;
    // A missing file reads as an empty string.
    s << in.rdbuf();
    return s.str();
}

bool UpgradeMachine::exists(const std::string& windowsPath) const {
    return fs::exists(onC(windowsPath));
}

void UpgradeMachine::writeConfig(const std::string& json) const {
    // Replaces the whole config file with the given text.
    std::ofstream(configFile(), std::ios::binary) << json;
}

void UpgradeMachine::fakeProgram(const std::string& name, int exitCode, const std::string& body) const {
    fakeProgramAt(bin_ / name, exitCode, body);
}

void UpgradeMachine::fakeProgramAt(const fs::path& path, int exitCode, const std::string& body) const {
    fs::create_directories(path.parent_path());
    const fs::path log = root_ / "calls.log";
    // Each call is one line: the base name, then each argument, separated by '|'.
    std::ofstream(path, std::ios::trunc)
        << "#!/bin/sh\n"
        << "{ printf '%s' \"$(basename \"$0\")\"; for a in \"$@\"; do printf '|%s' "
           "\"$a\"; done; printf '\\n'; } >> '"
        << log.string() << "'\n"
        << body << "\n"
        << "exit " << exitCode << "\n";
    // Made executable for its owner, so the shell can run it by name from PATH. The body runs
    // before the final exit, so a body that exits itself decides the status.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::vector<std::vector<std::string>> UpgradeMachine::calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(root_ / "calls.log");
    std::string line;
    // A missing log gives no calls; an argument containing '|' would be split in two.
    while (std::getline(in, line)) {
        std::vector<std::string> call;
        std::string cur;
        for (char ch : line) {
            if (ch == '|') {
                call.push_back(cur);
                cur.clear();
            } else {
                cur += ch;
            }
        }
        // The last field has no trailing '|', so it is added after the loop; an empty line still
        // yields one empty field.
        call.push_back(cur);
        out.push_back(call);
    }
    return out;
}

// Removes the simulated write filter altogether.
void UpgradeMachine::noWriteFilter() const {
    platform::sim::clear_filter_sim();
}

void UpgradeMachine::writeFilter(bool on) const {
    platform::sim::FilterSimState state;
    state.current = on;
    state.next = on;
    // The state is stored under root_/filter, so it is deleted along with the test folder.
    platform::sim::configure_filter_sim(root_ / "filter", state);
}

}  // namespace uptest
