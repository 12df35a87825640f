// ZRFparm group files ("<group>.par"), loading, saving and the saver thread.
//
// Saver thread: waits on the save event for at most pollMs. Signalled: pauses coalesceMs so a
// burst of changes is written in one pass, then writes the marked groups. Timed out: polls the
// bound variables (marking changed ones) and writes the marked groups. It ends when the event
// is closed (StopSaverThread).
//
// A group file is written to "<file>.tmp" and renamed over the old one, then committed through
// the write filter: a power loss leaves the old or the new file, never an empty one. A failed
// write keeps the group's marks for the next pass and is logged once.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "frameworklib/log/zrf_log.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/parameters/zrf_parm_registry.h"
#include "frameworklib/system/zrf_sys.h"
#include "platform/os/paths.h"
#include "platform/os/thread.h"

namespace {

// A line end is "\n" or "\r\n" (files copied from Windows machines carry the latter).
void StripLineEnd(std::string& line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
}

bool WriteFileAtomically(const std::string& fileName, const std::string& content) {
    const std::string path = platform::native_path(fileName);
    const std::string temp = path + ".tmp";
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    ok = std::fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    if (ok) ok = std::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) std::remove(temp.c_str());
    return ok;
}

// Writes every marked group; a failure is logged once until the group is written again.
bool WriteMarkedGroups() {
    ZRFparmRegistry& r = ZRFparmRegistry::Get();
    std::lock_guard<std::mutex> saving(r.saveMutex);
    ZRFlog* log = ZRFlog::Instance();
    bool result = true;
    size_t groupCount = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(r.mutex);
        groupCount = r.groups.size();
    }
    for (size_t g = 0; g < groupCount; ++g) {
        std::string fileName;
        std::string content;
        int16_t count = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(r.mutex);
            if (g >= r.groups.size() || r.groups[g].modified == 0) continue;
            ZRFparmGroup& group = r.groups[g];
            count = group.modified;
            fileName = group.fileName;
            group.modified = 0;
            for (int i = 0; i < group.count; ++i) {
                ZRFparm* p = r.sorted[static_cast<size_t>(group.first + i)];
                content += p->Name();
                content += '=';
                content += p->Text(false);
                content += '\n';
            }
        }
        log->Print(r.channel, "saving %s (%d items modified)", fileName.c_str(), count);
        const bool written = WriteFileAtomically(fileName, content);
        std::lock_guard<std::recursive_mutex> lock(r.mutex);
        if (!written) {
            result = false;
            if (g < r.groups.size()) {
                // Keep the marks: the next pass tries again.
                r.groups[g].modified =
                    static_cast<int16_t>(std::min<int>(INT16_MAX, r.groups[g].modified + count));
                if (!r.groupFailing[g]) log->Print(r.channel, "saving %s failed", fileName.c_str());
                r.groupFailing[g] = true;
            }
            continue;
        }
        if (g < r.groupFailing.size()) r.groupFailing[g] = false;
        ZRFsys::WriteFilterCommit(fileName.c_str());
    }
    return result;
}

void Poll() {
    ZRFparmRegistry& r = ZRFparmRegistry::Get();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    if (!r.sortedBuilt) return;
    for (ZRFparm* p : r.sorted) {
        if (p->Bound() == nullptr || p->Editing()) continue;
        if (!p->VariableChanged()) continue;
        p->ReadVariable();
        p->MarkModified(true);
    }
}

}  // namespace

bool ZRFparm::Load() {
    ZRFparmRegistry& r = ZRFparmRegistry::Get();
    const int channel = ZRFlog::Instance()->RegisterChannel("Parms");
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    r.loading = true;
    r.channel = channel;
    if (!r.sortedBuilt) {
        r.sorted.clear();
        for (ZRFparm* p : r.idTable)
            if (p != nullptr && p->name_[0] != '\0') r.sorted.push_back(p);
        for (ZRFparm* p : r.idless)
            if (p->name_[0] != '\0') r.sorted.push_back(p);
        std::stable_sort(r.sorted.begin(), r.sorted.end(), [](const ZRFparm* a, const ZRFparm* b) {
            return std::strcmp(a->name_, b->name_) < 0;
        });
        r.sortedBuilt = true;
        r.RebuildGroups();
        {
            std::lock_guard<std::mutex> ev(r.eventMutex);
            r.eventClosed = false;
        }
        r.saver = std::thread([] {
            platform::set_thread_priority(platform::current_thread_id(), 1);  // lowest
            ZRFparm::SaverThread();
        });
    }
    bool result = true;
    for (ZRFparmGroup& group : r.groups) {
        if (!ReadGroupFile(group)) {
            result = false;
            group.modified = group.count;
        }
    }
    r.loading = false;
    return result;
}

// Called with the registry's mutex held and its loading flag set.
bool ZRFparm::ReadGroupFile(const ZRFparmGroup& group) {
    ZRFparmRegistry& r = ZRFparmRegistry::Get();
    std::ifstream in(platform::native_path(group.fileName));
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > static_cast<size_t>(kFileLineMax)) line.resize(kFileLineMax);
        StripLineEnd(line);
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = line.substr(0, eq);
        const int i = r.FindSorted(name.c_str());
        if (i < 0) continue;
        ZRFparm* p = r.sorted[static_cast<size_t>(i)];
        p->SetText(line.c_str() + eq + 1, false, false);
        p->savedValue_ = p->value_;
        std::memcpy(p->savedText_, p->text_, sizeof p->savedText_);
    }
    return true;
}

