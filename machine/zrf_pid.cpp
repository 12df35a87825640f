// PID loops and phases (design notes in zrf_pid.h).
#include "machine/zrf_pid.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine/zrf_auto.h"
#include "machine/zrf_machine_internal.h"
#include "machine/zrf_monitors.h"
#include "machine/zrf_sync.h"

ZRFpid* ZRFpid::list[ZRFpid::kRegistry] = {};
int ZRFpid::count = 0;
ZRFphase* ZRFphase::list[ZRFphase::kRegistry] = {};
int ZRFphase::count = 0;

namespace {

// Removes the first entry equal to item by shifting the later ones down one place, so the registry
// keeps its order, and clears the freed last slot; an item not in the list leaves it untouched.
template <typename T>
void RemoveFrom(T** registry, int* n, T* item) {
    for (int i = 0; i < *n; ++i) {
        if (registry[i] != item) continue;
        for (int j = i; j + 1 < *n; ++j) registry[j] = registry[j + 1];
        registry[--*n] = nullptr;
        return;
    }
}

}  // namespace

// ---- ZRFpid ----

ZRFpid::ZRFpid(const char* pidName) {
    if (pidName != nullptr) Register(pidName);
}

ZRFpid::~ZRFpid() {
    // Held across Forget and Unregister; the PID monitor's draw and menu handlers take the same
    // lock, so no window reads this loop while it is torn down.
    std::lock_guard lock(ZRFmcLifeLock());
    ZRFpidMonitor::Forget(this);  // a window left open shows no loop instead of a freed one
    Unregister();
}

void ZRFpid::Register(const char* pidName) {
    std::lock_guard lock(ZRFmcLifeLock());  // the monitors list the loops under it
    // Once registered, later calls change nothing, not even the name; a loop refused because the
    // registry was full keeps registered_ false, so another call rewrites its name and log channel
    // and tries again.
    if (registered_ || pidName == nullptr) return;
    std::snprintf(name, sizeof(name), "%s", pidName);
    char channel[48];
    std::snprintf(channel, sizeof(channel), "PID: %s", name);
    logChannel = ZRFmcChannel(channel);
    if (count < kRegistry) {  // further loops stay out of the registry
        list[count++] = this;
        registered_ = true;
    }
}

void ZRFpid::Unregister() {
    RemoveFrom(list, &count, this);
    registered_ = false;
}

// Fits the line through the two points: inputScale is the slope, inputOffset the intercept. E.g.
// (0, 0) and (4000, 100) give scale 0.025 and offset 0, so a raw 2000 becomes 50; equal x values
// keep the old mapping.
void ZRFpid::SetInputScale(double x1, double y1, double x2, double y2) {
    if (x1 == x2) return;
    inputScale = (y2 - y1) / (x2 - x1);
    inputOffset = y1 - inputScale * x1;
}

void ZRFpid::SetFeedForwardScale(double x1, double y1, double x2, double y2) {
    if (x1 == x2) return;
    feedForwardScale = (y2 - y1) / (x2 - x1);
    feedForwardOffset = y1 - feedForwardScale * x1;
}

// Each point is given output value first, then percent: (0, 0, 10, 100) maps 0 % to 0 and 100 % to
// 10, giving outputScale 0.1 and offset 0.
void ZRFpid::SetOutputScale(double y1, double x1, double y2, double x2) {
    if (x1 == x2) return;
    outputScale = (y2 - y1) / (x2 - x1);
    outputOffset = y1 - outputScale * x1;
}

double ZRFpid::Update(double in) {
    input = in;
    scaledInput = in * inputScale + inputOffset;
    // The feed-forward is zeroed rather than mapped, so feedForwardOffset does not enter this step
    // and no value from an earlier UpdateWithFeedForward lingers.
    feedForward = 0;
    scaledFeedForward = 0;
    return Compute();
}

double ZRFpid::UpdateWithFeedForward(double in, double ff) {
    input = in;
    scaledInput = in * inputScale + inputOffset;
    feedForward = ff;
    scaledFeedForward = ff * feedForwardScale + feedForwardOffset;
    return Compute();
}

