/*
 * Gives each QueueStoreTest its own empty job store and takes it away again afterwards. SetUp
 * makes a temporary folder named by process id and a counter, and maps drive D to its "d"
 * subfolder, so the queues' files land in Store(). TearDown clears the mapping and the static
 * error handler before removing the folder. The helpers read and write whole files, build entries,
 * list names in view order, and build queue files one record per name.
 */
#include "queue_fixture.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/os/paths.h"

namespace fs = std::filesystem;

void QueueStoreTest::SetUp() {
    // The counter keeps folders of tests in one process apart, and the pid keeps them apart from
    // other test processes; remove_all clears anything left under the same name.
    static std::atomic<int> serial{0};
    root_ = fs::temp_directory_path() /
            ("vn_queues_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
    fs::remove_all(root_);
    fs::create_directories(Store());
    // With D mapped here, the store under D: resolves to root_/d/Varnolt, the folder just made.
    platform::set_drive_root('D', (root_ / "d").string());
}

void QueueStoreTest::TearDown() {
    platform::set_drive_root('D', "");
    // The handler is shared by every queue, so it must not outlive the test whose locals it
    // captured.
    QueueDbase::SetErrorHandler(nullptr);
    fs::remove_all(root_);
}

std::string QueueStoreTest::ReadFile(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    // A missing file leaves the stream failed, which reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void QueueStoreTest::WriteFile(const fs::path& p, const std::string& bytes) const {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

QueueEntry MakeEntry(const std::string& name, float sizeMb, uint8_t state) {
    QueueEntry e;
    e.SetName(name);
    e.SetSizeMb(sizeMb);
    e.SetState(state);
    return e;
}

std::vector<std::string> Names(QueueDbase& q) {
    // QueueDbase works as a lockable type; holding its lock keeps the count and entries from
    // changing while they are read.
    std::lock_guard<QueueDbase> lock(q);
    std::vector<std::string> names;
    for (int32_t i = 0; i < q.Count(); ++i) names.emplace_back(q.Entry(i)->Name());
    return names;
}

std::string QueueBytes(const std::vector<std::string>& names) {
    std::string bytes;
    for (const auto& n : names) {
        // Each record starts zeroed and is filled by Serialize, so the file is each name's record
        // in order, kSize bytes apiece.
        std::string rec(QueueEntry::kSize, '\0');
        MakeEntry(n).Serialize(
            std::span<uint8_t, QueueEntry::kSize>(reinterpret_cast<uint8_t*>(rec.data()), QueueEntry::kSize));
        bytes += rec;
    }
    return bytes;
}
