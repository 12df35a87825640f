// ZRFparm: registry, construction, values, binding and editing.
#include "frameworklib/parameters/zrf_parm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "frameworklib/parameters/zrf_parm_registry.h"
#include "frameworklib/system/zrf_web_event.h"

namespace {

// Event number passed to ZRFnotifyWebEvent at the start of EndEdit.
constexpr int kWebEventParameters = 2;
// InitFromRemote keeps at most this many labels from a peer's block and drops the rest.
constexpr size_t kRemoteLabelsMax = 256;       // labels accepted from a peer
// Bytes of the peer's zero-separated label block scanned at most; a label that would reach this
// bound ends the scan, so the kept texts and their zeros stay under it.
constexpr size_t kRemoteLabelBytesMax = 8192;  // bytes of the peer's label block read at most

// Copies src into a 64-byte field, cut to 63 characters and always zero-terminated; a null src
// gives an empty text.
void CopyText(char (&dst)[64], const char* src) {
    std::snprintf(dst, sizeof dst, "%s", src ? src : "");
}

// Counts every type ordered at or below ZRF_PARM_UINT32 as an integer type; the rounding of
// displayed numbers and the rejection of the decimal point follow from it.
bool IsIntegerType(ZRFparmType t) {
    return t <= ZRF_PARM_UINT32;
}

}  // namespace

// Returned by Find and ById when nothing matches, so callers always get an object; Find writes the
// missing name into it.
ZRFparm ZRFparm::Dummy;
// Recognised by address in Get: Get(&ZRFparms, id) looks the ID up in the registry, while any
// other set is indexed as a plain array.
ZRFparm ZRFparms;
// While null, TellSubscribers does nothing.
void (*ZRFparm::SubscriberHook)(ZRFparm* parm, bool force) = nullptr;
// While null, LinkPage does nothing.
ZRFpage* (*ZRFparm::PageLookupHook)(const char* name) = nullptr;

int64_t ZRFparmToInt(double v) {
    if (!std::isfinite(v)) return 0;
    if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// ---------------------------------------------------------------- registry

ZRFparmRegistry& ZRFparmRegistry::Get() {
    // Never destroyed: static parameters of other files may unregister during exit.
    static ZRFparmRegistry* const registry = new ZRFparmRegistry();
    return *registry;
}

// Wakes every waiter in WaitEvent; the flag stays set until a waiter consumes it, so a signal
// given while nobody waits is not lost.
void ZRFparmRegistry::SetEvent() {
    std::lock_guard<std::mutex> lock(eventMutex);
    eventSet = true;
    eventCv.notify_all();
}

// Closing wins over a pending signal. A signal is consumed by the first waiter to see it, so one
// SetEvent makes only one of several waiters return Signalled; the others go on waiting until
// their time runs out.
ZRFparmRegistry::EventResult ZRFparmRegistry::WaitEvent(int ms) {
    std::unique_lock<std::mutex> lock(eventMutex);
    eventCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return eventSet || eventClosed; });
    if (eventClosed) return EventResult::Closed;
    if (eventSet) {
        eventSet = false;
        return EventResult::Signalled;
    }
    return EventResult::TimedOut;
}

// Sleeps up to ms and returns true when the time has passed, false as soon as the event is closed;
// SetEvent does not cut the pause short.
bool ZRFparmRegistry::Pause(int ms) {
    std::unique_lock<std::mutex> lock(eventMutex);
    return !eventCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return eventClosed; });
}

// Counts one pass and wakes the waiters on passCv, which can compare the count before and after to
// know a full pass has happened.
void ZRFparmRegistry::NotePass() {
    std::lock_guard<std::mutex> lock(eventMutex);
    ++passes;
    passCv.notify_all();
}

// Binary search over sorted, which must be ordered by strcmp of the names; returns the exact
// match's index or -1. With {"a.x","b.y"}, "b.y" gives 1, and "b" gives -1 because lower_bound
// lands on "b.y", which differs.
int ZRFparmRegistry::FindSorted(const char* name) const {
    auto it = std::lower_bound(sorted.begin(), sorted.end(), name,
                               [](const ZRFparm* p, const char* n) { return std::strcmp(p->Name(), n) < 0; });
    if (it == sorted.end() || std::strcmp((*it)->Name(), name) != 0) return -1;
    return static_cast<int>(it - sorted.begin());
}