// The integral and the derivative work per call, not per unit of time, so their effect depends on
// how often Compute runs. A disabled loop keeps its terms and returns its last output, but the
// trend still samples.
double ZRFpid::Compute() {
    const int64_t now = ZRFtick();
    if (enabled) {
        FF = scaledFeedForward * Kff;
        error = scaledSetPoint - scaledInput;
        // Errors strictly inside the dead band count as zero: with deadBand 0.5 an error of 0.3
        // becomes 0, while 0.5 itself stays.
        if (std::fabs(deadBand) > std::fabs(error)) error = 0;
        P = error * Kp;
        I = std::max(integralMin, std::min(integralMax, I + error * Ki));
        if (resetOnSignChange && ((previousError <= 0 && error >= 0) || (previousError >= 0 && error <= 0)))
            I = 0;
        D = (error - previousError) * derivativeFactor * Kd;
        outputPercent = std::max(outputMin, std::min(outputMax, P + FF + I + D));
        previousError = error;
        output = outputPercent * outputScale + outputOffset;
        // Ticks between this and the previous enabled step; the first one measures from tick 0, so
        // it is the whole tick count.
        loopTicks = now - lastComputeTime;
        lastComputeTime = now;
    }
    TrendSample(now);
    return output;
}

void ZRFpid::TrendSample(int64_t now) {
    if (samplePeriod <= 0 || trendFrozen) return;
    sampleNow = now;
    // The first call only anchors the time, so the first sample comes one period later.
    if (lastSampleTime == 0) {
        lastSampleTime = now;
        return;
    }
    const int64_t elapsedMs = (now - lastSampleTime) * 1000 / ZRF_TICK_FREQUENCY;
    if (elapsedMs < samplePeriod) return;
    sampleDelta = now - lastSampleTime;
    lastSampleTime = now;
    // After a long pause one ring's worth is enough: older samples would be overwritten anyway.
    int64_t n = elapsedMs / samplePeriod;
    n = std::clamp<int64_t>(n, 1, kTrend);
    // Samples per second: a 100 ms period gives 10, so slots with sampleCount 0, 10, 20 ... are
    // marked; a period above 1000 ms gives 0, and perSecond <= 1 marks every sample.
    const int perSecond = 1000 / samplePeriod;
    // Each of the n slots takes the same current values, so a late call fills the missed samples
    // with repeats: 350 ms at a 100 ms period gives 3 equal samples.
    for (int64_t k = 0; k < n; ++k) {
        const int slot = sampleCount % kTrend;
        double* s = trend[slot];
        s[0] = scaledInput;
        s[1] = scaledFeedForward;
        s[2] = error;
        s[3] = outputPercent;
        s[4] = P;
        s[5] = I;
        s[6] = D;
        s[7] = FF;
        trendMarks[slot] = perSecond <= 1 || sampleCount % perSecond == 0 ? 1 : 0;
        ++sampleCount;
    }
}

void ZRFpid::LogState() {
    ZRFmcLog(logChannel, "IN: %5.2f, OUT: %5.2f, set: %5.2f, err: %5.2f(p=%5.2f,i=%5.2f,d=%5.2f,ff=%5.2f)",
             input, outputPercent, setPoint, error, P, I, D, FF);
}

// ---- ZRFphase ----

ZRFphase::ZRFphase() {
    std::snprintf(name, sizeof(name), "- not used here -");
    current = own;
    if (count < kRegistry) list[count++] = this;
}

namespace {

// The state texts of a phase given as arguments: the first, the second, then the rest up to a
// null pointer, at most `ZRFphase::kStates`.
int CollectTexts(const char* first, const char* secondText, va_list rest, const char** texts) {
    int n = 0;
    if (first == nullptr) return 0;
    texts[n++] = first;
    if (secondText == nullptr) return n;
    texts[n++] = secondText;
    for (const char* t; n < ZRFphase::kStates && (t = va_arg(rest, const char*)) != nullptr;) texts[n++] = t;
    return n;
}

}  // namespace

ZRFphase::ZRFphase(const char* phaseName, const char* const* texts) {
    Define(phaseName, texts);
}

ZRFphase::ZRFphase(const char* phaseName, const char* first, const char* secondText, ...) {
    const char* texts[kStates];
    va_list args;
    va_start(args, secondText);
    const int n = CollectTexts(first, secondText, args, texts);
    va_end(args);
    DefineList(phaseName, texts, n);
}

