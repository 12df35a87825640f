#include "services_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "frameworklib/log/zrf_log.h"

// One object for the whole process, so its results and records carry over between tests until
// Reset is called.
FakeWriteFilter g_fakeWriteFilter;

void TempDirTest::SetUp() {
    // With TZ set to UTC and reread by tzset, time formatting gives the same text on any host.
    setenv("TZ", "UTC", 1);
    tzset();
    previous_ = std::filesystem::current_path().string();
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array; if it fails,
    // ASSERT ends SetUp before the folder is used.
    char pattern[] = "/tmp/varnolt-svc-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::current_path(dir_);
    std::filesystem::create_directories("Logs");
}

void TempDirTest::TearDown() {
    // Leave the folder before remove_all deletes it; the error_code overload keeps a failed
    // removal from throwing in TearDown.
    std::filesystem::current_path(previous_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteWholeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The end counter is read once, so lines written during the scan are left out; numbers whose entry
// GetEntry cannot supply are skipped.
std::vector<std::string> LogLinesSince(uint64_t from, const std::string& needle) {
    std::vector<std::string> out;
    ZRFlog* log = ZRFlog::Instance();
    const uint64_t end = log->WriteCount();
    for (uint64_t w = from; w < end; ++w) {
        ZRFlogEntry e{};
        if (log->GetEntry(w, &e) && std::string(e.text).find(needle) != std::string::npos)
            out.push_back(e.text);
    }
    return out;
}

// The write-filter library's C entry, recording and scripted.
extern "C" {
typedef void (*fake_callback_t)(const char*, int32_t);
#pragma pack(push, 4)
// pack(4) puts callback at offset 4 with no padding before it, even on a 64-bit build.
struct fake_config_t {
    int32_t flags;
    fake_callback_t callback;
};
#pragma pack(pop)
// Counts each call; for a negative scripted result it first calls the callback once, if one is
// given.
int32_t zr_writefilterlib_init(const fake_config_t* config) {
    ++g_fakeWriteFilter.initCalls;
    if (config && config->callback && g_fakeWriteFilter.initResult < 0)
        config->callback("scripted failure", 1);
    return g_fakeWriteFilter.initResult;
}
int32_t zr_writefilterlib_cleanup(void) {
    return 0;
}
int32_t zr_writefilterlib_enable(void) {
    return g_fakeWriteFilter.enableResult;
}
int32_t zr_writefilterlib_disable(void) {
    return g_fakeWriteFilter.enableResult;
}
// A negative stateResult returns -1 and leaves both outputs untouched; otherwise both outputs come
// from stateCurrent.
int32_t zr_writefilterlib_get_state(bool* current, bool* next) {
    if (g_fakeWriteFilter.stateResult < 0) return -1;
    *current = g_fakeWriteFilter.stateCurrent;
    *next = g_fakeWriteFilter.stateCurrent;
    return 0;
}
// A null path is recorded as an empty string, so every call adds exactly one record.
int32_t zr_writefilterlib_commit_file(const char* path) {
    g_fakeWriteFilter.commits.push_back(path ? path : "");
    return g_fakeWriteFilter.commitResult;
}
const char* zr_writefilterlib_version(void) {
    return "1.8.5";
}
}