bool ZRFparm::RewriteFiles(const std::function<bool(std::vector<std::string>& written)>& write) {
    ZRFparmRegistry& r = ZRFparmRegistry::Get();
    // Holding the save lock keeps a pass from writing values it took before the files changed.
    std::lock_guard<std::mutex> saving(r.saveMutex);
    std::vector<std::string> written;
    const bool result = write(written);
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    if (!r.sortedBuilt) return result;
    const bool wasLoading = r.loading;
    r.loading = true;
    for (size_t g = 0; g < r.groups.size(); ++g) {
        ZRFparmGroup& group = r.groups[g];
        const std::filesystem::path file = std::filesystem::path(group.fileName).lexically_normal();
        const bool rewritten = std::any_of(written.begin(), written.end(), [&](const std::string& w) {
            return std::filesystem::path(w).lexically_normal() == file;
        });
        if (!rewritten || !ReadGroupFile(group)) continue;
        group.modified = 0;
        if (g < r.groupFailing.size()) r.groupFailing[g] = false;
    }
    r.loading = wasLoading;
    return result;
}

bool ZRFparm::Save(bool poll) {
    ZRFparmRegistry& r = ZRFparmRegistry::Get();
    {
        std::lock_guard<std::recursive_mutex> lock(r.mutex);
        if (!r.sortedBuilt) return true;
    }
    if (poll) Poll();
    return WriteMarkedGroups();
}

void ZRFparm::SaverThread() {
    ZRFparmRegistry& r = ZRFparmRegistry::Get();
    for (;;) {
        int pollMs, coalesceMs;
        {
            std::lock_guard<std::recursive_mutex> lock(r.mutex);
            pollMs = r.timing.pollMs;
            coalesceMs = r.timing.coalesceMs;
        }
        const auto result = r.WaitEvent(pollMs);
        if (result == ZRFparmRegistry::EventResult::Closed) return;
        if (result == ZRFparmRegistry::EventResult::Signalled) {
            if (!r.Pause(coalesceMs)) return;
            Save(false);
        } else {
            Poll();
            WriteMarkedGroups();
        }
        r.NotePass();
    }
}

std::string ZRFparm::ReadFromFile(const char* name) {
    if (name == nullptr) return {};
    const char* dot = std::strchr(name, '.');
    const std::string group = dot ? std::string(name, static_cast<size_t>(dot - name)) : std::string(name);
    std::ifstream in(platform::native_path(group + ".par"));
    if (!in) return {};
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > static_cast<size_t>(kReadLineMax)) line.resize(kReadLineMax);
        const size_t eq = line.find('=');
        if (eq == std::string::npos || line.compare(0, eq, name) != 0 || eq != std::strlen(name)) continue;
        std::string value = line.substr(eq + 1);
        const size_t end = value.find_first_of("\r\n");
        if (end != std::string::npos) value.resize(end);
        return value;
    }
    return {};
}

std::vector<ZRFparmGroup> ZRFparm::Groups() {
    ZRFparmRegistry& r = ZRFparmRegistry::Get();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    return r.groups;
}

std::vector<ZRFparm*> ZRFparm::Sorted() {
    ZRFparmRegistry& r = ZRFparmRegistry::Get();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    return r.sorted;
}

void ZRFparm::SetSaverTiming(const ZRFparmTiming& timing) {
    ZRFparmRegistry& r = ZRFparmRegistry::Get();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    r.timing = timing;
}

uint64_t ZRFparm::SaverPasses() {
    ZRFparmRegistry& r = ZRFparmRegistry::Get();
    std::lock_guard<std::mutex> lock(r.eventMutex);
    return r.passes;
}

bool ZRFparm::WaitSaverPass(uint64_t seen, int timeoutMs) {
    ZRFparmRegistry& r = ZRFparmRegistry::Get();
    std::unique_lock<std::mutex> lock(r.eventMutex);
    return r.passCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return r.passes > seen; });
}

void ZRFparm::StopSaverThread() {
    ZRFparmRegistry& r = ZRFparmRegistry::Get();
    {
        std::lock_guard<std::mutex> lock(r.eventMutex);
        r.eventClosed = true;
        r.eventCv.notify_all();
    }
    if (r.saver.joinable()) r.saver.join();
}

void ZRFparm::ResetRegistry() {
    StopSaverThread();
    ZRFparmRegistry& r = ZRFparmRegistry::Get();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    for (ZRFparm* p : r.idTable)
        if (p) p->registered_ = false;
    for (ZRFparm* p : r.idless) p->registered_ = false;
    r.idTable.clear();
    r.highest = 0;
    r.idless.clear();
    r.namedCount = 0;
    r.sorted.clear();
    r.sortedBuilt = false;
    r.groups.clear();
    r.groupFailing.clear();
    r.loading = false;
    std::lock_guard<std::mutex> ev(r.eventMutex);
    r.eventSet = false;
    r.eventClosed = false;
}
