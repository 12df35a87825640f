/*
 * Simulates a system-management provider over the write filter. create_locator leads to
 * SimLocator, which hands out SimServices; execQuery snapshots the filter state into a
 * SimEnumerator, and execMethod passes Enable, Disable and CommitFile to the platform::sim filter
 * functions. The filter's code comes back in ReturnValue. Every step first copies the scripted
 * failures from g_script and returns one if it is set. g_script and g_stats are shared by all
 * objects under one mutex, and a script change applies to the calls that start after it.
 */
#include "platform/sim/writefilter_wmi.h"

#include <cwctype>
#include <mutex>

#include "platform/sim/writefilter_sim.h"

namespace platform::wmi {
namespace {

constexpr std::wstring_view kNamespace = L"ROOT\\standardcimv2\\embedded";
constexpr std::wstring_view kFilterClass = L"UWF_Filter";
constexpr std::wstring_view kVolumeClass = L"UWF_Volume";
constexpr std::wstring_view kPathPrefix = L"\\\\.\\ROOT\\standardcimv2\\embedded:";
constexpr std::wstring_view kSelectPrefix = L"SELECT * FROM ";

// Guards g_script and g_stats; it is not held while the filter's files are read or written.
std::mutex g_mutex;
ProviderScript g_script;
ProviderStats g_stats;

// A copy, so that a step keeps one consistent script while it runs without holding the lock.
ProviderScript script() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_script;
}

// Case-insensitive by towlower, per character; names of different length never match.
bool iequal(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    return true;
}

bool istarts_with(std::wstring_view text, std::wstring_view prefix) {
    return text.size() >= prefix.size() && iequal(text.substr(0, prefix.size()), prefix);
}

// Each char becomes one wide character unchanged, which matches for ASCII drive names like "C:".
std::wstring widen_ascii(std::string_view s) {
    return std::wstring(s.begin(), s.end());
}

std::wstring filter_path() {
    return std::wstring(kPathPrefix) + L"UWF_Filter.Id=\"UWF_Filter\"";
}

// "C:" gives the prefix followed by UWF_Volume.CurrentSession=TRUE,DriveLetter="C:"; drive_of
// takes "C:" back out of it in execMethod.
std::wstring volume_path(const std::string& drive) {
    return std::wstring(kPathPrefix) + L"UWF_Volume.CurrentSession=TRUE,DriveLetter=\"" + widen_ascii(drive) +
           L"\"";
}

// The drive of a volume path, or empty.
std::wstring drive_of(std::wstring_view path) {
    // Takes the text from the first DriveLetter=" up to the next quote; with no closing quote the
    // drive is empty.
    constexpr std::wstring_view key = L"DriveLetter=\"";
    const size_t at = path.find(key);
    if (at == std::wstring_view::npos) return {};
    const size_t start = at + key.size();
    const size_t end = path.find(L'"', start);
    if (end == std::wstring_view::npos) return {};
    return std::wstring(path.substr(start, end - start));
}

// The state is read once, when the query runs, so later enable or commit calls do not change
// objects already enumerated. With no simulation or an unreadable state the result is empty. The
// filter class gives one object, and the other class (execQuery passes only these two) gives one
// object per protected volume, in the state's order.
std::vector<ObjectPtr> instances_of(std::wstring_view cls, const ProviderScript& sc) {
    std::vector<ObjectPtr> out;
    auto state = platform::sim::read_filter_state();
    if (!state) return out;
    if (iequal(cls, kFilterClass)) {
        auto o = std::make_shared<Object>(std::wstring(kFilterClass));
        // With the script flag set, the value is 1 or 0 as int32_t instead of bool, to test
        // callers that check the type.
        o->put(L"CurrentEnabled", sc.currentNotBool ? Value(int32_t{state->current}) : Value(state->current));
        o->put(L"NextEnabled", sc.nextNotBool ? Value(int32_t{state->next}) : Value(state->next));
        o->put(L"__PATH", filter_path());
        out.push_back(std::move(o));
    } else {
        for (const auto& v : state->volumes) {
            auto o = std::make_shared<Object>(std::wstring(kVolumeClass));
            o->put(L"DriveLetter", widen_ascii(v));
            o->put(L"CurrentSession", true);
            o->put(L"__PATH", volume_path(v));
            out.push_back(std::move(o));
        }
    }
    return out;
}

// Hands out the snapshot in order; the position moves only when an object is delivered.
class SimEnumerator : public Enumerator {
  public:
    explicit SimEnumerator(std::vector<ObjectPtr> objects) : objects_(std::move(objects)) {}

