// Log files: the writer thread, file names and parts, the folder clean-up, the index files and
// the archive of the "Logs" folder.
//
// The writer (lowest priority) owns the open files; it holds fileMutex_ while it writes a batch,
// so OpenFile, the index rebuild and Stop hand files over under the same mutex. It copies ring
// entries out under the log mutex, a few hundred at a time, and formats them outside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frameworklib/log/zrf_log.h"
#include "frameworklib/system/zrf_sys.h"
#include "platform/os/paths.h"
#include "platform/os/thread.h"

namespace {

// Only names matching this pattern are listed, so CleanLog counts and deletes only ".log" files
// and never the two index files beside them.
constexpr const char* kLogPattern = "Logs/*.log";
constexpr const char* kErrorsIndex = "Logs/errors.index";
constexpr const char* kHistoryIndex = "Logs/history.index";
// Any line whose text holds this tag anywhere is copied into errors.index and counted in that
// file's error total in history.index, both by WriteLine and by the rebuild.
constexpr const char* kErrorTag = "SetError:";
// Put last into a file the writer splits, without a newline, just before the file is closed.
constexpr const char* kCloseText = "---------- Automatic log close ----------";
constexpr const char* kZipName = "logs_machine.zip";
// CleanLog looks only at the newest 1000 files of the listing; older ones are neither summed nor
// deleted.
constexpr size_t kCleanLogMaxFiles = 1000;  // files looked at by one clean-up
// A longer line in a log file would be read by fgets in pieces, and each piece would count as its
// own line.
constexpr int kRebuildLineMax = 200;        // fgets buffer of the index rebuild
constexpr int kRebuildTitleLines = 9;       // lines 1..9 may add "Version ..." to the title
// Bounds how long the writer holds mutex_ against printers: at most 256 entries are copied per
// lock.
constexpr size_t kCopyChunk = 256;          // ring entries copied out per lock
// Names tried within one second: the bare base, then "-2" up to "-100".
constexpr int kMaxNameTries = 100;
constexpr int32_t kLowestPriority =
    1;  // the writer runs below every other thread          // "-2" .. "-100" on a name collision

// Paths in this file are written with '/' and pass through platform::native_path before the C
// library sees them.
std::FILE* OpenNative(const char* path, const char* mode) {
    return std::fopen(platform::native_path(path).c_str(), mode);
}

// The result is ignored: an existing folder is the usual case, and a real failure shows up when
// fopen fails later.
void MakeLogFolder() {
    mkdir(platform::native_path("Logs").c_str(), 0777);
}

bool ExistsNative(const char* path) {
    return access(platform::native_path(path).c_str(), F_OK) == 0;
}

// Steady clock, so a change of the wall clock neither delays nor hurries the writer's latency
// check.
int64_t SteadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Entries keep 32-bit seconds; they are widened to time_t and shown in local time as
// day/month/two-digit year and hours:minutes:seconds.
void FormatStamp(int32_t seconds, char* out, size_t size) {
    const time_t t = static_cast<time_t>(seconds);
    tm local{};
    localtime_r(&t, &local);
    std::strftime(out, size, "%d/%m/%y %H:%M:%S", &local);
}

}  // namespace

void ZRFlog::OpenFile(bool continued) {
    std::lock_guard<std::mutex> lock(fileMutex_);
    OpenFileLocked(continued);
}

int ZRFlog::FileOpenError() const {
    std::lock_guard<std::mutex> lock(fileMutex_);
    return fileOpenError_;
}

