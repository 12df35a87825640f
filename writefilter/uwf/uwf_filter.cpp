// The unified filter.
//
// Every wait for a query result is bounded (kQueryTimeoutMs): commits run right after each
// file write, and a stuck provider must not hold the caller for ever. Commits go to the volume
// object whose drive holds the file, and the methods' own "ReturnValue" is checked, so a
// provider that refuses a commit or a switch is reported instead of passing as success.
#include "writefilter/uwf/uwf_filter.h"

#include <fmt/format.h>

#include "corelib/text/text.h"
#include "platform/sim/writefilter_wmi.h"
#include "writefilter/path_helpers.h"

namespace wmi = platform::wmi;

namespace zr::writefilter::uwf {
namespace {

// Every connection opens this namespace. The filter class carries the switch state and methods,
// and the volume class carries the per-drive commit method.
constexpr std::wstring_view kNamespace = L"ROOT\\standardcimv2\\embedded";
constexpr std::wstring_view kFilterClass = L"UWF_Filter";
constexpr std::wstring_view kVolumeClass = L"UWF_Volume";

// 1 while this library holds a client initialisation of its own. The library's entry
// serialises every call, so no further lock is needed here.
int32_t g_comCount = 0;

// Prints the code as unsigned hex, so a negative failure value shows its full 32-bit pattern
// instead of a minus sign.
std::string hex(wmi::hresult hr) {
    return fmt::format("{:x}", static_cast<uint32_t>(hr));
}

[[noreturn]] void fail(const std::string& text, int32_t code = WriteFilterException::kError) {
    throw WriteFilterException(text, code);
}

// Returns a forward-only enumerator whose results are read once, in order, through next_object. A
// failed call or a null enumerator throws with the query text, so callers never get null.
std::unique_ptr<wmi::Enumerator> query(wmi::Services& services, std::wstring_view cls) {
    const std::wstring text = L"SELECT * FROM " + std::wstring(cls);
    std::unique_ptr<wmi::Enumerator> e;
    const wmi::hresult hr =
        services.execQuery(L"WQL", text, wmi::kQueryForwardOnly | wmi::kQueryReturnImmediately, e);
    if (!wmi::succeeded(hr) || !e)
        fail("error in WQL query (error code = 0x" + hex(hr) + ", query = '" + to_utf8(text) + "')");
    return e;
}

// The next object of the query, or null with the enumerator's result in `hr`.
wmi::ObjectPtr next_object(wmi::Enumerator& e, wmi::hresult& hr) {
    wmi::ObjectPtr o;
    hr = e.next(kQueryTimeoutMs, o);
    // Any result other than kOk, a timeout included, stays in hr and yields null. kOk without an
    // object becomes kNoMore, so a caller that tests only the pointer still has a code to print.
    if (hr != wmi::kOk) return nullptr;
    if (!o) hr = wmi::kNoMore;
    return o;
}

// A method's own result: its "ReturnValue" out-parameter (absent counts as success).
uint32_t return_value(const wmi::ObjectPtr& out) {
    wmi::Value v;
    if (!out || !wmi::succeeded(out->get(L"ReturnValue", v))) return 0;
    if (auto* u = std::get_if<uint32_t>(&v)) return *u;
    // A signed value is reinterpreted bit for bit, so -1 becomes 0xffffffff and still fails the
    // method. A value of any other type passes as 0.
    if (auto* i = std::get_if<int32_t>(&v)) return static_cast<uint32_t>(*i);
    return 0;
}

// Fetches __PATH, the object path that execMethod needs. Returns false when it is missing or not a
// string, and callers report that as not found.
bool path_of(const wmi::ObjectPtr& o, std::wstring& out) {
    wmi::Value v;
    if (!wmi::succeeded(o->get(L"__PATH", v)) || !std::holds_alternative<std::wstring>(v)) return false;
    out = std::get<std::wstring>(v);
    return true;
}

// The current-session volume object of `volume` ("C:"), read from the whole enumeration.
wmi::ObjectPtr volume_object(wmi::Enumerator& e, const std::wstring& volume, bool& anyVolume) {
    // This is set on the first object read, so the caller can tell an empty enumeration from one
    // with no match for this drive.
    anyVolume = false;
    for (;;) {
        wmi::hresult hr = wmi::kOk;
        wmi::ObjectPtr o = next_object(e, hr);
        // The first empty or failed read, a timeout included, ends the search as no match.
        if (!o) return nullptr;
        anyVolume = true;
        wmi::Value drive, session;
        // Objects without a string DriveLetter are skipped. The letter is compared
        // case-insensitively, so "c:" matches "C:".
        if (!wmi::succeeded(o->get(L"DriveLetter", drive)) || !std::holds_alternative<std::wstring>(drive))
            continue;
        if (!text::iequals(std::get<std::wstring>(drive), volume)) continue;
        // Only an explicit false skips the object. A missing or non-bool CurrentSession is taken
        // as the current session, and the first match wins.
        if (wmi::succeeded(o->get(L"CurrentSession", session)) && std::holds_alternative<bool>(session) &&
            !std::get<bool>(session))
            continue;
        return o;
    }
}

}  // namespace

// A null services pointer means not initialised, and each query operation checks it before it
// runs.
struct UWFFilter::Record {
    std::unique_ptr<wmi::Services> services;
};

UWFFilter::UWFFilter() : record_(std::make_unique<Record>()) {}
UWFFilter::~UWFFilter() = default;

void UWFFilter::init(const zr_writefilterlib_config_t*) {
    Record& r = *record_;
    try {
        // Client and security initialisation run only when the count is 0. A security failure
        // undoes the client initialisation itself, because the count is still 0 and cleanup would
        // not undo it.
        if (g_comCount == 0) {
            wmi::hresult hr = wmi::initialize();
            if (!wmi::succeeded(hr))
                fail("could not initialize COM library (error code = 0x" + hex(hr) + ")");
            hr = wmi::initialize_security();
            if (!wmi::succeeded(hr)) {
                wmi::uninitialize();
                fail("could not initialize security (error code = 0x" + hex(hr) + ")");
            }
            g_comCount = 1;
        }
        std::unique_ptr<wmi::Locator> locator;
        wmi::hresult hr = wmi::create_locator(locator);
        if (!wmi::succeeded(hr) || !locator)
            fail("creating WbemLocator failed (error code = 0x" + hex(hr) + ")");
        hr = locator->connectServer(kNamespace, r.services);
        if (!wmi::succeeded(hr))
            fail("connecting to namespace '" + to_utf8(std::wstring(kNamespace)) +
                 "' failed(error code = 0x " + hex(hr) + ")");
        if (!r.services) fail("WMI services not initialized");
        hr = r.services->setProxyBlanket();
        if (!wmi::succeeded(hr))
            fail("setting proxy for impersonation failed (error code = 0x" + hex(hr) + ")");
        auto e = query(*r.services, kFilterClass);
        // Only the existence of a filter object is checked here. Its enabled state is read later
        // by getState.
        if (!next_object(*e, hr)) {
            // No filter object: the machine has no unified filter. A wait that ran out is an
            // error of its own, not a missing filter.
            fail("could not retrieve UWF Filter Object through query (error code = 0x" + hex(hr) + ")",
                 hr == wmi::kTimedOut ? WriteFilterException::kError : WriteFilterException::kNotAvailable);
        }
    } catch (...) {
        // Resets any partial connection and, when the count is 1, lowers it to 0 and
        // uninitialises, so a failed init leaves no connection or count behind.
        cleanup();
        throw;
    }
}

void UWFFilter::cleanup() {
    record_->services.reset();
    // Because of the count test, a second call, or a call after a failed init, only resets the
    // pointer and does not uninitialise twice.
    if (g_comCount != 0 && --g_comCount == 0) wmi::uninitialize();
}

FilterState UWFFilter::getState() {
    Record& r = *record_;
    if (!r.services) fail("WMI services not initialized");
    auto e = query(*r.services, kFilterClass);
    wmi::hresult hr = wmi::kOk;
    wmi::ObjectPtr o = next_object(*e, hr);
    if (!o) fail("could not retrieve UWF Filter Object through query (error code = 0x" + hex(hr) + ")");
    wmi::Value current, next;
    o->get(L"CurrentEnabled", current);
    if (!std::holds_alternative<bool>(current)) fail("could not retrieve current UWF Filter state");
    o->get(L"NextEnabled", next);
    if (!std::holds_alternative<bool>(next)) fail("could not retrieve next UWF Filter state");
    return FilterState{std::get<bool>(current), std::get<bool>(next)};
}

namespace {

// Runs a parameterless method on the first filter object. A missing object or path, a failed call,
// or a nonzero ReturnValue throws, and the last prints ReturnValue as the code.
void run_filter_method(wmi::Services* services, std::wstring_view method) {
    if (!services) fail("WMI services not initialized");
    auto e = query(*services, kFilterClass);
    wmi::hresult hr = wmi::kOk;
    wmi::ObjectPtr o = next_object(*e, hr);
    if (!o)
        fail("could not retrieve UWF Filter object (error code = 0x" + hex(hr) +
             ", while executing method '" + to_utf8(std::wstring(method)) + "')");
    std::wstring path;
    if (!path_of(o, path)) fail("could not execute method (error code = 0x" + hex(wmi::kNotFound) + ")");
    wmi::ObjectPtr out;
    hr = services->execMethod(path, method, nullptr, &out);
    if (!wmi::succeeded(hr)) fail("could not execute method (error code = 0x" + hex(hr) + ")");
    const uint32_t rc = return_value(out);
    if (rc != 0) fail("could not execute method (error code = 0x" + hex(static_cast<wmi::hresult>(rc)) + ")");
}

}  // namespace

void UWFFilter::enable() {
    run_filter_method(record_->services.get(), L"Enable");
}
void UWFFilter::disable() {
    run_filter_method(record_->services.get(), L"Disable");
}

void UWFFilter::commitFile(const char* utf8Path) {
    Record& r = *record_;
    if (!r.services) fail("WMI services not initialized");
    const std::string path = utf8Path ? utf8Path : "";
    // For example, "C:\Data\..\a.txt" normalises to "C:\a.txt" and splits into volume "C:" and
    // rest "\a.txt". The volume selects the instance and the rest becomes FileName.
    const auto [volume, rest] = split_path(make_absolute(text::utf8_to_wide(path.c_str())));

    auto e = query(*r.services, kVolumeClass);
    wmi::ObjectPtr cls;
    wmi::hresult hr = r.services->getObject(kVolumeClass, cls);
    if (!wmi::succeeded(hr) || !cls)
        fail("could not retrieve class 'UWF_Volume' (error code = 0x" + hex(hr) + ")");
    bool anyVolume = false;
    wmi::ObjectPtr target = volume_object(*e, volume, anyVolume);
    // The two messages separate a machine reporting no volume objects at all from one with none
    // for this drive or session.
    if (!anyVolume) fail("no WMI UWF Volume object to be retrieved");
    if (!target) fail("no WMI UWF Volume object to be retrieved for volume '" + to_utf8(volume) + "'");

    wmi::ObjectPtr signature, in;
    hr = cls->getMethod(L"CommitFile", signature);
    if (!wmi::succeeded(hr) || !signature)
        fail("could not retrieve the parameters of method 'CommitFile' (error code = 0x" + hex(hr) + ")");
    // The input object is spawned from the method's signature, and only FileName is set on it: the
    // rest part, without the volume.
    hr = signature->spawnInstance(in);
    if (!wmi::succeeded(hr) || !in)
        fail("could not create the parameters of method 'CommitFile' (error code = 0x" + hex(hr) + ")");
    in->put(L"FileName", rest);

    std::wstring objectPath;
    if (!path_of(target, objectPath))
        fail("cannot commit file '" + path + "' (error code = 0x" + hex(wmi::kNotFound) + ")");
    wmi::ObjectPtr out;
    hr = r.services->execMethod(objectPath, L"CommitFile", in.get(), &out);
    if (!wmi::succeeded(hr)) fail("cannot commit file '" + path + "' (error code = 0x" + hex(hr) + ")");
    // A call that succeeds may still refuse the commit. Its ReturnValue is then printed as the
    // error code.
    const uint32_t rc = return_value(out);
    if (rc != 0)
        fail("cannot commit file '" + path + "' (error code = 0x" + hex(static_cast<wmi::hresult>(rc)) + ")");
}

}  // namespace zr::writefilter::uwf