// Recomputes the groups from sorted: a group is the name's part before the first dot (the whole
// name when there is none), cut to kGroupMax, and its file is that part plus ".par". Groups come
// in the order of their first member; first holds that member's index in sorted and count the
// members. A file name seen before keeps its modified counter, so pending saves survive a removal;
// every failing flag starts false.
void ZRFparmRegistry::RebuildGroups() {
    std::vector<ZRFparmGroup> old = std::move(groups);
    std::vector<bool> oldFailing = std::move(groupFailing);
    groups.clear();
    groupFailing.clear();
    for (size_t i = 0; i < sorted.size(); ++i) {
        ZRFparm* p = sorted[i];
        char group[ZRFparm::kGroupMax + 1] = {};
        const char* dot = std::strchr(p->Name(), '.');
        // Example: "net.port" gives a length of 3, group "net" and file "net.par"; "verbose" forms
        // a group of its own.
        const size_t len = std::min<size_t>(
            dot ? static_cast<size_t>(dot - p->Name()) : std::strlen(p->Name()), ZRFparm::kGroupMax);
        std::memcpy(group, p->Name(), len);
        char fileName[40];
        std::snprintf(fileName, sizeof fileName, "%s.par", group);
        // Linear search by file name; members of one group need not be adjacent in sorted.
        size_t g = 0;
        while (g < groups.size() && std::strcmp(groups[g].fileName, fileName) != 0) ++g;
        if (g == groups.size()) {
            ZRFparmGroup record{};
            std::memcpy(record.fileName, fileName, sizeof fileName);
            record.first = static_cast<int16_t>(i);
            // The modified count is matched by file name, since group indexes may shift when a
            // parameter leaves.
            for (size_t k = 0; k < old.size(); ++k) {
                if (std::strcmp(old[k].fileName, fileName) == 0) record.modified = old[k].modified;
            }
            groups.push_back(record);
            groupFailing.push_back(false);
        }
        ++groups[g].count;
        // Each parameter records its group's index; MarkGroup checks it against groups.size()
        // before use.
        p->groupIndex_ = static_cast<uint8_t>(g);
    }
    (void)oldFailing;
}

// One recursive mutex, the registry's, guards every parameter; it is recursive because locked
// methods call each other (SetValue, then WriteVariable and MarkModified).
std::recursive_mutex& ZRFparm::Mutex() {
    return ZRFparmRegistry::Get().mutex;
}

// An ID above 0 takes its slot in idTable, ID 0 goes to the idless list, and registering again
// first unregisters. Named parameters can only be made before the sorted table is built. It ends
// with WriteVariable, so a bound variable gets the starting value at once.
void ZRFparm::Register() {
    ZRFparmRegistry& r = ZRFparmRegistry::Get();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    if (registered_) Unregister();
    if (id_ < 0) throw std::logic_error("Invalid parameter ID");
    // Checked before the parameter is entered: a constructor that throws leaves no object, and
    // the registry must never keep a pointer to it.
    if (name_[0] != '\0' && r.sortedBuilt)
        throw std::logic_error("Cannot create new named parms after 'Load()'");
    if (id_ != 0) {
        if (id_ > r.highest) {
            // Grows with 16 spare slots past the ID and keeps highest as the last valid index: ID
            // 40 gives size 57 and highest 56.
            r.idTable.resize(static_cast<size_t>(id_) + 17, nullptr);
            r.highest = id_ + 16;
        }
        ZRFparm*& slot = r.idTable[static_cast<size_t>(id_)];
        // Two named parameters on one ID would leave one of them unsaved and unfindable.
        if (slot != nullptr && slot->name_[0] != '\0' && name_[0] != '\0')
            throw std::logic_error("Duplicate parameter ID");
        // The previous occupant of the slot counts as unregistered from now on, so its own end
        // leaves the registry alone.
        if (slot != nullptr) slot->registered_ = false;
        slot = this;
    } else {
        r.idless.push_back(this);
    }
    registered_ = true;
    // Only the count changes here; the sorted table is built elsewhere.
    if (name_[0] != '\0') ++r.namedCount;
    WriteVariable();
}

// Clears the ID slot only while it still points here, then the idless entry, and for a named
// parameter its sorted entry; the groups are then rebuilt because indexes and counts shift.
void ZRFparm::Unregister() {
    if (!registered_) return;
    ZRFparmRegistry& r = ZRFparmRegistry::Get();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    registered_ = false;
    if (id_ > 0 && static_cast<size_t>(id_) < r.idTable.size() && r.idTable[static_cast<size_t>(id_)] == this)
        r.idTable[static_cast<size_t>(id_)] = nullptr;
    r.idless.erase(std::remove(r.idless.begin(), r.idless.end(), this), r.idless.end());
    if (name_[0] != '\0') {
        --r.namedCount;
        auto it = std::find(r.sorted.begin(), r.sorted.end(), this);
        if (it != r.sorted.end()) {
            r.sorted.erase(it);
            r.RebuildGroups();
        }
    }
}