void ZRFlog::OpenFileLocked(bool continued) {
    // A repeated call keeps the open file and its counters untouched.
    if (logFile_ != nullptr) return;
    MakeLogFolder();
    const time_t now = std::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char base[64];
    std::snprintf(base, sizeof base, "20%02d-%02d-%02d %02d.%02d.%02d", local.tm_year % 100, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // Two files opened within one second would share a name: the later one gets "-2", "-3", ...
    // instead of truncating the earlier one.
    char name[80] = {};
    std::FILE* file = nullptr;
    // Mode "wx" fails with EEXIST when the name exists, so an earlier file is never truncated; the
    // next suffix is tried instead.
    for (int attempt = 1; attempt <= kMaxNameTries && file == nullptr; ++attempt) {
        if (attempt == 1)
            std::snprintf(name, sizeof name, "%s.log", base);
        else
            std::snprintf(name, sizeof name, "%s-%d.log", base, attempt);
        const std::string path = std::string("Logs/") + name;
        file = OpenNative(path.c_str(), "wx");
        // Any error other than a name collision ends the tries at once, since another name would
        // not help.
        if (file == nullptr && errno != EEXIST) break;
    }
    // logFile_ stays null, so the writer leaves lines in the ring and the error stays readable
    // through FileOpenError; EIO stands in when errno was left at 0.
    if (file == nullptr) {  // the writer stays idle, as with no file
        fileOpenError_ = errno != 0 ? errno : EIO;
        return;
    }
    fileOpenError_ = 0;
    logFile_ = file;
    // Both buffers are 80 bytes, so the whole name is copied, including its zero tail.
    std::memcpy(fileName_, name, sizeof fileName_);
    linesInFile_ = 0;
    errorLinesInFile_ = 0;
    fileEverOpened_ = true;
    if (continued) {
        // Parts count up through the run: after the first split the new file begins with
        // "continued from previous log (part 2)".
        const uint32_t part = ++partNumber_;
        std::snprintf(firstLine_, sizeof firstLine_, "continued from previous log (part %u)", part);
        // Lines still pending in the ring belong after it: the writer puts this one into the new
        // file at once and skips its ring entry later.
        ZRFlogEntry entry{};
        // The kInFile flag makes WritePending skip this ring entry later, while the copy is
        // written here at once, so it is the new file's first line, ahead of the lines still
        // pending.
        Store(kInFile, firstLine_, &entry);
        char names[kChannels][16];
        {
            std::lock_guard<std::mutex> lock(channelMutex_);
            std::memcpy(names, channels_, sizeof names);
        }
        WriteLine(entry, names);
        std::fflush(logFile_);
    } else {
        // A fresh run starts again at part 1; firstLine_ is also the title history.index gets for
        // this file.
        partNumber_ = 1;
        std::snprintf(firstLine_, sizeof firstLine_, "Starting log Version %s", version_);
    }
}

void ZRFlog::WriteHistoryLine() {
    // Nothing is recorded until CreateErrorLogThread has opened the history index, or when no file
    // is open.
    if (historyIndex_ == nullptr || logFile_ == nullptr) return;
    const long size = std::ftell(logFile_);
    // One record per file: name, size in bytes from ftell, error lines and first line, separated
    // by ';'.
    std::fprintf(historyIndex_, "%s;%ld;%d;%s\n", fileName_, size, errorLinesInFile_, firstLine_);
    std::fflush(historyIndex_);
}

void WriteLogThread(ZRFlog* log) {
    platform::set_thread_priority(platform::current_thread_id(), kLowestPriority);
    log->WriterLoop();
}

void ZRFlog::WriterLoop() {
    int64_t last = SteadySeconds();
    // Signalled wake-ups write at once; timeouts write only when at least batchThreshold lines are
    // pending or maxLatencySec has passed since the last write. With the defaults, a lone line
    // waits until a timeout at least a second after the last write.
    while (running_.load()) {
        const WaitResult result = Wait(limits_.waitMs);
        const int64_t now = SteadySeconds();
        if (result == WaitResult::Closed) break;
        // Reports run before the file check, so "more like this" lines reach the ring even while
        // no file is open.
        ReportFolds(false);
        if (!IsFileOpen()) continue;  // entries stay in the ring
        if (result == WaitResult::TimedOut) {
            const uint64_t pending = WriteCount() - readCounter_.load();
            if (pending == 0) continue;
            if (pending < limits_.batchThreshold && now < last + limits_.maxLatencySec) continue;
        }
        // Stop may clear running_ during the wait; the batch is skipped, but the history line
        // after the loop is still written.
        if (!running_.load()) break;
        last = now;
        std::lock_guard<std::mutex> files(fileMutex_);
        WritePending();
        // The size is checked after a whole batch, so a part can exceed splitBytes by up to one
        // batch.
        if (logFile_ != nullptr && std::ftell(logFile_) > limits_.splitBytes) SplitFile();
    }
    {
        std::lock_guard<std::mutex> files(fileMutex_);
        WriteHistoryLine();
    }
    // Cleared before the notify, which is sent under mutex_, so anyone waiting on drainedCv_ wakes
    // and sees that the writer has ended.
    running_ = false;
    std::lock_guard<std::mutex> lock(mutex_);
    drainedCv_.notify_all();
}

void ZRFlog::WritePending() {
    if (logFile_ == nullptr) return;
    char names[kChannels][16];
    {
        std::lock_guard<std::mutex> lock(channelMutex_);
        std::memcpy(names, channels_, sizeof names);
    }
    std::vector<ZRFlogEntry> batch;
    batch.reserve(kCopyChunk);
    char stamp[32];
    for (;;) {
        uint64_t read = readCounter_.load();
        uint64_t lost = 0;
        batch.clear();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Example: writeCounter_ 10000 and read 1000 give 9000 pending, more than 8192, so 808
            // are lost and copying resumes at 1808, the oldest entry still in the ring.
            if (writeCounter_ - read > kRingSize) {
                // The printers overtook the writer: those lines are gone from the ring.
                lost = writeCounter_ - read - kRingSize;
                read += lost;
            }
            const uint64_t end = std::min<uint64_t>(writeCounter_, read + kCopyChunk);
            for (uint64_t w = read; w < end; ++w) batch.push_back(ring_[w % kRingSize]);
        }
        if (lost != 0) {
            lostLines_ += lost;
            // The overrun line takes the time of the first surviving entry, or the current time,
            // and prints 000 as its milliseconds.
            const int32_t t = batch.empty() ? static_cast<int32_t>(std::time(nullptr)) : batch.front().time;
            FormatStamp(t, stamp, sizeof stamp);
            std::fprintf(logFile_, "%s.%03d %s:  log overrun, %llu lines lost\n", stamp, 0, names[0],
                         static_cast<unsigned long long>(lost));
            ++linesInFile_;
            // Advanced even when nothing follows, so the same loss is not reported twice.
            readCounter_ = read;
        }
        if (batch.empty()) break;
        for (const ZRFlogEntry& e : batch) {
            // Entries written at once by OpenFileLocked are skipped but still counted as read
            // below.
            if ((e.channel & kInFile) == 0) WriteLine(e, names);
        }
        readCounter_ = read + batch.size();
    }
    std::fflush(logFile_);
    if (errorsIndex_ != nullptr) std::fflush(errorsIndex_);
    std::lock_guard<std::mutex> lock(mutex_);
    drainedCv_.notify_all();
}

