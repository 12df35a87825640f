// ZRFparm group files ("<group>.par"), loading, saving and the saver thread.
//
// Saver thread: waits on the save event for at most pollMs. Signalled: pauses coalesceMs so a
// burst of changes is written in one pass, then writes the marked groups. Timed out: polls the
// bound variables (marking changed ones) and writes the marked groups. It ends when the event
// is closed (StopSaverThread).
//
// A group file is written to "<file>.tmp" and renamed over the old one, then committed through
// the write filter: a power loss leaves the old or the new file, never an empty one. The new file
// keeps the owner and mode of the one it replaces (a new one takes its folder's owner); the file
// of a group holding a secret parameter is its owner's alone (0600). A failed write keeps the
// group's marks for the next pass and is logged once.
//
// At Load a group file is missing (its defaults are used and written at once), read (what in it
// cannot be used is said on stderr and in the log with the line; the defaults stand in and the
// file is left as it is until one of the group's values changes), or unreadable (said; the group
// keeps its defaults and its file is not written this run, whatever changes).
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "frameworklib/log/zrf_log.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/parameters/zrf_parm_registry.h"
#include "frameworklib/system/zrf_sys.h"
#include "platform/os/file_owner.h"
#include "platform/os/paths.h"
#include "platform/os/thread.h"

void (*ZRFparm::WriteFileHook)(const std::string& temporary) = nullptr;

namespace {

// A line end is "\n" or "\r\n" (files copied from Windows machines carry the latter).
void StripLineEnd(std::string& line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
}

// The name a ".par" line sets, as Load reads it: the line cut to its length limit and its line
// end, the text before the first '=' up to a NUL byte; empty for a line Load ignores. `value`
// receives the text Load gives the parameter.
std::string LineName(std::string line, std::string* value = nullptr) {
    if (line.size() > static_cast<size_t>(ZRFparm::kFileLineMax)) line.resize(ZRFparm::kFileLineMax);
    StripLineEnd(line);
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return {};
    if (value) *value = line.c_str() + eq + 1;
    return std::string(line.c_str(), strnlen(line.c_str(), eq));
}

// The lines of a file's text, each with its line end; a last line without one counts too.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
        const size_t end = text.find('\n', from);
        const size_t to = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(from, to - from));
        from = to;
    }
    return lines;
}