// Common start of every set-up: checks the lengths first, so an oversized name throws before
// anything is registered. A name whose part before the first dot exceeds kGroupMax throws even
// when the whole name fits kNameMax. Labels are cleared, so callers that want labels set them
// afterwards.
void ZRFparm::Setup(ZRFparmType type, const char* name, int id, const char* format) {
    const char* n = name ? name : "";
    const size_t length = std::strlen(n);
    if (length > kNameMax) throw std::logic_error("Parameter name too long");
    const char* dot = std::strchr(n, '.');
    if ((dot ? static_cast<size_t>(dot - n) : length) > kGroupMax)
        throw std::logic_error("Parameter group name too long");
    std::memcpy(name_, n, length + 1);
    sign_ = 0;
    offset_ = 0;
    editing_ = false;
    type_ = type;
    display_[0] = '\0';
    page_ = nullptr;
    id_ = id;
    format_ = format ? format : "";
    labels_ = nullptr;
}

// The format picks the type: "%N" is an IP text of up to 15 characters, "%D" and "%T" a date or
// time of 6. These take numeric input and their own rejected characters, overriding the caller's.
// Any other format gives a plain string of up to 63 characters. The default fills the default,
// current and saved texts, and the numeric fields are zeroed.
void ZRFparm::SetupText(const char* name, const char* defaultText, void* bound, int id, const char* format,
                        const char* rejected) {
    ZRFparmType type = ZRF_PARM_STRING;
    const std::string f = format ? format : "";
    if (f == "%N") {
        type = ZRF_PARM_IP;
        numericInput_ = true;
        maxLength_ = 15;
        rejected = "+-";
    } else if (f == "%D") {
        type = ZRF_PARM_DATE;
        numericInput_ = true;
        maxLength_ = 6;
        rejected = "+-.";
    } else if (f == "%T") {
        type = ZRF_PARM_TIME;
        numericInput_ = true;
        maxLength_ = 6;
        rejected = "+-.";
    } else {
        numericInput_ = false;
        maxLength_ = 63;
    }
    Setup(type, name, id, format);
    // Keeps a null rejected (no set at all) apart from an empty one.
    hasRejected_ = rejected != nullptr;
    rejected_ = rejected ? rejected : "";
    CopyText(defaultText_, defaultText);
    CopyText(text_, defaultText);
    CopyText(savedText_, defaultText);
    min_ = max_ = default_ = value_ = savedValue_ = 0;
    bound_ = bound;
    Register();
}

// Rejected characters follow the range: when min >= 0 and max > min the signs are rejected, and
// for an integer type the point as well. An INT32 of 0..100 rejects ".+-", an INT32 of -5..5 only
// ".", a DOUBLE of 0..1 "+-", and a DOUBLE of -1..1 nothing.
void ZRFparm::SetupNumeric(ZRFparmType type, const char* name, double min, double def, double max,
                           void* bound, int id, const char* format, const char* const* labels) {
    Setup(type, name, id, format);
    labels_ = labels;
    numericInput_ = true;
    maxLength_ = 20;
    hasRejected_ = true;
    const bool positive = min >= 0 && max > min;
    if (IsIntegerType(type))
        rejected_ = positive ? ".+-" : ".";
    else
        rejected_ = positive ? "+-" : "";
    min_ = min;
    max_ = max;
    // Current and saved values start at the default, whether or not it lies within min..max.
    default_ = value_ = savedValue_ = def;
    defaultText_[0] = text_[0] = savedText_[0] = '\0';
    bound_ = bound;
    Register();
}

ZRFparm::ZRFparm(const char* name, const char* defaultText, char* bound, int id, const char* format,
                 const char* rejected) {
    SetupText(name, defaultText, bound, id, format, rejected);
}

// A string chosen among labels, with format "%s" and no rejected set. WriteVariable copies up to
// 64 bytes into bound, so the buffer must hold that many.
ZRFparm::ZRFparm(const char* name, const char* defaultText, char* bound, int id, const char* const* labels) {
    Setup(ZRF_PARM_STRING, name, id, "%s");
    labels_ = labels;
    numericInput_ = false;
    maxLength_ = 63;
    hasRejected_ = false;
    CopyText(defaultText_, defaultText);
    CopyText(text_, defaultText);
    CopyText(savedText_, defaultText);
    bound_ = bound;
    Register();
}