ZRFphase::~ZRFphase() {
    FreeList();
    std::free(textCopy);
    RemoveFrom(list, &count, this);
}

void ZRFphase::FreeList() {
    std::free(states);
    states = nullptr;
}

void ZRFphase::Define(const char* phaseName, const char* const* texts) {
    int n = 0;
    while (texts != nullptr && texts[n] != nullptr && n < kStates) ++n;
    DefineList(phaseName, texts, n);
}

void ZRFphase::Define(const char* phaseName, const char* first, const char* secondText, ...) {
    const char* texts[kStates];
    va_list args;
    va_start(args, secondText);
    const int n = CollectTexts(first, secondText, args, texts);
    va_end(args);
    DefineList(phaseName, texts, n);
}

void ZRFphase::Define(const char* phaseName, const char* text) {
    // The old list and copy go first, since the old states point into the old textCopy.
    FreeList();
    std::free(textCopy);
    textCopy = nullptr;
    const char* texts[kStates];
    int n = 0;
    if (text != nullptr) {
        // Commas in the copy are overwritten with zeros so each text ends in place: " idle, run
        // ,,stop" gives "idle", "run " and "stop", dropping the empty text. If strdup fails, p is
        // null and no states result.
        textCopy = strdup(text);
        char* p = textCopy;
        while (p != nullptr && n < kStates) {
            char* comma = std::strchr(p, ',');
            if (comma != nullptr) *comma = 0;
            while (*p == ' ' || *p == '\t') ++p;
            if (*p != 0) texts[n++] = p;
            p = comma != nullptr ? comma + 1 : nullptr;
        }
    }
    DefineList(phaseName, texts, n);
}

void ZRFphase::DefineList(const char* phaseName, const char* const* texts, int n) {
    FreeList();
    // The name is cut to 30 characters and ends in a colon, fitting the 32-byte buffer: "Homing"
    // becomes "Homing:", a null name ":".
    std::snprintf(name, sizeof(name), "%.30s:", phaseName != nullptr ? phaseName : "");
    if (n > 0) {
        // One slot more than the texts, left null by calloc, ends the list with nullptr; if the
        // allocation fails the phase gets no states.
        states = static_cast<const char**>(std::calloc(n + 1, sizeof(const char*)));
        if (states != nullptr)
            for (int i = 0; i < n; ++i) states[i] = texts[i];
    }
    own[0] = 0;
    currentIndex = 0;
    second = 0;
    stateCount = states != nullptr ? n : 0;
    current = stateCount > 0 ? states[0] : own;
    log = false;
    Enter();
}

void ZRFphase::Enter() {
    int self = -1, same = -1;
    for (int i = 0; i < count; ++i) {
        if (list[i] == this)
            self = i;
        else if (same < 0 && std::strcmp(list[i]->name, name) == 0)
            same = i;
    }
    if (same >= 0) {  // a phase of the same name: this one takes its place
        list[same] = this;
        // The displaced namesake stays alive but leaves the registry; this phase's old slot, if it
        // had one, is removed by shifting, so the list never holds it twice.
        if (self >= 0) {
            for (int j = self; j + 1 < count; ++j) list[j] = list[j + 1];
            list[--count] = nullptr;
        }
        return;
    }
    if (self < 0 && count < kRegistry) list[count++] = this;
}

void ZRFphase::Clear() {
    FreeList();
    std::free(textCopy);
    textCopy = nullptr;
    own[0] = 0;
    current = own;
    currentIndex = 0;
    stateCount = 0;
}

void ZRFphase::Unregister() {
    RemoveFrom(list, &count, this);
}

void ZRFphase::Set(int index) {
    // Indexes outside 0..stateCount-1 are ignored, so with no states every call does nothing.
    if (index < 0 || index >= stateCount) return;
    currentIndex = index;
    current = states[index];
    if (log) LogState();
}

void ZRFphase::LogState() {
    const int channel = ZRFauto::instance != nullptr ? ZRFauto::instance->logChannel : 0;
    ZRFmcLog(channel, "%s %s", name, current != nullptr ? current : "");
}
