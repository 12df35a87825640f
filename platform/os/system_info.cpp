/*
 * Answers system questions from the environment, POSIX calls and the system's MIME table. The OS
 * version comes from an in-process override when one is set; otherwise it is parsed from the
 * environment on each call. Folders come from environment variables with fallbacks and end in a
 * slash when non-empty. The MIME table is loaded once, on the first lookup, into two maps keyed by
 * lower-cased text, and both lookups lower-case their argument to match.
 */
#include "platform/os/system_info.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/os/process.h"

namespace platform {
namespace {

std::mutex g_mutex;
std::optional<OsVersion> g_version_override;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string with_slash(std::string s) {
    if (!s.empty() && s.back() != '/') s += '/';
    return s;
}

// Null, empty or text with fewer than two numbers keeps the default. "6.1" gives 6.1.0 and
// "6.1.7601" gives 6.1.7601.
OsVersion parse_version(const char* text) {
    OsVersion v;
    v.major = 10;
    v.minor = 0;
    v.build = 19045;
    if (!text || !*text) return v;
    unsigned a = 0, b = 0, c = 0;
    const int n = std::sscanf(text, "%u.%u.%u", &a, &b, &c);
    if (n >= 2) {
        v.major = a;
        v.minor = b;
        v.build = n >= 3 ? c : 0;
    }
    return v;
}

struct MimeTable {
    std::map<std::string, std::string> by_extension;  // ".html" -> "text/html"
    std::map<std::string, std::string> by_type;       // "text/html" -> ".html" (first listed)
};

// emplace keeps the first entry for a key, so later lines never override. by_type ends up with the
// first extension listed for a type, e.g. ".html" rather than ".htm".
void add(MimeTable& t, const std::string& type, const std::string& ext) {
    const std::string key = "." + lower(ext);
    t.by_extension.emplace(key, type);
    t.by_type.emplace(lower(type), key);
}

const MimeTable& mime_table() {
    // The function-local static is built once, thread-safely, on the first lookup; later changes
    // to ZR_MIME_TYPES or the file are not seen.
    static const MimeTable table = [] {
        MimeTable t;
        const char* env = std::getenv("ZR_MIME_TYPES");
        std::ifstream in(env && *env ? env : "/etc/mime.types");
        std::string line;
        while (in && std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream fields(line);
            std::string type, ext;
            // Each line is a type followed by zero or more extensions; a type with none adds
            // nothing.
            if (!(fields >> type)) continue;
            while (fields >> ext) add(t, type, ext);
        }
        // The built-in rows are used only when the file is missing or unreadable, or yields no
        // extension at all.
        if (t.by_extension.empty()) {
            static const char* const builtin[][2] = {
                {"text/html", "html"},      {"text/html", "htm"},         {"text/css", "css"},
                {"text/javascript", "js"},  {"application/json", "json"}, {"text/plain", "txt"},
                {"text/csv", "csv"},        {"application/xml", "xml"},   {"image/png", "png"},
                {"image/jpeg", "jpg"},      {"image/jpeg", "jpeg"},       {"image/gif", "gif"},
                {"image/svg+xml", "svg"},   {"image/x-icon", "ico"},      {"image/tiff", "tif"},
                {"image/tiff", "tiff"},     {"application/pdf", "pdf"},   {"application/zip", "zip"},
                {"application/gzip", "gz"}, {"font/ttf", "ttf"},          {"font/woff", "woff"},
                {"font/woff2", "woff2"},
            };
            for (const auto& row : builtin) add(t, row[0], row[1]);
        }
        return t;
    }();
    return table;
}

}  // namespace

OsVersion os_version() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_version_override) return *g_version_override;
    }
    return parse_version(std::getenv("ZR_OS_VERSION"));
}

void set_os_version(std::optional<OsVersion> version) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_version_override = std::move(version);
}

int processor_count() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure and hardware_concurrency may give 0, so 1 is the floor.
    if (n > 0) return static_cast<int>(n);
    const unsigned h = std::thread::hardware_concurrency();
    return h ? static_cast<int>(h) : 1;
}

bool user_is_admin() {
    return ::geteuid() == 0;
}

std::string app_data_folder() {
    // Only an absolute XDG_CONFIG_HOME is used; a relative one falls through to the home folder.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return with_slash(x);
    const char* home = std::getenv("HOME");
    std::string h = home && *home ? home : "";
    if (h.empty()) {
        // Without HOME, the password entry of the effective user supplies the home folder.
        if (passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) h = pw->pw_dir;
    }
    if (h.empty()) return {};
    return with_slash(h) + ".config/";
}

std::string temp_folder() {
    const char* t = std::getenv("TMPDIR");
    std::string folder = t && *t ? t : "/tmp";
    struct stat st;
    // A TMPDIR that is not an existing directory gives empty, with no fallback to /tmp.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    return with_slash(folder);
}

std::string executable_folder() {
    const std::string exe = executable_path();
    const auto slash = exe.find_last_of('/');
    if (slash == std::string::npos) return {};
    return exe.substr(0, slash + 1);
}

bool mime_type_of(const std::string& extension, std::string& type) {
    if (extension.empty()) return false;
    const auto& t = mime_table();
    const auto it = t.by_extension.find(lower(extension));
    if (it == t.by_extension.end()) return false;
    type = it->second;
    return true;
}

bool extension_of(const std::string& type, std::string& extension) {
    if (type.empty()) return false;
    const auto& t = mime_table();
    const auto it = t.by_type.find(lower(type));
    if (it == t.by_type.end()) return false;
    extension = it->second;
    return true;
}

}  // namespace platform