    hresult next(int32_t timeoutMs, ObjectPtr& out) override {
        const ProviderScript sc = script();
        if (sc.stuck) {
            // The simulated wait elapses at once; a wait without limit would never return on a
            // real stuck provider, so it is counted and failed instead of hanging the caller.
            if (timeoutMs != kInfinite) return kTimedOut;
            std::lock_guard<std::mutex> lock(g_mutex);
            ++g_stats.infiniteWaits;
            return kFailed;
        }
        // A scripted answer replaces every delivery, even past the end, and does not move the
        // position.
        if (sc.next != kOk) return sc.next;
        if (index_ >= objects_.size()) return kNoMore;
        out = objects_[index_++];
        return kOk;
    }

  private:
    std::vector<ObjectPtr> objects_;
    size_t index_ = 0;
};

class SimServices : public Services {
  public:
    // Counts living services objects so that tests can see them released; reset_provider leaves
    // this count alone because it follows real objects.
    SimServices() {
        std::lock_guard<std::mutex> lock(g_mutex);
        ++g_stats.liveServices;
    }
    ~SimServices() override {
        std::lock_guard<std::mutex> lock(g_mutex);
        --g_stats.liveServices;
    }

    hresult setProxyBlanket() override { return script().proxyBlanket; }

    // flags are ignored. Only "SELECT * FROM " (any case) followed by exactly a class name is
    // served, so a WHERE clause makes the class unknown and gives kInvalidClass. A scripted
    // failure comes before the language and shape checks.
    hresult execQuery(std::wstring_view language, std::wstring_view query, int32_t flags,
                      std::unique_ptr<Enumerator>& out) override {
        const ProviderScript sc = script();
        if (sc.query != kOk) return sc.query;
        if (!iequal(language, L"WQL")) return kInvalidQueryLanguage;
        if (!istarts_with(query, kSelectPrefix)) return kInvalidQuery;
        const std::wstring_view cls = query.substr(kSelectPrefix.size());
        if (!iequal(cls, kFilterClass) && !iequal(cls, kVolumeClass)) return kInvalidClass;
        out = std::make_unique<SimEnumerator>(instances_of(cls, sc));
        return kOk;
    }

    // Builds a fresh class object on each call. CommitFile's signature holds an empty FileName
    // that the caller fills in after spawnInstance; the filter's methods have null signatures.
    hresult getObject(std::wstring_view path, ObjectPtr& out) override {
        const ProviderScript sc = script();
        if (sc.getObject != kOk) return sc.getObject;
        if (iequal(path, kVolumeClass)) {
            auto in = std::make_shared<Object>(L"__PARAMETERS");
            in->put(L"FileName", Value{});
            auto cls = std::make_shared<Object>(std::wstring(kVolumeClass));
            cls->addMethod(L"CommitFile", in);
            out = cls;
            return kOk;
        }
        if (iequal(path, kFilterClass)) {
            auto cls = std::make_shared<Object>(std::wstring(kFilterClass));
            cls->addMethod(L"Enable", nullptr);
            cls->addMethod(L"Disable", nullptr);
            out = cls;
            return kOk;
        }
        return kNotFound;
    }

    // The call is recorded before any scripted or validation failure, so tests see every attempt.
    // FileName is kept only when it is a wide string.
    hresult execMethod(std::wstring_view objectPath, std::wstring_view method, const Object* inParams,
                       ObjectPtr* outParams) override {
        const ProviderScript sc = script();
        MethodCall call{std::wstring(objectPath), std::wstring(method), {}};
        Value fileName;
        if (inParams && succeeded(inParams->get(L"FileName", fileName)) &&
            std::holds_alternative<std::wstring>(fileName))
            call.fileName = std::get<std::wstring>(fileName);
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_stats.calls.push_back(call);
        }
        if (sc.execMethod != kOk) return sc.execMethod;
        if (!istarts_with(objectPath, kPathPrefix)) return kNotFound;
        const std::wstring_view object = objectPath.substr(kPathPrefix.size());
        uint32_t rc = 0;
        // Only the class part of the path is checked; any key after "UWF_Filter." reaches the
        // filter.
        if (istarts_with(object, std::wstring(kFilterClass) + L".")) {
            if (iequal(method, L"Enable"))
                rc = platform::sim::filter_enable();
            else if (iequal(method, L"Disable"))
                rc = platform::sim::filter_disable();
            else
                return kInvalidMethod;
        } else if (istarts_with(object, std::wstring(kVolumeClass) + L".")) {
            if (!iequal(method, L"CommitFile")) return kInvalidMethod;
            if (!std::holds_alternative<std::wstring>(fileName)) return kInvalidParameter;
            // When the path has no DriveLetter, the drive passed on is empty; "wmi" is written to
            // the commit log as the committer.
            rc = platform::sim::filter_commit_wide(drive_of(object), call.fileName, "wmi");
        } else {
            return kNotFound;
        }
        // A filter error is not a call failure: execMethod still returns kOk, with the filter's
        // code as a uint32_t ReturnValue.
        if (outParams) {
            auto out = std::make_shared<Object>(L"__PARAMETERS");
            out->put(L"ReturnValue", Value(rc));
            *outParams = out;
        }
        return kOk;
    }
};

