// ZRFpid: a PID controller computed on the PC, with scaled input, feed-forward and output,
// clamped integral and output, an optional integral reset when the error changes sign, a dead
// band and a 350-sample trend ring for the monitors. ZRFphase: a named state of an automation
// sequence, one of a list of texts.
//
// Both register themselves in a process-wide registry (128 places each) when they get a name
// and leave it when destroyed. The registries are plain arrays without a lock: registration
// and removal happen while nothing else walks them; monitors and web pages only read.
#pragma once

#include <cstdint>

class ZRFpid {
  public:
    static constexpr int kRegistry = 128;
    static constexpr int kTrend = 350;
    static constexpr int kNameMax = 34;

    explicit ZRFpid(const char* name = nullptr);
    ~ZRFpid();
    ZRFpid(const ZRFpid&) = delete;
    ZRFpid& operator=(const ZRFpid&) = delete;

    void Register(const char* name);
    void Unregister();
    void Enable(bool on) { enabled = on; }
    void SetOutputLimits(double minimum, double maximum) {
        outputMin = minimum;
        outputMax = maximum;
    }
    void SetOption(int value) {
        if (value >= 0) option = value;
    }
    // Maps x1 to y1 and x2 to y2 (nothing when x1 == x2).
    void SetInputScale(double x1, double y1, double x2, double y2);
    void SetFeedForwardScale(double x1, double y1, double x2, double y2);
    // Maps output percent x1 to y1 and x2 to y2.
    void SetOutputScale(double y1, double x1, double y2, double x2);
    double Update(double in);
    double UpdateWithFeedForward(double in, double ff);
    double Compute();
    // The trend step of Compute at a given tick (tests drive it with their own ticks).
    void TrendSample(int64_t now);
    void LogState();

    bool resetOnSignChange = false;
    double Kp = 0, Ki = 0, Kd = 0, Kff = 0;
    double deadBand = 0;
    bool enabled = false;
    char name[kNameMax + 1] = {};
    int32_t logChannel = 0;
    double outputMin = 0, outputMax = 100;
    double setPoint = 0, scaledSetPoint = 0;
    double input = 0, scaledInput = 0;
    double inputScale = 1, inputOffset = 0;
    double feedForward = 0, scaledFeedForward = 0;
    double feedForwardScale = 1, feedForwardOffset = 0;
    double output = 0, outputPercent = 0;
    double outputScale = 1, outputOffset = 0;
    double integralMin = -100, integralMax = 100;
    double error = 0, previousError = 0;
    double derivativeFactor = 0;
    double P = 0, I = 0, D = 0, FF = 0;
    int32_t option = 0;
    int64_t lastComputeTime = 0, loopTicks = 0;
    double trend[kTrend][8] = {};     // scaled input, scaled feed-forward, error, output %, P, I, D, FF
    uint8_t trendMarks[kTrend] = {};  // 1 on samples that start a new second
    bool trendFrozen = false;
    int64_t lastSampleTime = 0, sampleNow = 0, sampleDelta = 0;
    int32_t samplePeriod = 0;  // ms; 0 = no trend
    int32_t sampleCount = 0;

    static ZRFpid* list[kRegistry];
    static int count;

  private:
    bool registered_ = false;
};

class ZRFphase {
  public:
    static constexpr int kRegistry = 128;
    static constexpr int kStates = 64;

    ZRFphase();
    // The state texts are the caller's (they must live as long as the phase).
    ZRFphase(const char* name, const char* const* states);
    // Texts ended by nullptr.
    ZRFphase(const char* name, const char* first, const char* second, ...);
    ~ZRFphase();
    ZRFphase(const ZRFphase&) = delete;
    ZRFphase& operator=(const ZRFphase&) = delete;

    void Define(const char* name, const char* const* states);
    // A comma-separated list (copied): texts start at their first non-blank character, blanks
    // after a text belong to it, empty texts are dropped; at most 64.
    void Define(const char* name, const char* text);
    // Texts ended by nullptr (at least two arguments after the name, the last nullptr).
    void Define(const char* name, const char* first, const char* second, ...);
    void Clear();
    void Unregister();
    // Makes state `index` the current one (nothing outside the list); logged when log is on.
    void Set(int index);
    void LogState();

    bool log = false;
    char name[32] = {};
    char* textCopy = nullptr;       // heap copy of a comma-separated list
    const char** states = nullptr;  // heap list, null-terminated
    const char* current = nullptr;
    char own[8] = {};
    int32_t currentIndex = 0, second = 0;
    int32_t stateCount = 0;

    static ZRFphase* list[kRegistry];
    static int count;

  private:
    void DefineList(const char* name, const char* const* texts, int n);
    void FreeList();
    void Enter();
};