// Two names of one file, as the drive map resolves them (letter case included).
bool SameFile(const std::string& a, const std::string& b) {
    const std::string na = platform::native_path(a), nb = platform::native_path(b);
    struct stat sa, sb;
    if (::stat(na.c_str(), &sa) == 0 && ::stat(nb.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return std::filesystem::path(na).lexically_normal() == std::filesystem::path(nb).lexically_normal();
}

bool WriteFileAtomically(const std::string& fileName, const std::string& content, bool secret) {
    const std::string path = platform::native_path(fileName);
    const std::string temp = path + ".tmp";
    const int fd = platform::OpenNewTemporary(temp, secret ? 0600 : 0644);
    if (fd < 0) return false;
    std::FILE* f = ::fdopen(fd, "wb");
    if (f == nullptr) {
        ::close(fd);
        std::remove(temp.c_str());
        return false;
    }
    if (ZRFparm::WriteFileHook) ZRFparm::WriteFileHook(temp);
    bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    ok = std::fflush(f) == 0 && ok;
    ok = ok && platform::TakeOwnerAndModeOf(fileno(f), path, 0644, secret);
    ok = fsync(fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    if (ok) ok = std::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        const int why = errno;
        std::remove(temp.c_str());
        errno = why;
    }
    return ok;
}

// Whether a group holds a secret parameter (registry locked).
bool GroupHoldsSecret(const ZRFparmRegistry& r, const ZRFparmGroup& group) {
    for (int i = 0; i < group.count; ++i)
        if (r.sorted[static_cast<size_t>(group.first + i)]->Secret()) return true;
    return false;
}

// A group file's path as said to the operator.
std::string SaidPath(const std::string& fileName) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(platform::native_path(fileName), ec);
    return ec ? platform::native_path(fileName) : absolute.lexically_normal().string();
}

// Says a problem of the parameter files on stderr and in the log.
void SayFileProblem(const std::string& text) {
    std::fprintf(stderr, "%s: parameters: %s\n", program_invocation_short_name, text.c_str());
    std::fflush(stderr);
    ZRFlog::Instance()->Print(ZRFparmRegistry::Get().channel, "%s", text.c_str());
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
        bool secret = false;
        {
            std::lock_guard<std::recursive_mutex> lock(r.mutex);
            if (g >= r.groups.size() || r.groups[g].modified == 0) continue;
            ZRFparmGroup& group = r.groups[g];
            // A file that could not be read is never written in its place: its values are not
            // known, and writing the defaults could make the program less safe than it was.
            if (r.unreadable.count(group.fileName) != 0) {
                group.modified = 0;
                continue;
            }
            count = group.modified;
            fileName = group.fileName;
            secret = GroupHoldsSecret(r, group);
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
        const bool written = WriteFileAtomically(fileName, content, secret);
        const int why = errno;
        std::lock_guard<std::recursive_mutex> lock(r.mutex);
        if (!written) {
            result = false;
            if (g < r.groups.size()) {
                // Keep the marks: the next pass tries again.
                r.groups[g].modified =
                    static_cast<int16_t>(std::min<int>(INT16_MAX, r.groups[g].modified + count));
                if (!r.groupFailing[g])
                    SayFileProblem("cannot write " + SaidPath(fileName) + ": " + std::strerror(why) +
                                   "; its changes are kept and written once it can be");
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
    r.unreadable.clear();
    for (ZRFparmGroup& group : r.groups) {
        std::string why;
        if (ReadGroupFile(group, &why)) continue;
        result = false;
        if (why.empty()) {  // missing: written at once with the defaults
            group.modified = group.count;
            continue;
        }
        group.modified = 0;
        r.unreadable.insert(group.fileName);
        // A built-in secret is known to every installation: the one in the file may have been
        // empty (off), so a secret it holds is off this run rather than the built-in one.
        bool secrets = false;
        for (int i = 0; i < group.count; ++i) {
            ZRFparm* p = r.sorted[static_cast<size_t>(group.first + i)];
            if (!p->secret_ || !p->IsText()) continue;
            p->SetText("", false, false);
            p->savedValue_ = p->value_;
            std::memcpy(p->savedText_, p->text_, sizeof p->savedText_);
            secrets = true;
        }
        SayFileProblem("cannot read " + SaidPath(group.fileName) + ": " + why +
                       "; its values stay at their defaults" +
                       (secrets ? " (its secrets empty, which turns them off)" : "") +
                       " and it is not written this run");
    }
    r.loading = false;
    return result;
}

std::string ZRFparm::LoadedValueProblem(const char* text, bool set) {
    if (type_ > ZRF_PARM_DOUBLE)
        return type_ == ZRF_PARM_STRING || set || std::strcmp(text, defaultText_) == 0
                   ? ""
                   : "is not a valid value";
    const std::string t = text;
    if (labels_ != nullptr)
        for (int i = 0; labels_[i]; ++i)
            if (t == labels_[i]) return "";
    // The program never writes a number as nothing: a line without one lost it.
    if (t.empty()) return "has no value";
    double v = 0;
    const bool number = std::sscanf(t.c_str(), "%lf", &v) == 1;
    // "on", "off" and a bare sign are the file forms of switches and sign states.
    if (!number && t != "on" && t != "off" && t != "+" && t != "-") return "is not a number";
    if (number && !std::isfinite(v)) return "is not a number";
    double low = -DBL_MAX, high = DBL_MAX;
    switch (type_) {
        case ZRF_PARM_INT8:
            low = INT8_MIN, high = INT8_MAX;
            break;
        case ZRF_PARM_UINT8:
            low = 0, high = UINT8_MAX;
            break;
        case ZRF_PARM_INT16:
            low = INT16_MIN, high = INT16_MAX;
            break;
        case ZRF_PARM_UINT16:
            low = 0, high = UINT16_MAX;
            break;
        case ZRF_PARM_INT32:
            low = INT32_MIN, high = INT32_MAX;
            break;
        case ZRF_PARM_UINT32:
            low = 0, high = UINT32_MAX;
            break;
        case ZRF_PARM_FLOAT:
            low = -FLT_MAX, high = FLT_MAX;
            break;
        default:
            break;
    }
    const bool held = value_ >= low && value_ <= high;
    const bool inLimits = min_ == max_ || (value_ >= min_ && value_ <= max_);
    // A default outside the limits marks a range not known yet (the media width until the
    // controller gives it): a value the program can hold is kept as read, as the range the
    // program sets later may take it.
    const bool provisional = min_ != max_ && (default_ < min_ || default_ > max_);
    if (value_ == default_ || (held && (inLimits || provisional))) return "";
    return ZRFparmPrintf("is out of its range (%g to %g)", Min(), Max());
}

// Called with the registry's mutex held and its loading flag set.
bool ZRFparm::ReadGroupFile(const ZRFparmGroup& group, std::string* unreadable) {
    ZRFparmRegistry& r = ZRFparmRegistry::Get();
    const std::string path = platform::native_path(group.fileName);
    std::string why;
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT) why = std::strerror(errno);
    } else {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            why = std::strerror(errno);
        } else if (S_ISDIR(st.st_mode)) {
            why = "it is a folder";
        } else if (!S_ISREG(st.st_mode)) {
            why = "it is not a plain file";
        } else {
            char buffer[8192];
            for (;;) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n == 0) break;
                if (n < 0) {
                    if (errno == EINTR) continue;
                    why = std::strerror(errno);
                    break;
                }
                text.append(buffer, static_cast<size_t>(n));
            }
        }
        ::close(fd);
    }
    if (unreadable) *unreadable = why;
    if (fd < 0 || !why.empty()) return false;

    // What cannot be used is said, a bounded number of lines of it.
    constexpr int kSaidMax = 5;
    int problems = 0;
    const std::string said = SaidPath(group.fileName);
    auto problem = [&](int line, const std::string& what) {
        if (++problems <= kSaidMax)
            SayFileProblem(ZRFparmPrintf("%s line %d: %s", said.c_str(), line, what.c_str()));
    };
    int lineNumber = 0;
    for (const std::string& line : SplitLines(text)) {
        ++lineNumber;
        std::string value;
        const std::string name = LineName(line, &value);
        std::string bare = line;
        StripLineEnd(bare);
        const bool printable = std::all_of(name.begin(), name.end(), [](char c) {
            return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
        });
        if (name.empty() || !printable) {
            if (!bare.empty()) problem(lineNumber, "not a \"name=value\" line; it is ignored");
            continue;
        }
        const int i = r.FindSorted(name.c_str());
        if (i < 0) continue;  // a parameter this program does not have
        ZRFparm* p = r.sorted[static_cast<size_t>(i)];
        const bool set = p->SetText(value.c_str(), false, false);
        const std::string wrong = p->LoadedValueProblem(value.c_str(), set);
        if (!wrong.empty()) {
            if (p->IsText()) {
                p->SetText(p->defaultText_, false, false);
            } else {
                p->value_ = p->default_;
                p->sign_ = 0;
                p->WriteVariable();
            }
            p->displayValid_ = false;
            problem(lineNumber,
                    ZRFparmPrintf("%s=%s %s; %s is used", p->name_, p->secret_ ? "(secret)" : value.c_str(),
                                  wrong.c_str(), p->Text(false).c_str()));
        }
        p->savedValue_ = p->value_;
        std::memcpy(p->savedText_, p->text_, sizeof p->savedText_);
    }
    if (problems > kSaidMax)
        SayFileProblem(
            ZRFparmPrintf("%s: %d more lines that cannot be used", said.c_str(), problems - kSaidMax));
    if (problems > 0) SayFileProblem(said + " is left as it is until one of its values changes");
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
        // "settings.par" rewrites "Settings.par" when the drive map finds one for the other.
        const bool rewritten = std::any_of(written.begin(), written.end(),
                                           [&](const std::string& w) { return SameFile(w, group.fileName); });
        if (!rewritten || !ReadGroupFile(group)) continue;
        r.unreadable.erase(group.fileName);
        group.modified = 0;
        if (g < r.groupFailing.size()) r.groupFailing[g] = false;
    }
    r.loading = wasLoading;
    return result;
}

