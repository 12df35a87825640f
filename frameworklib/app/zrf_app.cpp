// ZRFapp: the object itself, command line, versions, posting, time texts, update search and the
// random generator. Start-up and shut-down are in zrf_app_startup.cpp.
#include "frameworklib/app/zrf_app.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "frameworklib/app/zrf_app_internal.h"
#include "frameworklib/http/zrf_http.h"
#include "frameworklib/log/zrf_log.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/system/zrf_sys.h"
#include "frameworklib/ui/zrf_messages.h"
#include "platform/os/paths.h"

// The constructor sets it and the destructor clears it only when it still points to that object,
// so the most recently constructed object is the one named.
ZRFapp* theApp = nullptr;
// Ticks per second for the framework's timing; the constructor sets it to nanoseconds.
int64_t ZRFapp::PerformanceFrequency = 0;

namespace {

// Set by SetPostHook. While it is null, ZRFappPost posts to the panel.
ZRFapp::PostHook postHook = nullptr;

// The framework's settings, bound to fields of the application object that made them; they
// leave the registry with that object.
std::vector<std::unique_ptr<ZRFparm>>& FrameworkSettings() {
    // A function-local static, so it is built on first use whatever the order in which files are
    // initialised.
    static std::vector<std::unique_ptr<ZRFparm>> settings;
    return settings;
}
// The object whose fields the settings are bound to. Only that object's destructor clears them.
ZRFapp* settingsOwner = nullptr;

// Follows Linux's /proc link to the running binary. Returns empty on error, in which case
// SetArguments falls back to argv[0].
std::string SelfExecutable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : path.string();
}

}  // namespace

// The hook is copied to a local, so the check and the call use the same pointer even if
// SetPostHook runs meanwhile.
bool ZRFappPost(uint32_t message, int64_t w, int64_t l, std::shared_ptr<void> payload) {
    ZRFapp::PostHook hook = postHook;
    if (hook != nullptr) return hook(message, w, l, std::move(payload));
    return ZRFpostToPanel(message, w, l, std::move(payload));
}

void ZRFappLog(int channel, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ZRFlog::Instance()->PrintV(channel, format, args);
    va_end(args);
}

bool ZRFappEmbedded() {
    return ZRFsys::EmbeddedMachine();
}

// ---- object ----

ZRFapp::ZRFapp() : CmdInfo(std::make_unique<ZRFCommandLineInfo>()) {
    // Registers this object as theApp and zeroes the fixed buffers. ExeName is the executable's
    // file name without its extension, and ExeBaseName is a copy cut to the buffer's size.
    theApp = this;
    std::memset(VersionTable, 0, sizeof(VersionTable));
    std::memset(Identification, 0, sizeof(Identification));
    std::memset(ExeBaseName, 0, sizeof(ExeBaseName));
    std::memset(UserName, 0, sizeof(UserName));
    // The framework's timing counts steady-clock nanoseconds.
    PerformanceFrequency = 1000000000;
    ExePath = SelfExecutable();
    std::filesystem::path exe(ExePath);
    ExeName = exe.stem().string();
    std::snprintf(ExeBaseName, sizeof(ExeBaseName), "%s", ExeName.c_str());
}

ZRFapp::~ZRFapp() {
    // The boot thread is joined before anything else is torn down, since it runs BootThread on
    // this object.
    JoinBootThread();
    // The web server goes with the object whose accounts and data folder it serves.
    if (HttpServer) {
        StopHttpServer();
        delete HttpServer;
        HttpServer = nullptr;
        // Drops the HTTP module's link to this object along with the server.
        ZRFhttp::SetAppLink({});
    }
    if (settingsOwner == this) {
        FrameworkSettings().clear();
        settingsOwner = nullptr;
    }
    if (theApp == this) theApp = nullptr;
}

// Default bodies: no main loop, no boot work, no parameters, every error accepted, no backup.
int ZRFapp::Main() {
    return 0;
}
void ZRFapp::BootThread() {}
void ZRFapp::CreateParameters() {}
bool ZRFapp::SetError(ZRFerror*) {
    return true;
}
ZRFbackup* ZRFapp::MakeBackup() {
    return nullptr;
}

uint8_t* ZRFapp::GetMeteorReport(int* size) {
    if (size != nullptr) *size = 0;
    return nullptr;
}

