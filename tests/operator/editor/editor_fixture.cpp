/*
 * Builds the shared state of the layout-editor tests: a per-process work folder mapped as drive D:
 * with its data, layout, receiving and source folders, a table of two print modes, and the loaded
 * source and output queues, all made once and removed at exit. MakeImage writes the three files of
 * a complete image under a fresh stored name, so each call gives a distinct image. SetUp empties
 * the output queue and its archive before every test and resets the editor to its default
 * geometry, so a test sees only the images it makes itself.
 */
#include "editor_fixture.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "operator/queue_load.h"
#include "platform/os/paths.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/maintenance.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/print_mode.h"

namespace fs = std::filesystem;

namespace etest {

namespace {

fs::path g_work;
// Keeps stored names unique within the process, since every name shares the same leading number.
std::atomic<int> g_serial{0};

void WriteFile(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void SetupOnce() {
    // Only the first test does the work; later calls find the path set and return.
    if (!g_work.empty()) return;
    g_work = fs::temp_directory_path() / ("vn_editor_" + std::to_string(::getpid()));
    // Removes what an earlier run with the same process id may have left.
    fs::remove_all(g_work);
    for (const char* f : {"data", "layout", "receiving", "source"})
        fs::create_directories(g_work / "d" / "Varnolt" / f);
    fs::current_path(g_work);
    platform::set_drive_root('D', (g_work / "d").string());
    PrintModeList modes;
    PrintMode a;
    a.letter = 'A';
    std::snprintf(a.name, sizeof a.name, "Amode");
    a.xResolution = a.yResolution = 600;
    a.dotsPerPixel = 2;
    modes.push_back(a);
    PrintMode b = a;
    b.letter = 'B';
    std::snprintf(b.name, sizeof b.name, "Bmode");
    modes.push_back(b);
    SetCurrentPrintModes(modes);
    SourceQ_Load();
    OutQ_Load();
    // Moves out of the work folder before removing it, because it is the current directory; the
    // error codes keep exit from throwing.
    std::atexit([] {
        std::error_code ec;
        fs::current_path(fs::temp_directory_path(), ec);
        fs::remove_all(g_work, ec);
    });
}

}  // namespace

fs::path Store() {
    return g_work / "d" / "Varnolt";
}

JobHeader Header(int32_t w, int32_t h, const char* name) {
    JobHeader hd;
    std::snprintf(hd.name, sizeof hd.name, "%s", name);
    std::snprintf(hd.text, sizeof hd.text, "text of %s", name);
    hd.width = w;
    hd.height = h;
    hd.xResolution = hd.yResolution = 600;
    hd.dotsPerPixel = 2;
    hd.modeLetter = 'A';
    hd.copies = 1;
    return hd;
}

std::string MakeImage(const JobHeader& h) {
    char stored[24];
    // The third call, for example, gives "1700000000-3"; the name and its terminator must fit in
    // 24 bytes.
    std::snprintf(stored, sizeof stored, "1700000000-%d", ++g_serial);
    const std::string name = stored;
    // The image file is the name zero-padded to 24 bytes, one status byte at offset 24, and the
    // serialized header from offset 25.
    std::string image(24 + 1 + kJobHeaderSize, '\0');
    std::memcpy(image.data(), name.data(), name.size());
    image[24] = static_cast<char>(kJobComplete);
    h.Serialize(
        std::span<uint8_t, kJobHeaderSize>(reinterpret_cast<uint8_t*>(image.data()) + 25, kJobHeaderSize));
    WriteFile(Store() / "source" / (name + ".image"), image);
    WriteFile(Store() / "data" / (name + ".index"), std::string(16, 'i'));
    WriteFile(Store() / "data" / (name + ".data"), std::string(16, 'd'));
    return name;
}

void EditorTest::SetUp() {
    SetupOnce();
    const JobQueues& q = StoreQueues();
    // A queue that is not there is skipped; an existing one is emptied, so queue counts in each
    // test start at zero.
    for (QueueDbase* queue : {q.out, q.outArchive})
        if (queue != nullptr) queue->Clear(true);
    Geometry();
}

void EditorTest::TearDown() {}

void EditorTest::Geometry(int widthPx, int heightPx) {
    host_.media = widthPx;
    // The area is the requested size plus the ruler band on each axis, so the drawing area is
    // widthPx by heightPx; with the media set to widthPx mm, one px is one mm.
    ed_.Geometry(0, 0, widthPx + LayoutEditor::kRulerBand, heightPx + LayoutEditor::kRulerBand);
}

}  // namespace etest
