// libFuzzer target for the readers of the job store's files. The first input byte picks the
// file, the rest is its content: 0 a queue file, 1 an image's ".image", 2 an image's ".index"
// (with a fixed, sound ".image" and the same bytes as ".data"), 3 a ".layout". Each reader
// loads the file as the program does at start-up or before a print and walks what it got.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/os/paths.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/job_store_env.h"
#include "printserver/jobstore/layout.h"
#include "printserver/jobstore/maintenance.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/jobstore/store_paths.h"
#include "printserver/print_mode.h"

namespace {

constexpr const char* kName = "1000-1";

// Truncates first, so a shorter input leaves no tail of a longer earlier one at the same path; a
// failed open or write is not checked.
void Write(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Built once, on the first input, since it sets process-wide state: drive D inside a fresh
// temporary folder, the store folders, a single print mode 'A', and a ".image" of a complete job
// kept as bytes.
struct World {
    std::filesystem::path dir;
    std::string soundImage;  // the ".image" of a small complete job

    World() {
        char tmpl[] = "/tmp/store_fuzz_XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        platform::set_drive_root('D', (dir / "d").string());
        if (!CreateStoreFolders()) std::abort();
        PrintMode a;
        a.letter = 'A';
        a.dotsPerPixel = 2;
        a.xResolution = a.yResolution = 600;
        SetCurrentPrintModes({a});
        JobStoreEnv::SetDumpSource(false);
        JobStoreEnv::SetMemoryCheck(false);
        JobStoreEnv::SetLogSink([](const char*) {});
        // A 64 by 8 job at 600 dpi with 2 dots per pixel in mode 'A', the one mode set above.
        ImageJob job;
        std::snprintf(job.storedName, sizeof job.storedName, "%s", kName);
        job.header.width = 64;
        job.header.height = 8;
        job.header.xResolution = job.header.yResolution = 600;
        job.header.dotsPerPixel = 2;
        job.header.modeLetter = 'A';
        job.state = kJobComplete;
        job.MatchPrintMode();
        // The state is set again after MatchPrintMode, so the info written holds complete whatever
        // that call left in it.
        job.state = kJobComplete;
        if (!job.WriteInfo()) std::abort();
        // Reads back the file WriteInfo just wrote, so case 2 can restore it byte for byte.
        std::ifstream in(StoreFile(kStoreSource, kName, ".image"), std::ios::binary);
        soundImage.assign(std::istreambuf_iterator<char>(in), {});
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    // An empty input has no selector byte.
    if (size < 1) return 0;
    // For example, a first byte of 6 picks 6 % 4 = 2, the ".index" reader.
    const uint8_t kind = data[0] % 4;
    ++data;
    --size;
    switch (kind) {
        case 0: {
            Write(StoreRoot() + "/Fuzz.db", data, size);
            // The queue file's entries are walked under the queue's lock, which stays held through
            // both checks until the case ends.
            QueueDbase q("Fuzz.db", true, false);
            std::lock_guard<QueueDbase> lock(q);
            for (int32_t i = 0; i < q.Count(); ++i) {
                QueueEntry* e = q.Entry(i);
                (void)e->Name();
                (void)e->LayoutName();
                (void)e->Header();
            }
            CheckSourceDb(q);
            CheckLayoutDb(q);
            break;
        }
        case 1: {
            Write(StoreFile(kStoreSource, kName, ".image"), data, size);
            ImageJob job(kName, false);
            job.MakePreview();
            break;
        }
        case 2: {
            // The ".image" is rewritten on every input because case 1 may have replaced it with
            // fuzz bytes.
            Write(StoreFile(kStoreSource, kName, ".image"),
                  reinterpret_cast<const uint8_t*>(world.soundImage.data()), world.soundImage.size());
            Write(StoreFile(kStoreData, kName, ".index"), data, size);
            Write(StoreFile(kStoreData, kName, ".data"), data, size);
            ImageJob job(kName, false);
            uint64_t memory = 0;
            if (job.OpenForPrint(&memory, 0)) {
                // Reads from one line before the first through one past the last, as header.height
                // now holds: for a height of 8 that is lines -1 to 8, ten reads.
                for (int line = -1; line <= job.header.height; ++line) (void)job.ReadLine(line, 0, 0);
                // Mappings 0 and 1 are closed only when the open succeeded.
                job.CloseMapping(0);
                job.CloseMapping(1);
            }
            break;
        }
        default: {
            // The layout is read under the same stored name.
            Write(StoreFile(kStoreLayout, kName, ".layout"), data, size);
            Layout layout(kName);
            layout.ComputeExtent();
            (void)layout.ImagesPresent();
            break;
        }
    }
    return 0;
}