class SimLocator : public Locator {
  public:
    hresult connectServer(std::wstring_view nameSpace, std::unique_ptr<Services>& out) override {
        const ProviderScript sc = script();
        if (sc.connect != kOk) return sc.connect;
        if (!iequal(nameSpace, kNamespace)) return kInvalidNamespace;
        // Success with `out` left untouched, as a broken provider answers.
        if (sc.connectGivesNoServices) return kOk;
        out = std::make_unique<SimServices>();
        return kOk;
    }
};

}  // namespace

// Linear search; the first name that matches, ignoring case, wins.
hresult Object::get(std::wstring_view name, Value& out) const {
    for (const auto& [k, v] : values_)
        if (iequal(k, name)) {
            out = v;
            return kOk;
        }
    return kNotFound;
}

// A name that matches ignoring case replaces the value but keeps the first spelling; otherwise the
// pair is appended, so the order of insertion is kept.
hresult Object::put(std::wstring_view name, Value value) {
    for (auto& [k, v] : values_)
        if (iequal(k, name)) {
            v = std::move(value);
            return kOk;
        }
    values_.emplace_back(std::wstring(name), std::move(value));
    return kOk;
}

// The scripted failure wins even when the method exists. The signature returned is the class's own
// shared object, which callers copy with spawnInstance before they put values in it.
hresult Object::getMethod(std::wstring_view method, ObjectPtr& inSignature) const {
    const ProviderScript sc = script();
    if (sc.getMethod != kOk) return sc.getMethod;
    for (const auto& [k, sig] : methods_)
        if (iequal(k, method)) {
            inSignature = sig;
            return kOk;
        }
    return kInvalidMethod;
}

// The copy takes the class name and values but not the methods.
hresult Object::spawnInstance(ObjectPtr& out) const {
    const ProviderScript sc = script();
    if (sc.spawnInstance != kOk) return sc.spawnInstance;
    auto copy = std::make_shared<Object>(class_);
    copy->values_ = values_;
    out = std::move(copy);
    return kOk;
}

// Duplicates are not checked; getMethod finds the first one.
void Object::addMethod(std::wstring name, ObjectPtr inSignature) {
    methods_.emplace_back(std::move(name), std::move(inSignature));
}

// A scripted failure leaves the count unchanged, so a failed initialize needs no uninitialize.
hresult initialize() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_script.initialize != kOk) return g_script.initialize;
    ++g_stats.initializeCount;
    return kOk;
}

hresult initialize_security() {
    return script().initializeSecurity;
}

void uninitialize() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Held at zero, so extra uninitialize calls cannot go negative.
    if (g_stats.initializeCount > 0) --g_stats.initializeCount;
}

hresult create_locator(std::unique_ptr<Locator>& out) {
    const ProviderScript sc = script();
    if (sc.createLocator != kOk) return sc.createLocator;
    out = std::make_unique<SimLocator>();
    return kOk;
}

// Replaces the whole script; fields left at their defaults mean no failure.
void set_provider_script(const ProviderScript& s) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_script = s;
}

void reset_provider() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_script = ProviderScript{};
    g_stats.initializeCount = 0;
    g_stats.infiniteWaits = 0;
    g_stats.calls.clear();
}

// Returned as a copy taken under the lock, so the call list cannot change while it is read.
ProviderStats provider_stats() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_stats;
}

}  // namespace platform::wmi