ZRFparm::ZRFparm(const char* name, const char* defaultText, int id, const char* format,
                 const char* rejected) {
    SetupText(name, defaultText, nullptr, id, format, rejected);
}

// One constructor per bound numeric type; the pointer's type picks the type code, so BoundValue
// and WriteVariable access the variable at its own width.
#define ZRF_NUMERIC_CTOR(T, CODE)                                                            \
    ZRFparm::ZRFparm(const char* name, double min, double def, double max, T* bound, int id, \
                     const char* format) {                                                   \
        SetupNumeric(CODE, name, min, def, max, bound, id, format, nullptr);                 \
    }
ZRF_NUMERIC_CTOR(int8_t, ZRF_PARM_INT8)
ZRF_NUMERIC_CTOR(int16_t, ZRF_PARM_INT16)
ZRF_NUMERIC_CTOR(uint16_t, ZRF_PARM_UINT16)
ZRF_NUMERIC_CTOR(int32_t, ZRF_PARM_INT32)
ZRF_NUMERIC_CTOR(uint32_t, ZRF_PARM_UINT32)
ZRF_NUMERIC_CTOR(float, ZRF_PARM_FLOAT)
ZRF_NUMERIC_CTOR(double, ZRF_PARM_DOUBLE)
#undef ZRF_NUMERIC_CTOR

ZRFparm::ZRFparm(const char* name, double min, double def, double max, uint8_t* bound, int id,
                 const char* const* labels, const char* format) {
    // Among the bound numeric constructors, only the UINT8 one also takes labels.
    SetupNumeric(ZRF_PARM_UINT8, name, min, def, max, bound, id, format, labels);
}

// Registers nothing, unlike every other constructor; Dummy and ZRFparms are made this way.
ZRFparm::ZRFparm() {
    format_.clear();
}

// Copies every field under the registry's lock, but Register is not called. Labels the source owns
// are rebuilt over the copy's own strings, so they do not point into the source's storage after it
// goes; borrowed labels are shared.
ZRFparm::ZRFparm(const ZRFparm& other) {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    std::memcpy(name_, other.name_, sizeof name_);
    ownedLabelTexts_ = other.ownedLabelTexts_;
    if (!other.ownedLabels_.empty()) {
        for (const std::string& s : ownedLabelTexts_) ownedLabels_.push_back(s.c_str());
        ownedLabels_.push_back(nullptr);
        labels_ = ownedLabels_.data();
    } else {
        labels_ = other.labels_;
    }
    displayValid_ = other.displayValid_;
    std::memcpy(displayText_, other.displayText_, sizeof displayText_);
    displayNumber_ = other.displayNumber_;
    cachedLabels_ = other.cachedLabels_;
    cachedLabelTexts_ = other.cachedLabelTexts_;
    page_ = other.page_;
    id_ = other.id_;
    editing_ = other.editing_;
    numericInput_ = other.numericInput_;
    maxLength_ = other.maxLength_;
    std::memcpy(defaultText_, other.defaultText_, sizeof defaultText_);
    std::memcpy(text_, other.text_, sizeof text_);
    std::memcpy(savedText_, other.savedText_, sizeof savedText_);
    min_ = other.min_;
    max_ = other.max_;
    default_ = other.default_;
    value_ = other.value_;
    offset_ = other.offset_;
    savedValue_ = other.savedValue_;
    type_ = other.type_;
    sign_ = other.sign_;
    format_ = other.format_;
    rejected_ = other.rejected_;
    hasRejected_ = other.hasRejected_;
    std::memcpy(display_, other.display_, sizeof display_);
    groupIndex_ = other.groupIndex_;
    bound_ = other.bound_;
    sharedWritable = other.sharedWritable;
    sharedName = other.sharedName;
    accessLevel_ = other.accessLevel_;
    secret_ = other.secret_;
}

void ZRFparm::SetAccess(int level, bool secret) {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    accessLevel_ = level;
    secret_ = secret;
}

// Leaves no table holding a pointer to the destroyed object.
ZRFparm::~ZRFparm() {
    if (registered_) Unregister();
}

// The Init methods set up an existing object as an unbound parameter; Register unregisters it
// first when it is already registered.
void ZRFparm::InitInt32(const char* name, double min, double def, double max, const char* format, int id) {
    SetupNumeric(ZRF_PARM_INT32, name, min, def, max, nullptr, id, format, nullptr);
}