// name needs 41 bytes and receives the date as YYYYMMDD, in UTC on embedded machines and local
// time otherwise. extension needs 7 bytes.
void ZRFapp::GetBackupName(char* name, char* extension) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (ZRFappEmbedded())
        gmtime_r(&now, &tm);
    else
        localtime_r(&now, &tm);
    std::strftime(name, 41, "%Y%m%d", &tm);
    std::strcpy(extension, ".zrfbk");
}

// ---- command line ----

ZRFapp::ZRFCommandLineInfo::ZRFCommandLineInfo() {
    options.reserve(8);
}
ZRFapp::ZRFCommandLineInfo::~ZRFCommandLineInfo() = default;

// Only flagged parameters of the form key=value are stored; "-port=80" stores "80" under "port". A
// repeated key keeps its last value. Words without a flag or without '=' are ignored.
void ZRFapp::ZRFCommandLineInfo::ParseParam(const char* param, bool flag, bool /*last*/) {
    if (!flag || param == nullptr) return;
    const char* eq = std::strchr(param, '=');
    if (eq == nullptr) return;
    options[std::string(param, eq)] = std::string(eq + 1);
}

const std::string* ZRFapp::ZRFCommandLineInfo::Find(const std::string& key) const {
    auto it = options.find(key);
    return it == options.end() ? nullptr : &it->second;
}

// Strips one leading '-' or '/' and marks the word as a flag; last is true only for the final
// word.
void ZRFapp::ParseCommandLine(const std::vector<std::string>& args, ZRFCommandLineInfo* info) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool flag = !a.empty() && (a[0] == '-' || a[0] == '/');
        info->ParseParam(flag ? a.c_str() + 1 : a.c_str(), flag, i + 1 == args.size());
    }
}

// argv[0] is left out of the arguments and passed as the program name instead.
void ZRFapp::SetArguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    SetArguments(argc > 0 && argv[0] != nullptr ? argv[0] : "", args);
}

// CommandLine is the arguments joined by single spaces; HasSwitch searches this text.
void ZRFapp::SetArguments(const std::string& program, const std::vector<std::string>& args) {
    Arguments = args;
    CommandLine.clear();
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) CommandLine += ' ';
        CommandLine += args[i];
    }
    // argv[0] is used only when /proc/self/exe gave no path.
    if (ExePath.empty()) ExePath = program;
}

// Finds text only as a whole word: it must start the line or follow a space, and end the line or
// precede a space, unless it ends in ':' or '='. Example: in "x-y -y", searching "-y" skips the
// hit at 1 (after 'x') and returns 4.
size_t ZRFapp::SwitchAt(std::string_view commandLine, std::string_view text) {
    if (text.empty()) return std::string_view::npos;
    const bool takesValue = text.back() == ':' || text.back() == '=';
    for (size_t at = commandLine.find(text); at != std::string_view::npos;
         at = commandLine.find(text, at + 1)) {
        const size_t end = at + text.size();
        if (at > 0 && commandLine[at - 1] != ' ') continue;
        if (takesValue || end == commandLine.size() || commandLine[end] == ' ') return at;
    }
    return std::string_view::npos;
}

bool ZRFapp::HasSwitch(const char* text) const {
    return text != nullptr && SwitchAt(CommandLine, text) != std::string_view::npos;
}

// ---- versions and switches ----

void ZRFapp::SetComponentVersion(const char* name, const char* version) {
    // name must not be null; its length is used to match rows of the form "name: version".
    const size_t n = std::strlen(name);
    int row = 0;
    for (; row < kVersionRows; ++row) {
        const char* text = VersionTable[row];
        if (text[0] == 0) break;
        // Same component: the row starts with the name and its ": " separator, so that a
        // name that is only a prefix of another component keeps that component's row.
        if (std::strncmp(text, name, n) == 0 && text[n] == ':') break;
    }
    // With every row taken, the component is logged and left out.
    if (row == kVersionRows) {
        ZRFappLog(0, "SetComponentVersion: table full, %s not entered", name);
        return;
    }
    // The first component entered into an empty table also sets the log's version text.
    if (row == 0 && VersionTable[0][0] == 0) ZRFlog::Instance()->SetVersion(version);
    // Overwrites the row of the same component or fills the first empty one, cut to kVersionText
    // bytes.
    std::snprintf(VersionTable[row], kVersionText, "%s: %s", name, version);
}