bool ZRFparm::WriteFile(const std::string& fileName, const std::string& content) {
    bool secret = false;
    {
        ZRFparmRegistry& r = ZRFparmRegistry::Get();
        std::lock_guard<std::recursive_mutex> lock(r.mutex);
        const std::string file = std::filesystem::path(fileName).filename().string();
        for (const ZRFparmGroup& group : r.groups)
            if (strcasecmp(file.c_str(), group.fileName) == 0 && GroupHoldsSecret(r, group)) secret = true;
    }
    return WriteFileAtomically(fileName, content, secret);
}

bool ZRFparm::Unreadable(const std::string& fileName) {
    ZRFparmRegistry& r = ZRFparmRegistry::Get();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    const std::string file = std::filesystem::path(fileName).filename().string();
    for (const ZRFparmGroup& group : r.groups)
        if (strcasecmp(file.c_str(), group.fileName) == 0 && r.unreadable.count(group.fileName) != 0)
            return true;
    return false;
}

std::string ZRFparm::RestrictFileText(const std::string& fileName, const std::string& text, int level,
                                      std::vector<std::string>* refused) {
    ZRFparmRegistry& r = ZRFparmRegistry::Get();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    if (!r.sortedBuilt) return text;
    std::string out;
    std::set<std::string> present;
    for (const std::string& line : SplitLines(text)) {
        std::string value;
        const std::string name = LineName(line, &value);
        const int i = name.empty() ? -1 : r.FindSorted(name.c_str());
        if (i >= 0) {
            ZRFparm* p = r.sorted[static_cast<size_t>(i)];
            present.insert(p->name_);
            if (p->accessLevel_ > level) {
                if (refused && value != p->Text(false) &&
                    std::find(refused->begin(), refused->end(), p->name_) == refused->end())
                    refused->push_back(p->name_);
                continue;
            }
        }
        out += line;
    }
    // Load reads a group's file whatever the case of its name: the group is found so too.
    const std::string file = std::filesystem::path(fileName).lexically_normal().string();
    for (const ZRFparmGroup& group : r.groups) {
        if (strcasecmp(file.c_str(), group.fileName) != 0) continue;
        for (int k = 0; k < group.count; ++k) {
            ZRFparm* p = r.sorted[static_cast<size_t>(group.first + k)];
            if (p->accessLevel_ <= level && !(p->secret_ && present.count(p->name_) == 0)) continue;
            if (!out.empty() && out.back() != '\n') out += '\n';
            out += std::string(p->name_) + "=" + p->Text(false) + "\n";
        }
    }
    return out;
}

std::string ZRFparm::WithoutSecrets(const std::string& text, int level) {
    ZRFparmRegistry& r = ZRFparmRegistry::Get();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    if (!r.sortedBuilt) return text;
    std::string out;
    for (const std::string& line : SplitLines(text)) {
        const std::string name = LineName(line);
        const int i = name.empty() ? -1 : r.FindSorted(name.c_str());
        if (i >= 0 && r.sorted[static_cast<size_t>(i)]->secret_ &&
            r.sorted[static_cast<size_t>(i)]->accessLevel_ > level)
            continue;
        out += line;
    }
    return out;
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
    r.unreadable.clear();
    r.loading = false;
    std::lock_guard<std::mutex> ev(r.eventMutex);
    r.eventSet = false;
    r.eventClosed = false;
}