void ZRFparm::InitDouble(const char* name, double min, double def, double max, const char* format, int id) {
    SetupNumeric(ZRF_PARM_DOUBLE, name, min, def, max, nullptr, id, format, nullptr);
}

// A UINT8 choice over labels, with a fixed range of 0..100 and a default of 0.
void ZRFparm::InitLabels(const char* name, const char* const* labels, int id) {
    SetupNumeric(ZRF_PARM_UINT8, name, 0, 0, 100, nullptr, id, "", labels);
}

void ZRFparm::InitNumeric(ZRFparmType type, const char* name, double min, double def, double max, void* bound,
                          int id, const char* format, const char* const* labels) {
    // Only numeric types from INT8 to DOUBLE are accepted; text types go through InitText.
    if (type > ZRF_PARM_DOUBLE || type < ZRF_PARM_INT8)
        throw std::logic_error("Invalid numeric parameter type");
    SetupNumeric(type, name, min, def, max, bound, id, format, labels);
}

void ZRFparm::InitText(const char* name, const char* defaultText, const char* format, int id,
                       const char* rejected) {
    SetupText(name, defaultText, nullptr, id, format, rejected);
}

// ---------------------------------------------------------------- lookup

ZRFparm* ZRFparm::Find(const char* name) {
    // Before the sorted table is built, or when nothing matches, it returns Dummy renamed to the
    // name looked up (cut to 63 characters), so Dummy carries the name of the last failed lookup.
    ZRFparmRegistry& r = ZRFparmRegistry::Get();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    const char* n = name ? name : "";
    if (r.sortedBuilt) {
        const int i = r.FindSorted(n);
        if (i >= 0) return r.sorted[static_cast<size_t>(i)];
    }
    CopyText(Dummy.name_, n);
    return &Dummy;
}

ZRFparm* ZRFparm::Get(ZRFparm* set, int id) {
    // Any set other than ZRFparms is a plain array: set + id, with no bound check. On ZRFparms the
    // ID must lie in 0..highest and its slot must be occupied, else logic_error; highest stays 0
    // until a parameter with an ID above 0 registers.
    if (set != &ZRFparms) return set + id;
    ZRFparmRegistry& r = ZRFparmRegistry::Get();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    if (r.highest == 0) throw std::logic_error("Cannot access parameter before calling 'Load()'");
    if (id < 0 || id > r.highest) throw std::logic_error("Parameter ID out of bound");
    ZRFparm* p = r.idTable[static_cast<size_t>(id)];
    if (p == nullptr) throw std::logic_error("Invalid parameter ID");
    return p;
}

// Lenient counterpart of Get: ID 0, an ID out of range or an empty slot gives Dummy instead of
// throwing.
ZRFparm* ZRFparm::ById(int id) {
    ZRFparmRegistry& r = ZRFparmRegistry::Get();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    if (id <= 0 || id > r.highest || r.idTable[static_cast<size_t>(id)] == nullptr) return &Dummy;
    return r.idTable[static_cast<size_t>(id)];
}

int ZRFparm::HighestId() {
    ZRFparmRegistry& r = ZRFparmRegistry::Get();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    return r.highest;
}

