/*
 * Keeps a table of simulated services in a text file, one tab-separated line per service, and
 * answers manager-style calls against it. Each public call builds a Locked object, which holds the
 * in-process mutex and an flock on a ".lock" file beside the table. Under that lock the call reads
 * the whole table, changes it and writes it back through a temporary file and a rename. Start and
 * stop with nonzero poll counts leave a service pending, and each query then counts one poll down
 * until the pending target state is reached. The calls return 0 or an error code taken from the
 * table or the k* constants.
 */
#include "platform/os/services.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/os/paths.h"

namespace platform::services {
namespace {

// Serialises table access within the process and guards g_path_override; flock does the same
// across processes.
std::mutex g_mutex;
std::string g_path_override;

constexpr size_t kMaxLineLength = 4096;  // a table line longer than this is not ours

struct Table {
    int32_t manager_error = 0;
    std::vector<Service> services;
};

bool iequal(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Text that is not a number gives 0.
int32_t to_int(const std::string& s) {
    return static_cast<int32_t>(std::strtol(s.c_str(), nullptr, 10));
}

bool parse(std::istream& in, Table& t) {
    std::string line;
    while (std::getline(in, line)) {
        // One overlong line makes the whole read fail, and the table is then treated as
        // unreadable.
        if (line.size() > kMaxLineLength) return false;
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("@manager_error=", 0) == 0) {
            // 15 is the length of "@manager_error=".
            t.manager_error = to_int(line.substr(15));
            continue;
        }
        Service s;
        std::istringstream fields(line);
        std::string field;
        // Fields without '=' and unknown keys are ignored, so a key that appears twice keeps its
        // last value.
        while (std::getline(fields, field, '\t')) {
            const auto eq = field.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = field.substr(0, eq), v = field.substr(eq + 1);
            if (key == "name")
                s.name = v;
            else if (key == "state")
                s.state = to_int(v);
            else if (key == "start_polls")
                s.start_polls = to_int(v);
            else if (key == "start_result")
                s.start_result = to_int(v);
            else if (key == "stop_polls")
                s.stop_polls = to_int(v);
            else if (key == "stop_result")
                s.stop_result = to_int(v);
            else if (key == "deny_access")
                s.deny_access = to_int(v) != 0;
            else if (key == "query_error")
                s.query_error = to_int(v);
            else if (key == "start_error")
                s.start_error = to_int(v);
            else if (key == "stop_error")
                s.stop_error = to_int(v);
            else if (key == "pending_left")
                s.pending_left = to_int(v);
            else if (key == "pending_target")
                s.pending_target = to_int(v);
        }
        // A line without a name is dropped, and that line is lost at the next write.
        if (!s.name.empty()) t.services.push_back(std::move(s));
    }
    return true;
}

std::string format(const Table& t) {
    std::ostringstream out;
    out << "# service table: one service per line, tab-separated key=value\n";
    if (t.manager_error) out << "@manager_error=" << t.manager_error << "\n";
    for (const auto& s : t.services) {
        // Every field is written even when zero, so parse reads back exactly what was stored.
        out << "name=" << s.name << "\tstate=" << s.state << "\tstart_polls=" << s.start_polls
            << "\tstart_result=" << s.start_result << "\tstop_polls=" << s.stop_polls
            << "\tstop_result=" << s.stop_result << "\tdeny_access=" << (s.deny_access ? 1 : 0)
            << "\tquery_error=" << s.query_error << "\tstart_error=" << s.start_error
            << "\tstop_error=" << s.stop_error << "\tpending_left=" << s.pending_left
            << "\tpending_target=" << s.pending_target << "\n";
    }
    return out.str();
}

// Holds the process lock and the table's lock file for one read-modify-write.
class Locked {
  public:
    // guard_ is declared first, so the mutex is held before resolve reads g_path_override. If the
    // lock file cannot be opened, the call goes on with the in-process lock only.
    Locked() : guard_(g_mutex), path_(resolve()) {
        fd_ = ::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~Locked() {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
            ::close(fd_);
        }
    }

    // False when the table exists but cannot be read (a missing table is an empty one).
    bool read(Table& t) const {
        std::ifstream in(path_);
        // A missing file reads as an empty table and gives true; a file that exists but cannot be
        // opened gives false.
        if (!in) return ::access(path_.c_str(), F_OK) != 0 && errno == ENOENT;
        return parse(in, t);
    }

    // Written to a temporary file and renamed, so a reader never sees half a table.
    bool write(const Table& t) const {
        const std::string tmp = path_ + ".tmp";
        std::error_code ec;
        const auto parent = std::filesystem::path(path_).parent_path();
        // A failure to create the folder is ignored here and then shows up as the failing open of
        // tmp.
        if (!parent.empty()) std::filesystem::create_directories(parent, ec);
        {
            std::ofstream out(tmp, std::ios::trunc);
            if (!out) return false;
            out << format(t);
            out.flush();
            if (!out) return false;
        }
        // tmp sits in the table's own folder, so the rename replaces the table in one step.
        return std::rename(tmp.c_str(), path_.c_str()) == 0;
    }

  private:
    static std::string resolve() {
        if (!g_path_override.empty()) return g_path_override;
        const char* env = std::getenv("ZR_SERVICE_TABLE");
        return native_path(env && *env ? env : "C:\\Windows\\services.tbl");
    }