// The first of -VAVE=0, 1 or 2 found wins. A missing switch or any other value gives 0; "-VAVE=12"
// matches none, because SwitchAt needs a space or the end after the text.
int ZRFapp::GetVaveSwitch() const {
    if (HasSwitch("-VAVE=0")) return 0;
    if (HasSwitch("-VAVE=1")) return 1;
    if (HasSwitch("-VAVE=2")) return 2;
    return 0;
}

// ---- posting ----

void ZRFapp::SetPostHook(PostHook hook) {
    postHook = hook;
}

bool ZRFapp::PostCommand(int command, int value) {
    return ZRFappPost(WM_ZRF_COMMAND, static_cast<int64_t>(command), static_cast<int64_t>(value));
}

// A tag other than the two known ones posts nothing and returns false.
bool ZRFapp::PostTagged(uint32_t tag, int64_t w, int64_t l) {
    if (tag == 0x42555454u) return ZRFappPost(WM_ZRF_BUTTON, w, l);  // 'BUTT'
    if (tag == 0x434F4D4Du) return ZRFappPost(WM_ZRF_POPUP, w, l);   // 'COMM'
    return false;
}

// ---- application start ----

void ZRFapp::StartApplication() {
    // Framework settings come first, then the program's own parameters. Any earlier boot thread is
    // joined first, because assigning to a joinable std::thread calls std::terminate.
    CreateFrameworkSettings();
    CreateParameters();
    JoinBootThread();
    bootThread_ = std::thread(BootThreadProc, this);
}

// Built once per owning object, so a repeat call by the same object does nothing. A different
// object clears them and rebuilds them bound to its own fields.
void ZRFapp::CreateFrameworkSettings() {
    auto& settings = FrameworkSettings();
    if (settingsOwner != this) {
        settings.clear();
        settingsOwner = this;
        settings.push_back(std::make_unique<ZRFparm>("ZRF.DisableHTTPAuthentication", 0, 0, 1,
                                                     &DisableHttpAuthentication, 0, nullptr, "%.0lf"));
        settings.push_back(std::make_unique<ZRFparm>("ZRF.DisableXMLauthentication", 0, 1, 1,
                                                     &DisableXmlAuthentication, 0, nullptr, "%.0lf"));
        settings.push_back(
            std::make_unique<ZRFparm>("ZRF.AdminsLogoutTimer", 1, 10, 100, &AdminsLogoutTimer, 0, "%.0lf"));
        settings.push_back(std::make_unique<ZRFparm>("ZRF.UZO204.PowerDownTimeout", 1, 100, 200,
                                                     static_cast<int32_t*>(nullptr), 0, "%.0lf"));
        // Addresses besides loopback that may use the remote panel (none: it listens on loopback).
        settings.push_back(std::make_unique<ZRFparm>("ZRF.RemotePanelPeers", "", 0, "", nullptr));
        // The service log-in's password: "<date>" builds it from the date, empty turns it off.
        settings.push_back(std::make_unique<ZRFparm>("ZRF.ServicePassword", "<date>", 0, "", nullptr));
        // What opens the machine to others is for the highest administrators only, as the
        // access page's switches are; the service password is a secret besides.
        for (auto& p : settings) {
            // Access is narrowed by name once all settings exist.
            const std::string name = p->Name();
            if (name == "ZRF.DisableHTTPAuthentication" || name == "ZRF.DisableXMLauthentication" ||
                name == "ZRF.RemotePanelPeers")
                p->SetAccess(kReservedLevel, false);
            else if (name == "ZRF.ServicePassword")
                p->SetAccess(kReservedLevel, true);
        }
    }
}

void ZRFapp::JoinBootThread() {
    // Skips the join on the boot thread itself, because joining one's own thread throws
    // std::system_error.
    if (bootThread_.joinable() && bootThread_.get_id() != std::this_thread::get_id()) bootThread_.join();
}

int ZRFapp::BootThreadProc(ZRFapp* app) {
    app->BootThread();
    return 0;
}

// ---- time texts ----