// Does nothing without a parm, a hook or a page found; the hook runs before the lock is taken.
void ZRFparm::LinkPage(ZRFparm* parm, const char* pageName) {
    if (parm == nullptr || PageLookupHook == nullptr) return;
    ZRFpage* page = PageLookupHook(pageName);
    if (page == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    parm->page_ = page;
}

// ---------------------------------------------------------------- values and binding

double ZRFparm::BoundValue() const {
    // Reads the bound variable at the width its type code names; callers check that bound_ is set
    // first, and text types give 0.
    switch (type_) {
        case ZRF_PARM_INT8:
            return *static_cast<const int8_t*>(bound_);
        case ZRF_PARM_UINT8:
            return *static_cast<const uint8_t*>(bound_);
        case ZRF_PARM_INT16:
            return *static_cast<const int16_t*>(bound_);
        case ZRF_PARM_UINT16:
            return *static_cast<const uint16_t*>(bound_);
        case ZRF_PARM_INT32:
            return *static_cast<const int32_t*>(bound_);
        case ZRF_PARM_UINT32:
            return *static_cast<const uint32_t*>(bound_);
        case ZRF_PARM_FLOAT:
            return *static_cast<const float*>(bound_);
        case ZRF_PARM_DOUBLE:
            return *static_cast<const double*>(bound_);
        default:
            return 0;
    }
}

// Skipped during an edit so the edited value is not overwritten; text is cut to 63 characters.
void ZRFparm::ReadVariable() {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    if (editing_ || bound_ == nullptr) return;
    if (IsText())
        std::snprintf(text_, sizeof text_, "%.63s", static_cast<const char*>(bound_));
    else
        value_ = BoundValue();
}

// Skipped during an edit, so the variable keeps its old value until EndEdit. Integers go through
// ZRFparmToInt and then a cast that keeps the low bits: 300 into an INT8 gives 44, 2.7 gives 2 and
// NaN gives 0. Float and double take the value as it is, and text types copy the text with its
// zero.
void ZRFparm::WriteVariable() {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    if (editing_ || bound_ == nullptr) return;
    const int64_t i = ZRFparmToInt(value_);
    switch (type_) {
        case ZRF_PARM_INT8:
            *static_cast<int8_t*>(bound_) = static_cast<int8_t>(i);
            break;
        case ZRF_PARM_UINT8:
            *static_cast<uint8_t*>(bound_) = static_cast<uint8_t>(i);
            break;
        case ZRF_PARM_INT16:
            *static_cast<int16_t*>(bound_) = static_cast<int16_t>(i);
            break;
        case ZRF_PARM_UINT16:
            *static_cast<uint16_t*>(bound_) = static_cast<uint16_t>(i);
            break;
        case ZRF_PARM_INT32:
            *static_cast<int32_t*>(bound_) = static_cast<int32_t>(i);
            break;
        case ZRF_PARM_UINT32:
            *static_cast<uint32_t*>(bound_) = static_cast<uint32_t>(i);
            break;
        case ZRF_PARM_FLOAT:
            *static_cast<float*>(bound_) = static_cast<float>(value_);
            break;
        case ZRF_PARM_DOUBLE:
            *static_cast<double*>(bound_) = value_;
            break;
        default:
            std::memcpy(bound_, text_, std::strlen(text_) + 1);
    }
}

// Text is compared on its first 63 characters and numbers exactly; false during an edit or when
// nothing is bound.
bool ZRFparm::VariableChanged() {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    if (editing_ || bound_ == nullptr) return false;
    if (IsText()) return std::strncmp(static_cast<const char*>(bound_), text_, 63) != 0;
    return BoundValue() != value_;
}

bool ZRFparm::SetValue(int value, bool notify) {
    return SetValue(static_cast<double>(value), notify);
}

// No range check is made, and it always returns true. notify decides only whether subscribers are
// told; the group is still marked modified unless an edit is open or the registry is loading.
bool ZRFparm::SetValue(double value, bool notify) {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    value_ = value;
    WriteVariable();
    MarkModified(notify);
    return true;
}

void ZRFparm::TellSubscribers() {
    if (SubscriberHook) SubscriberHook(this, false);
}

// Counts one more change on the group, stopping at INT16_MAX, and signals the registry's event for
// its waiter. Unnamed, unregistered or groupless parameters are skipped. Every caller here holds
// the registry's lock.
void ZRFparm::MarkGroup() {
    ZRFparmRegistry& r = ZRFparmRegistry::Get();
    if (name_[0] == '\0' || r.groups.empty() || !registered_ || groupIndex_ >= r.groups.size()) return;
    ZRFparmGroup& g = r.groups[groupIndex_];
    if (g.modified < INT16_MAX) ++g.modified;
    r.SetEvent();
}

void ZRFparm::MarkModified(bool notify) {
    ZRFparmRegistry& r = ZRFparmRegistry::Get();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    if (editing_ || r.loading) return;
    if (notify) TellSubscribers();
    MarkGroup();
}

// Text always resets. A number resets only when DefaultSettable is true, otherwise it returns
// false with nothing changed: min 1, max 10, default 0 gives false, while min 0, max 0, default -5
// resets, because equal limits count as no limits.
bool ZRFparm::ResetToDefault() {
    ZRFparmRegistry& r = ZRFparmRegistry::Get();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    if (IsText()) {
        std::memcpy(text_, defaultText_, sizeof text_);
    } else {
        // The limits hold as for a typed value: a default below them (the media width's 0 until
        // the controller is known) is no value to set.
        if (!DefaultSettable()) return false;
        value_ = default_;
    }
    WriteVariable();
    if (editing_ || r.loading) return true;
    TellSubscribers();
    MarkGroup();
    return true;
}

bool ZRFparm::DefaultSettable() const {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    return IsText() || min_ == max_ || (min_ <= default_ && default_ <= max_);
}

// Empty text or a value of exactly 0; the display offset is not applied.
bool ZRFparm::IsZero() {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    return IsText() ? text_[0] == '\0' : value_ == 0;
}

// The label list ends at a null pointer.
int ZRFparm::LabelCount() const {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    int n = 0;
    if (labels_)
        while (labels_[n]) ++n;
    return n;
}

// Compares the array pointer and every label's text with the copy DisplayChanged kept, so labels
// changed in place, or a list that grew or shrank, count as a change. Called with the lock held.
bool ZRFparm::LabelsDiffer() const {
    if (labels_ != cachedLabels_) return true;
    if (labels_ == nullptr) return false;
    size_t n = 0;
    for (; labels_[n]; ++n) {
        if (n >= cachedLabelTexts_.size() || cachedLabelTexts_[n] != labels_[n]) return true;
    }
    return n != cachedLabelTexts_.size();
}

// Tells whether what would be shown has changed since the last call, and records the new state;
// false during an edit. A number is compared as value plus display offset, truncated for integer
// types: a value of 7.6 with offset 1 shows 8. The first call after SetFormat always reports a
// change.
bool ZRFparm::DisplayChanged() {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    if (editing_) return false;
    bool changed = !displayValid_;
    if (IsText()) {
        char shown[64];
        FormatText(true, shown, sizeof shown);
        if (std::strncmp(shown, displayText_, 63) != 0) changed = true;
        std::memcpy(displayText_, shown, sizeof shown);
    } else {
        // Refreshes value_ from the bound variable first, so changes made directly to the variable
        // show up.
        ReadVariable();
        const double shown =
            IsIntegerType(type_) ? static_cast<double>(ZRFparmToInt(value_ + offset_)) : value_ + offset_;
        if (shown != displayNumber_) changed = true;
        if (LabelsDiffer()) changed = true;
        displayNumber_ = shown;
    }
    // The label copy is refreshed only on a change; otherwise it already matches.
    if (changed) {
        cachedLabels_ = labels_;
        cachedLabelTexts_.clear();
        if (labels_)
            for (size_t n = 0; labels_[n]; ++n) cachedLabelTexts_.emplace_back(labels_[n]);
    }
    displayValid_ = true;
    return changed;
}

// Copies only the value or the text, without writing the bound variable or marking the group; both
// objects share the one registry lock.
void ZRFparm::CopyValue(const ZRFparm& other) {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    if (IsText())
        std::memcpy(text_, other.text_, sizeof text_);
    else
        value_ = other.value_;
}

// Makes the result of SetText the saved state as well, so a later CancelEdit returns to it;
// SetText's result is passed on.
bool ZRFparm::SetTextAsSaved(const char* text) {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    const bool ok = SetText(text, true, false);
    savedValue_ = value_;
    std::memcpy(savedText_, text_, sizeof savedText_);
    return ok;
}

// ---------------------------------------------------------------- editing

const char* ZRFparm::BeginEdit() {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    savedValue_ = value_;
    std::memcpy(savedText_, text_, sizeof savedText_);
    editing_ = true;
    return type_ == ZRF_PARM_STRING ? text_ : "";
}

// The web event is sent before the lock is taken. The edited value is then written through and,
// unless loading, subscribers are told and the group is marked.
void ZRFparm::EndEdit() {
    ZRFnotifyWebEvent(kWebEventParameters);
    ZRFparmRegistry& r = ZRFparmRegistry::Get();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    editing_ = false;
    WriteVariable();
    if (r.loading) return;
    TellSubscribers();
    MarkGroup();
}

// Restores the snapshot without writing the bound variable, which kept its value during the edit.
void ZRFparm::CancelEdit() {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    editing_ = false;
    value_ = savedValue_;
    std::memcpy(text_, savedText_, sizeof text_);
}

// ---------------------------------------------------------------- fields

double ZRFparm::Value() const {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    return value_;
}
double ZRFparm::Min() const {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    return min_;
}
double ZRFparm::Max() const {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    return max_;
}
double ZRFparm::Default() const {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    return default_;
}
// Not checked against the current value or the default.
void ZRFparm::SetMin(double min) {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    min_ = min;
}
void ZRFparm::SetMax(double max) {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    max_ = max;
}
// Clears displayValid so the next DisplayChanged reports a change.
void ZRFparm::SetFormat(const char* format) {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    format_ = format ? format : "";
    displayValid_ = false;
}
// Only what DisplayChanged compares shifts; the stored value and the bound variable are untouched.
void ZRFparm::SetDisplayOffset(double offset) {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    offset_ = offset;
}
// The array is borrowed and must outlive its use by this parameter.
void ZRFparm::SetLabels(const char* const* labels) {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    labels_ = labels;
}

// ---------------------------------------------------------------- shared-variable mirror

bool ZRFparm::InitFromRemote(ZRFparmType type, double value, double min, double def, double max,
                             const char* text, const char* defaultText, const char* format,
                             const char* rejected, const char* labels) {
    // Rebuilds this object from a peer's description as an unnamed parameter that keeps its ID. A
    // type outside INT8..DATE, or a format that is not acceptable, is refused before anything
    // changes.
    if (type < ZRF_PARM_INT8 || type > ZRF_PARM_DATE) return false;
    if (format && format[0] && !ZRFparmFormatAcceptable(type, format)) return false;
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    const int id = id_;
    if (registered_) Unregister();
    ownedLabelTexts_.clear();
    ownedLabels_.clear();
    // Zero-separated texts ending with an empty one: "on\0off\0\0" gives two labels. Scanning
    // stops at kRemoteLabelsMax labels or before a label that would reach kRemoteLabelBytesMax
    // bytes.
    if (labels != nullptr) {
        size_t used = 0;
        const char* p = labels;
        while (*p && ownedLabelTexts_.size() < kRemoteLabelsMax) {
            const size_t n = strnlen(p, kRemoteLabelBytesMax - used);
            if (used + n >= kRemoteLabelBytesMax) break;
            ownedLabelTexts_.emplace_back(p, n);
            used += n + 1;
            p += n + 1;
        }
        // Pointers are taken only once all texts are in, because a growing vector may move its
        // strings.
        for (const std::string& s : ownedLabelTexts_) ownedLabels_.push_back(s.c_str());
        ownedLabels_.push_back(nullptr);
    }
    const char* const* ownLabels = ownedLabels_.empty() ? nullptr : ownedLabels_.data();
    // Types after DOUBLE are text. SetupText picks the text type from the format ("%N", "%D", "%T"
    // or a plain string), not from type.
    if (type > ZRF_PARM_DOUBLE) {
        const char* f = format && format[0] ? format : "%s";
        SetupText("", defaultText, nullptr, id, f, rejected && rejected[0] ? rejected : nullptr);
        // Set after SetupText, because Setup clears the labels.
        labels_ = ownLabels;
    } else {
        SetupNumeric(type, "", min, def, max, nullptr, id, format && format[0] ? format : "", ownLabels);
        if (rejected && rejected[0]) {
            rejected_ = rejected;
            hasRejected_ = true;
        }
        (void)value;
    }
    // The current value or text is taken from the peer's text here, after the set-up has reset it
    // to the default.
    SetText(text ? text : "", false, false);
    return true;
}

// ---------------------------------------------------------------- operators

namespace {
// The value goes through ZRFparmToInt, then a cast to int that keeps the low 32 bits of a larger
// number.
int AsInt(const ZRFparm& p) {
    return static_cast<int>(ZRFparmToInt(p.Value()));
}
}  // namespace

// The comparisons use the value truncated toward zero: 2 < a parameter of 2.9 is false.
bool operator!=(int a, const ZRFparm& p) {
    return a != AsInt(p);
}
// Multiplies in double and converts once: 3 times a parameter of 2.5 gives 7, not 6.
int operator*(int a, const ZRFparm& p) {
    return static_cast<int>(ZRFparmToInt(a * p.Value()));
}
int operator*(const ZRFparm& p, int a) {
    return a * p;
}
double operator*(double a, const ZRFparm& p) {
    return a * p.Value();
}
double operator*(const ZRFparm& p, double a) {
    return a * p.Value();
}
// Adds in unsigned arithmetic, so a negative value wraps: 10u plus a parameter of -3 gives 7.
unsigned operator+(unsigned a, const ZRFparm& p) {
    return a + static_cast<unsigned>(AsInt(p));
}
bool operator<(int a, const ZRFparm& p) {
    return a < AsInt(p);
}
bool operator>(int a, const ZRFparm& p) {
    return a > AsInt(p);
}
// Both operands are evaluated before the call, so there is no short-circuit as with the built-in
// &&; a parameter counts as true when its value is not 0.
bool operator&&(const ZRFparm& p, bool b) {
    return p.Value() != 0 && b;
}
bool operator&&(bool b, const ZRFparm& p) {
    return b && p.Value() != 0;
}
bool operator&&(const ZRFparm& a, const ZRFparm& b) {
    return a.Value() != 0 && b.Value() != 0;
}
