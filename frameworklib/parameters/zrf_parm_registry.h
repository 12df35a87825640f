// The process-wide parameter registry shared by the parameter sources (not a public header).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/parameters/zrf_parm.h"

// printf into a string of at most 511 characters (the parameters' texts and messages).
std::string ZRFparmPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

struct ZRFparmRegistry {
    enum class EventResult { Signalled, TimedOut, Closed };

    static ZRFparmRegistry& Get();

    std::recursive_mutex mutex;     // values, texts, tables, group marks
    std::vector<ZRFparm*> idTable;  // indexed by ID; entry 0 unused
    int highest = 0;                // highest index of idTable
    std::vector<ZRFparm*> idless;
    int namedCount = 0;
    std::vector<ZRFparm*> sorted;  // named parameters by name, built by the first Load
    bool sortedBuilt = false;
    std::vector<ZRFparmGroup> groups;  // without the closing empty record
    std::vector<bool> groupFailing;    // the last write of the group failed (logged once)
    std::set<std::string> unreadable;  // group files Load could not read: not written this run
    bool loading = false;
    int channel = 0;  // "Parms"

    // The save event (auto-reset) and the saver thread.
    std::mutex eventMutex;
    std::condition_variable eventCv;
    bool eventSet = false;
    bool eventClosed = false;
    std::thread saver;
    ZRFparmTiming timing;
    uint64_t passes = 0;  // finished saver passes (guarded by eventMutex)
    std::condition_variable passCv;

    std::mutex saveMutex;  // one file write at a time

    void SetEvent();
    EventResult WaitEvent(int ms);
    // Sleeps up to ms; false when the event was closed meanwhile.
    bool Pause(int ms);
    void NotePass();
    void RebuildGroups();
    int FindSorted(const char* name) const;
};

// Integer conversion of a double that never overflows (truncates toward zero; NaN gives 0).
int64_t ZRFparmToInt(double v);

// Whether a display format is one plain conversion fitting the type (a double for numeric
// types, a text for text types) with literal text around it; "" and "%N", "%D", "%T" pass.
bool ZRFparmFormatAcceptable(ZRFparmType type, const char* format);