const char* ZRFapp::FormatTime(char* buffer, int flags, int64_t seconds, int milliseconds, bool utc) {
    // Without a caller buffer, results rotate through ten static buffers, so a result survives the
    // next nine such calls. The atomic index gives concurrent callers different slots.
    static char buffers[10][40];
    static std::atomic<unsigned> next{0};
    if (buffer == nullptr) buffer = buffers[next.fetch_add(1) % 10];
    constexpr size_t kSize = 40;
    buffer[0] = 0;

    // Flag 8 formats a duration and ignores every other flag; a negative value counts as 0.
    // Example: 90061 seconds gives "1:01:01:01" and 3725 gives "1:02:05".
    if (flags & 8) {
        int64_t s = seconds < 0 ? 0 : seconds;
        if (s >= 86400)
            std::snprintf(buffer, kSize, "%d:%02d:%02d:%02d", static_cast<int>(s / 86400),
                          static_cast<int>(s / 3600 % 24), static_cast<int>(s / 60 % 60),
                          static_cast<int>(s % 60));
        else
            std::snprintf(buffer, kSize, "%d:%02d:%02d", static_cast<int>(s / 3600),
                          static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
        return buffer;
    }

    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // Embedded machines always use UTC.
    if (utc || ZRFappEmbedded())
        gmtime_r(&t, &tm);
    else
        localtime_r(&t, &tm);
    size_t len = 0;
    // Once the buffer is full nothing more is added. strftime returns 0 when a piece does not fit,
    // so that piece is left out.
    auto append = [&](const char* format) {
        if (len + 1 >= kSize) return;
        len += std::strftime(buffer + len, kSize - len, format, &tm);
    };
    auto appendText = [&](const char* text) {
        if (len + 1 >= kSize) return;
        int n = std::snprintf(buffer + len, kSize - len, "%s", text);
        // snprintf returns the length it would have written, so len is clamped to the last usable
        // byte.
        len = std::min(kSize - 1, len + static_cast<size_t>(n));
    };
    // A zero time has no date; its placeholder keeps the blank only when a time follows.
    const bool more = (flags & (2 | 4 | 16 | 64)) != 0;
    // The date formats end with a blank, so flags 1|2 give "dd/mm/yy HH:MM:SS", while flag 1 alone
    // leaves a trailing blank.
    if (flags & 1) {
        if (seconds == 0)
            appendText(more || (flags & 32) ? "00/00/00 " : "00/00/00");
        else
            append("%d/%m/%y ");
    }
    if (flags & 32) {
        if (seconds == 0)
            appendText(more ? "00/00/0000 " : "00/00/0000");
        else
            append("%d/%m/%Y ");
    }
    if (flags & 2) append("%H:%M:%S");
    if (flags & 4) {
        char ms[16];
        // milliseconds is printed as given, without a range check.
        std::snprintf(ms, sizeof(ms), ".%03d", milliseconds);
        appendText(ms);
    }
    if (flags & 16) append("%y%m%d");
    if (flags & 64) append("%H:%M");
    return buffer;
}

// ---- update search ----

int ZRFapp::FindUpdate(const char* name, const char* extension, std::string* path) {
    // Embedded machines search one fixed folder. Other machines search the Updates folder under
    // DataPath, then a relative "Updates".
    std::vector<std::string> folders;
    if (ZRFappEmbedded()) {
        folders.emplace_back("C:/Updates");
    } else {
        folders.push_back(ZRFsys::JoinPath(theApp != nullptr ? theApp->DataPath : std::string(), "Updates"));
        folders.emplace_back("Updates");
    }
    const std::string prefix = std::string(name) + "-";
    const std::string suffix = std::string(".") + extension;
    int best = 0;
    for (const std::string& folder : folders) {
        std::error_code ec;
        std::filesystem::directory_iterator it(platform::native_path(folder), ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            const std::string file = it->path().filename().string();
            if (file.empty() || file[0] == '.' || it->is_directory(ec)) continue;
            // Windows lists "<name>-*.<ext>" without regard to case.
            if (file.size() < prefix.size() + suffix.size()) continue;
            if (strncasecmp(file.c_str(), prefix.c_str(), prefix.size()) != 0) continue;
            if (strcasecmp(file.c_str() + file.size() - suffix.size(), suffix.c_str()) != 0) continue;
            // atoi reads the digits after the prefix: "app-12.zip" gives 12, and a part that is
            // not a number gives 0, which never beats best. The highest number across all folders
            // wins, and a tie keeps the first one found.
            int number = std::atoi(file.c_str() + prefix.size());
            if (number > best) {
                best = number;
                if (path != nullptr) *path = folder + "/" + file;
            }
        }
    }
    // Returns 0 when nothing matches; path is set only together with a new best.
    return best;
}

// ---- random generator ----

namespace {

// An additive lagged generator over 31 words, with the front position running three ahead of the
// rear.
constexpr int kRandomWords = 31;
constexpr int kRandomSeparation = 3;
constexpr int kSeedSteps = 310;

// Built-in initial table (any fixed 31 words serve).
constexpr uint32_t kInitialTable[kRandomWords] = {
    0x9a3b1c5du, 0x3f6e2a71u, 0xc41d8e09u, 0x5b72f3a6u, 0x0e98c4d2u, 0x7d1f6b38u, 0xa26e09c7u, 0x1c84d75eu,
    0xf0b3a912u, 0x6749e2cbu, 0x2ad57f80u, 0xd9163c4eu, 0x48c0a1f5u, 0xb57e9d23u, 0x83f2146au, 0x1e6dc8b9u,
    0x6a0f57d4u, 0xcc3891e7u, 0x07b4e65au, 0x95d12c3fu, 0x3e7a40b1u, 0xe2c59f86u, 0x51097dc8u, 0xad64b21fu,
    0x28f3e570u, 0x7fb81a94u, 0xc0256d3bu, 0x14ea97c6u, 0x8b5c03fdu, 0x46a1d829u, 0xf97e6b50u};

// One table for the process; relaxed atomics keep concurrent callers free of data races
// without a lock (the positions belong to each thread).
std::atomic<uint32_t> sharedTable[kRandomWords] = {
    kInitialTable[0],  kInitialTable[1],  kInitialTable[2],  kInitialTable[3],  kInitialTable[4],
    kInitialTable[5],  kInitialTable[6],  kInitialTable[7],  kInitialTable[8],  kInitialTable[9],
    kInitialTable[10], kInitialTable[11], kInitialTable[12], kInitialTable[13], kInitialTable[14],
    kInitialTable[15], kInitialTable[16], kInitialTable[17], kInitialTable[18], kInitialTable[19],
    kInitialTable[20], kInitialTable[21], kInitialTable[22], kInitialTable[23], kInitialTable[24],
    kInitialTable[25], kInitialTable[26], kInitialTable[27], kInitialTable[28], kInitialTable[29],
    kInitialTable[30]};
// The table is shared, but each thread walks it from its own positions, which start three apart.
thread_local int sharedFront = kRandomSeparation;
thread_local int sharedRear = 0;

template <typename Word>
int Step(Word* table, int& front, int& rear) {
    // The sum wraps modulo 2^32 and is stored at front. The result is its top 31 bits, from 0 to
    // 0x7fffffff.
    uint32_t sum = static_cast<uint32_t>(table[front]) + static_cast<uint32_t>(table[rear]);
    table[front] = sum;
    front = (front + 1) % kRandomWords;
    rear = (rear + 1) % kRandomWords;
    return static_cast<int>((sum >> 1) & 0x7fffffffu);
}

template <typename Word>
void SeedTable(Word* table, int& front, int& rear, uint32_t seed) {
    // A linear congruential recurrence fills the table from the seed. The 310 steps that follow
    // mix it, and their results are thrown away.
    uint32_t w = seed;
    table[0] = w;
    for (int i = 1; i < kRandomWords; ++i) {
        w = w * 1103515145u + 12345u;
        table[i] = w;
    }
    rear = 0;
    front = kRandomSeparation;
    for (int i = 0; i < kSeedSteps; ++i) Step(table, front, rear);
}

}  // namespace

// Works on the shared table, so threads calling together interleave their updates, and one
// thread's sequence depends on the others.
int ZRFapp::Random() {
    return Step(sharedTable, sharedFront, sharedRear);
}

// Rewrites the shared table but resets only the calling thread's positions; other threads keep
// theirs.
void ZRFapp::SeedRandom(uint32_t seed) {
    SeedTable(sharedTable, sharedFront, sharedRear, seed);
}

ZRFrandom::ZRFrandom() {
    // Starts from the built-in table without the mixing steps that Seed runs.
    std::memcpy(table_, kInitialTable, sizeof(table_));
}
ZRFrandom::ZRFrandom(uint32_t seed) {
    Seed(seed);
}
void ZRFrandom::Seed(uint32_t seed) {
    SeedTable(table_, front_, rear_, seed);
}
int ZRFrandom::Next() {
    return Step(table_, front_, rear_);
}
