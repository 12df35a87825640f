/*
 * Sets up the shared test environment for the job store. The process runs in a temporary working
 * folder of its own for the whole run. Each test gets a fresh temporary folder mapped as drive D,
 * containing the store folders and a fixed table of two modes. The helpers build jobs whose mode
 * letter and resolution match that table, and generate repeatable line data for checking reads.
 */
#include "jobstore_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/os/paths.h"
#include "printserver/jobstore/job_store_env.h"
#include "printserver/jobstore/store_paths.h"

namespace {

// mkdtemp replaces the XXXXXX in place and creates the folder. On failure it returns null, and the
// empty path returned then is what SetUp asserts against.
std::filesystem::path MakeTempDir(const char* tag) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string("varnolt-") + tag + "-XXXXXX")).string();
    char* made = ::mkdtemp(tmpl.data());
    return made ? std::filesystem::path(made) : std::filesystem::path();
}

// Runs the whole test program in a folder of its own.
struct WorkingFolder : ::testing::Environment {
    void SetUp() override {
        dir = MakeTempDir("jobstore-cwd");
        std::filesystem::current_path(dir);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
};

// Registering the environment at static initialisation makes gtest run SetUp before any test and
// TearDown after all of them. gtest owns the object.
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new WorkingFolder);

}  // namespace

PrintMode MakeMode(char letter, const char* name, uint16_t xres, uint16_t yres, uint8_t dpd, uint8_t mode0,
                   uint8_t mode3, uint8_t levelsMask) {
    PrintMode m;
    m.letter = letter;
    std::snprintf(m.name, sizeof m.name, "%s", name);
    m.xResolution = xres;
    m.yResolution = yres;
    m.dotsPerPixel = dpd;
    m.modeByte0 = mode0;
    m.modeByte3 = mode3;
    m.levelsMask = levelsMask;
    return m;
}

void StoreTest::SetUp() {
    drive_ = MakeTempDir("jobstore");
    ASSERT_FALSE(drive_.empty());
    // Drive D now resolves to the fresh folder, and the store root is its Varnolt subfolder.
    platform::set_drive_root('D', drive_.string());
    root_ = drive_ / "Varnolt";
    ASSERT_TRUE(CreateStoreFolders());
    SetCurrentPrintModes(
        {MakeMode('A', "Standard", 600, 600, 2, 1, 0, 0), MakeMode('B', "Fine", 1200, 1200, 4, 1, 0, 15)});
    JobStoreEnv::SetDumpSource(false);
    JobStoreEnv::SetMemoryCheck(false);
    JobStoreEnv::SetImagePreloadMiB(256);
}

void StoreTest::TearDown() {
    JobStoreEnv::SetDumpSource(false);
    platform::set_drive_root('D', "");
    std::error_code ec;
    std::filesystem::remove_all(drive_, ec);
}

std::unique_ptr<ImageJob> StoreTest::NewJob(int32_t width, int32_t height, uint8_t dpd) {
    auto job = std::make_unique<ImageJob>();
    std::snprintf(job->header.name, sizeof job->header.name, "job %dx%d", width, height);
    job->header.width = width;
    job->header.height = height;
    // A dpd of 4 or more picks mode 'B' at 1200 dpi; anything less picks 'A' at 600 dpi. Either
    // way modeByte0 is 1, matching both table entries.
    job->header.xResolution = dpd >= 4 ? 1200 : 600;
    job->header.yResolution = job->header.xResolution;
    job->header.modeLetter = dpd >= 4 ? 'B' : 'A';
    job->header.modeByte0 = 1;
    job->header.dotsPerPixel = dpd;
    return job;
}

std::vector<std::vector<uint8_t>> StoreTest::MakeLine(int line, int32_t bytesPerLine) {
    std::vector<std::vector<uint8_t>> ch(kLineChannels, std::vector<uint8_t>(1 + bytesPerLine, 0));
    for (int c = 0; c < kLineChannels; ++c) {
        // Channels with (line + c) % 5 == 0 stay all zero, including their flag byte, so each line
        // has some empty channels in a shifting pattern.
        if ((line + c) % 5 == 0) continue;
        ch[c][0] = 1;
        uint32_t x = static_cast<uint32_t>(line * 131 + c * 7 + 1);
        for (int32_t i = 0; i < bytesPerLine; ++i) {
            // A linear congruential step seeded from the line and the channel, so every run
            // produces the same bytes. Every third run of 16 bytes is zeroed.
            x = x * 1103515245u + 12345u;
            // Runs and noise, as a halftone gives.
            ch[c][1 + i] = (i / 16) % 3 == 0 ? 0 : static_cast<uint8_t>(x >> 24);
        }
    }
    return ch;
}

std::string StoreTest::StoreJob(int32_t width, int32_t height, uint8_t dpd) {
    auto job = NewJob(width, height, dpd);
    if (!job->CreateFiles()) return {};
    for (int l = 0; l < height; ++l) {
        auto line = MakeLine(l, job->bytesPerLine);
        const uint8_t* ptrs[kLineChannels];
        for (int c = 0; c < kLineChannels; ++c) ptrs[c] = line[c].data();
        // The results of WriteLine are not checked here. Whether the job succeeded is judged only
        // from its state after CloseFiles.
        job->WriteLine(ptrs);
    }
    job->CloseFiles();
    return job->state == kJobComplete ? std::string(job->storedName) : std::string();
}

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