    std::lock_guard<std::mutex> guard_;
    std::string path_;
    int fd_ = -1;
};

// Case-insensitive; with duplicate names the first one wins.
Service* find(Table& t, const std::string& name) {
    for (auto& s : t.services)
        if (iequal(s.name, name)) return &s;
    return nullptr;
}

// A tab or line break in the name would break the one-line-per-service format.
bool storable(const std::string& name) {
    return !name.empty() && name.find_first_of("\t\r\n") == std::string::npos && name.size() < 256;
}

// Common start of the manager operations: connect and find the service.
int32_t open_in(const Table& t, const std::string& name, const Service*& out) {
    if (t.manager_error) return t.manager_error;
    for (const auto& s : t.services) {
        if (iequal(s.name, name)) {
            if (s.deny_access) return kErrorAccessDenied;
            out = &s;
            return 0;
        }
    }
    return kErrorDoesNotExist;
}

}  // namespace

std::string table_path() {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (!g_path_override.empty()) return g_path_override;
    const char* env = std::getenv("ZR_SERVICE_TABLE");
    return native_path(env && *env ? env : "C:\\Windows\\services.tbl");
}

void set_table_path(std::string path) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_path_override = std::move(path);
}

bool put(const Service& service) {
    if (!storable(service.name)) return false;
    Locked l;
    Table t;
    if (!l.read(t)) return false;
    // The stored record is replaced whole, including its name's case.
    if (Service* s = find(t, service.name))
        *s = service;
    else
        t.services.push_back(service);
    return l.write(t);
}

std::optional<Service> get(const std::string& name) {
    Locked l;
    Table t;
    if (!l.read(t)) return std::nullopt;
    if (Service* s = find(t, name)) return *s;
    return std::nullopt;
}

bool remove(const std::string& name) {
    Locked l;
    Table t;
    if (!l.read(t)) return false;
    const auto before = t.services.size();
    t.services.erase(std::remove_if(t.services.begin(), t.services.end(),
                                    [&](const Service& s) { return iequal(s.name, name); }),
                     t.services.end());
    // When nothing matched, the result is false and nothing is written.
    return t.services.size() != before && l.write(t);
}

bool clear() {
    Locked l;
    // The old table is not read, so even an unreadable one is overwritten, and its manager error
    // goes with it.
    return l.write(Table{});
}

bool set_manager_error(int32_t code) {
    Locked l;
    Table t;
    if (!l.read(t)) return false;
    t.manager_error = code;
    return l.write(t);
}

int32_t connect() {
    Locked l;
    Table t;
    if (!l.read(t)) return kErrorTableUnreadable;
    return t.manager_error;
}

int32_t open(const std::string& name) {
    Locked l;
    Table t;
    if (!l.read(t)) return kErrorTableUnreadable;
    const Service* s = nullptr;
    return open_in(t, name, s);
}

int32_t query(const std::string& name, int32_t& state) {
    Locked l;
    Table t;
    if (!l.read(t)) return kErrorTableUnreadable;
    const Service* found = nullptr;
    if (const int32_t err = open_in(t, name, found)) return err;
    // Looked up again because open_in gives only a const pointer.
    Service* s = find(t, name);
    if (s->query_error) return s->query_error;
    // With start_polls 3, start sets pending_left to 3. Queries count it down to 2, 1 and 0, so
    // the third query makes the service take start_result and report it. With -1 the > 0 check
    // never counts down, so the service stays pending for ever. A pending_target of 0 means no
    // change.
    if ((s->state == kStartPending || s->state == kStopPending) && s->pending_target) {
        if (s->pending_left > 0) --s->pending_left;
        if (s->pending_left == 0) {
            s->state = s->pending_target;
            s->pending_target = 0;
        }
        // The table is written only when a pending count moved.
        if (!l.write(t)) return kErrorTableUnreadable;
    }
    state = s->state;
    return 0;
}

int32_t start(const std::string& name) {
    Locked l;
    Table t;
    if (!l.read(t)) return kErrorTableUnreadable;
    const Service* found = nullptr;
    if (const int32_t err = open_in(t, name, found)) return err;
    Service* s = find(t, name);
    if (s->start_error) return s->start_error;
    // A start is accepted only from kStopped, so a pending service refuses it.
    if (s->state != kStopped) return kErrorAlreadyRunning;
    // With a poll count of 0 the result takes effect at once.
    if (s->start_polls == 0) {
        s->state = s->start_result;
        s->pending_target = 0;
    } else {
        s->state = kStartPending;
        s->pending_left = s->start_polls;  // -1 never reaches 0: pending for ever
        s->pending_target = s->start_result;
    }
    return l.write(t) ? 0 : kErrorTableUnreadable;
}

int32_t stop(const std::string& name) {
    Locked l;
    Table t;
    if (!l.read(t)) return kErrorTableUnreadable;
    const Service* found = nullptr;
    if (const int32_t err = open_in(t, name, found)) return err;
    Service* s = find(t, name);
    if (s->stop_error) return s->stop_error;
    // A stop is accepted in any state but kStopped, pending ones included.
    if (s->state == kStopped) return kErrorNotActive;
    if (s->stop_polls == 0) {
        s->state = s->stop_result;
        s->pending_target = 0;
    } else {
        s->state = kStopPending;
        s->pending_left = s->stop_polls;
        s->pending_target = s->stop_result;
    }
    return l.write(t) ? 0 : kErrorTableUnreadable;
}

}  // namespace platform::services
