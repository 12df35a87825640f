// A small query/method interface for system management objects, and its one provider: the
// simulated unified write filter.
//
// The shape follows what the unified filter's library needs: start and stop the client
// (initialize / initialize_security / uninitialize), a locator that connects to a namespace,
// services that run "SELECT * FROM <class>" queries, fetch class objects and execute methods on
// object paths, enumerators with a time-out, and objects with named values. Results are
// HRESULT-style codes: negative is failure.
//
// The provider serves the namespace "ROOT\standardcimv2\embedded" with the classes "UWF_Filter"
// (properties "CurrentEnabled", "NextEnabled"; methods "Enable", "Disable") and "UWF_Volume"
// (properties "DriveLetter", "CurrentSession"; method "CommitFile" with the in-parameter
// "FileName"), backed by the simulated filter (writefilter_sim.h). Methods answer with an
// out-parameter "ReturnValue" (0 success, else the filter's error code). Without a configured
// simulation the namespace holds no objects. Tests script failures of every step through
// set_provider_script and read what happened through provider_stats.
//
// Thread safety: every function may be called from any thread; the provider serialises itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::wmi {

using hresult = int32_t;

inline constexpr hresult kOk = 0;
inline constexpr hresult kNoMore = 1;             // enumerator: no further object
inline constexpr hresult kTimedOut = 0x00040004;  // enumerator: nothing within the time-out
inline constexpr hresult kFailed = static_cast<hresult>(0x80041001);
inline constexpr hresult kNotFound = static_cast<hresult>(0x80041002);
inline constexpr hresult kInvalidParameter = static_cast<hresult>(0x80041008);
inline constexpr hresult kInvalidNamespace = static_cast<hresult>(0x8004100E);
inline constexpr hresult kInvalidClass = static_cast<hresult>(0x80041010);
inline constexpr hresult kInvalidQuery = static_cast<hresult>(0x80041017);
inline constexpr hresult kInvalidQueryLanguage = static_cast<hresult>(0x80041018);
inline constexpr hresult kInvalidMethod = static_cast<hresult>(0x80041055);
inline constexpr int32_t kInfinite = -1;  // time-out of an enumerator wait without limit

inline constexpr bool succeeded(hresult hr) {
    return hr >= 0;
}

using Value = std::variant<std::monostate, bool, int32_t, uint32_t, std::wstring>;

class Object;
using ObjectPtr = std::shared_ptr<Object>;

// A class object, an instance or a parameter set: named values and, for classes, methods.
class Object {
  public:
    explicit Object(std::wstring className) : class_(std::move(className)) {}

    const std::wstring& className() const { return class_; }
    // kNotFound when the object has no such value.
    hresult get(std::wstring_view name, Value& out) const;
    hresult put(std::wstring_view name, Value value);
    // The in-parameter signature of a method (null when it takes none); kInvalidMethod when the
    // object has no such method.
    hresult getMethod(std::wstring_view method, ObjectPtr& inSignature) const;
    // A new instance with this object's values (how an in-parameter set is made).
    hresult spawnInstance(ObjectPtr& out) const;

    // Provider side.
    void addMethod(std::wstring name, ObjectPtr inSignature);

  private:
    std::wstring class_;
    std::vector<std::pair<std::wstring, Value>> values_;
    std::vector<std::pair<std::wstring, ObjectPtr>> methods_;
};

class Enumerator {
  public:
    virtual ~Enumerator() = default;
    // kOk with one object, kNoMore at the end, kTimedOut when nothing came in time, or a failure.
    virtual hresult next(int32_t timeoutMs, ObjectPtr& out) = 0;
};

class Services {
  public:
    virtual ~Services() = default;
    virtual hresult setProxyBlanket() = 0;
    virtual hresult execQuery(std::wstring_view language, std::wstring_view query, int32_t flags,
                              std::unique_ptr<Enumerator>& out) = 0;
    // The class object named `path` ("UWF_Volume").
    virtual hresult getObject(std::wstring_view path, ObjectPtr& out) = 0;
    // Runs `method` on the object at `objectPath`; `outParams` (may be null) receives the
    // method's out-parameters.
    virtual hresult execMethod(std::wstring_view objectPath, std::wstring_view method, const Object* inParams,
                               ObjectPtr* outParams) = 0;
};

class Locator {
  public:
    virtual ~Locator() = default;
    // `out` may stay null even on success (a broken provider); callers check.
    virtual hresult connectServer(std::wstring_view nameSpace, std::unique_ptr<Services>& out) = 0;
};

// Client start and stop for the process (counted).
hresult initialize();
hresult initialize_security();
void uninitialize();
hresult create_locator(std::unique_ptr<Locator>& out);

// Flags of execQuery: forward-only, return immediately.
inline constexpr int32_t kQueryForwardOnly = 0x20;
inline constexpr int32_t kQueryReturnImmediately = 0x10;

// What the simulated provider does; every failure value is returned by that step instead of
// success (kOk = no failure).
struct ProviderScript {
    hresult initialize = kOk;
    hresult initializeSecurity = kOk;
    hresult createLocator = kOk;
    hresult connect = kOk;
    bool connectGivesNoServices = false;
    hresult proxyBlanket = kOk;
    hresult query = kOk;
    hresult next = kOk;  // the enumerator's answer in place of an object
    bool stuck = false;  // the enumerator never delivers (see provider_stats().infiniteWaits)
    hresult getObject = kOk;
    hresult getMethod = kOk;
    hresult spawnInstance = kOk;
    hresult execMethod = kOk;
    bool currentNotBool = false;  // "CurrentEnabled" comes back as a number
    bool nextNotBool = false;     // "NextEnabled" comes back as a number
};

struct MethodCall {
    std::wstring objectPath;
    std::wstring method;
    std::wstring fileName;  // "FileName" in-parameter, when given
};

struct ProviderStats {
    int32_t initializeCount = 0;  // initialize calls not yet matched by uninitialize
    int32_t liveServices = 0;     // services objects not yet released
    int32_t infiniteWaits = 0;    // enumerator waits asked without a time limit while stuck
    std::vector<MethodCall> calls;
};

void set_provider_script(const ProviderScript& script);
// Back to a provider without failures; clears the statistics' call list and counters.
void reset_provider();
ProviderStats provider_stats();

}  // namespace platform::wmi