void ZRFlog::WriteLine(const ZRFlogEntry& e, const char (*names)[16]) {
    char stamp[32];
    FormatStamp(e.time, stamp, sizeof stamp);
    // The mask strips kInFile, so the index into the 64 copied names stays within 0..63.
    const char* channel = names[e.channel & kChannelMask];
    std::fprintf(logFile_, "%s.%03d %s: %s\n", stamp, e.ms, channel, e.text);
    if (errorsIndex_ != nullptr && std::strstr(e.text, kErrorTag) != nullptr) {
        ++errorLinesInFile_;
        // linesInFile_ is still this line's 0-based index in the file, matching how the rebuild
        // numbers its lines.
        std::fprintf(errorsIndex_, "%s;%u;%s.%03d %s: %s\n", fileName_, linesInFile_, stamp, e.ms, channel,
                     e.text);
    }
    ++linesInFile_;
}

void ZRFlog::SplitFile() {
    // The history record is taken while the file is open, since its size comes from ftell;
    // clean-up runs before the next part exists.
    std::fputs(kCloseText, logFile_);
    WriteHistoryLine();
    std::fclose(logFile_);
    logFile_ = nullptr;
    CleanLog(limits_.folderBytes);
    OpenFileLocked(true);
}

void CleanLog() {
    CleanLog(ZRFlogLimits{}.folderBytes);
}

// Files are listed newest first, with a running sum; once the sum exceeds folderBytes, that file
// and every older one is deleted. With 1 MiB files and 100 MiB, 100 are kept and the 101st goes.
void CleanLog(uint64_t folderBytes) {
    int count = 0;
    std::vector<ZRFfileInfo> files = ZRFsys::ListFiles(kLogPattern, &count, ZRFsys::CompareByTimeDesc);
    if (files.size() > kCleanLogMaxFiles) files.resize(kCleanLogMaxFiles);
    uint64_t sum = 0;
    int failed = 0;
    for (const ZRFfileInfo& f : files) {
        sum += static_cast<uint64_t>(f.size);
        if (sum <= folderBytes) continue;
        const std::string path = std::string("Logs/") + f.name;
        if (std::remove(platform::native_path(path).c_str()) != 0) ++failed;
    }
    // The report goes to Instance(), whichever log called the clean-up.
    if (failed) ZRFlog::Instance()->Print(0, "CleanLog failed %d files", failed);
}

void ZRFlog::StartErrorLogThread() {
    std::lock_guard<std::mutex> lock(indexMutex_);
    // Any previous rebuild is joined first, since assigning to a joinable std::thread would end
    // the process.
    if (indexThread_.joinable()) indexThread_.join();
    MakeLogFolder();
    indexThread_ = std::thread(CreateErrorLogThread, this);
}

void ZRFlog::WaitErrorLogThread() {
    std::lock_guard<std::mutex> lock(indexMutex_);
    if (indexThread_.joinable()) indexThread_.join();
}

void CreateErrorLogThread(ZRFlog* log) {
    // Both files are rebuilt from every log file, oldest first, only when either one is missing;
    // otherwise they are just reopened for appending below.
    if (!ExistsNative(kErrorsIndex) || !ExistsNative(kHistoryIndex)) {
        std::FILE* errors = OpenNative(kErrorsIndex, "w");
        std::FILE* history = OpenNative(kHistoryIndex, "w");
        // Neither index is given to the log then, and the "ended" line is not printed.
        if (errors == nullptr || history == nullptr) {
            if (errors) std::fclose(errors);
            if (history) std::fclose(history);
            return;
        }
        log->Print(0, "CreateErrorLogThread() started");
        std::vector<ZRFfileInfo> files = ZRFsys::ListFiles(kLogPattern, nullptr, ZRFsys::CompareByTime);
        for (const ZRFfileInfo& f : files) {
            if (f.size == 0) {
                std::fprintf(history, "%s;%lld;0;Empty log\n", f.name, 0LL);
                continue;
            }
            const std::string path = std::string("Logs/") + f.name;
            std::FILE* in = OpenNative(path.c_str(), "r");
            if (in == nullptr) continue;
            std::string title = "Starting log ";
            char line[kRebuildLineMax];
            int index = 0;
            int errorLines = 0;
            while (std::fgets(line, sizeof line, in) != nullptr) {
                if (index == 0) {
                    if (const char* c = std::strstr(line, "continued from previous log")) title = c;
                } else if (index <= kRebuildTitleLines) {
                    if (const char* v = std::strstr(line, "Version ")) title += v;
                }
                if (std::strstr(line, kErrorTag) != nullptr) {
                    // The number is the 0-based line index, as WriteLine records it, and the line
                    // keeps its own newline.
                    std::fprintf(errors, "%s;%d;%s", f.name, index, line);
                    ++errorLines;
                }
                ++index;
            }
            std::fclose(in);
            const size_t end = title.find_first_of("\r\n");
            if (end != std::string::npos) title.resize(end);
            std::fprintf(history, "%s;%lld;%d;%s\n", f.name, static_cast<long long>(f.size), errorLines,
                         title.c_str());
        }
        std::fclose(errors);
        std::fclose(history);
    }
    {
        std::lock_guard<std::mutex> lock(log->fileMutex_);
        // Handles already set are kept; under fileMutex_ the writer never sees one half set, and
        // mode "a" puts new lines after the rebuilt ones.
        if (log->errorsIndex_ == nullptr) log->errorsIndex_ = OpenNative(kErrorsIndex, "a");
        if (log->historyIndex_ == nullptr) log->historyIndex_ = OpenNative(kHistoryIndex, "a");
    }
    log->Print(0, "CreateErrorLogThread() ended.");
}

std::unique_ptr<uint8_t[]> ZRFlog::ZipLogs(int* size, std::string* reason) {
    if (size) *size = 0;
    if (reason) reason->clear();
    const auto fail = [&](const char* why) {
        Print(0, "ZipLogs: %s", why);
        if (reason) *reason = why;
        return nullptr;
    };
    // Flushing first puts every line printed so far into the archive.
    Flush();
    const std::string zipPath = platform::native_path(kZipName);
    std::remove(zipPath.c_str());  // an old archive must not pass for a new one
    // The folder is "Logs" (the case matters here); zip runs without a shell.
    const int code = ZRFsys::RunProcess(std::vector<std::string>{"zip", "-9", "-q", "-r", kZipName, "Logs/"},
                                        true, limits_.zipTimeoutMs);
    // Either the zip program did not start or it ran past zipTimeoutMs; any partial archive is
    // removed.
    if (code == ZRFsys::kRunProcessFailed) {
        std::remove(zipPath.c_str());
        return fail("the zip program could not be run or did not end in time");
    }
    // Opened at the end, so tellg gives the length.
    std::ifstream in(zipPath, std::ios::binary | std::ios::ate);
    if (!in) return fail(code != 0 ? "the zip program failed and made no archive" : "no archive was made");
    const std::streamoff length = in.tellg();
    // The length must fit the int that *size receives.
    if (length <= 0 || length > INT32_MAX) {
        in.close();
        std::remove(zipPath.c_str());
        return fail(length <= 0 ? "the archive is empty" : "the archive is too large");
    }
    auto bytes = std::make_unique<uint8_t[]>(static_cast<size_t>(length));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.get()), length);
    const bool ok = static_cast<bool>(in);
    in.close();
    // The archive file is removed after reading, so only the returned bytes hold it.
    std::remove(zipPath.c_str());
    if (!ok) return fail("the archive could not be read");
    if (size) *size = static_cast<int>(length);
    return bytes;
}
