// What the job store takes from the application around it: the settings it reads
// ("Settings.Printing.MemoryCheck", "Settings.Printing.ImagePreload"), the source-dump switch,
// the operator box, the random source for default preview colours, and the log channel
// "Varnolt". The application sets these at start-up; tests set them directly.
//
// Every value is safe to read from any thread (receiving connections, the print command thread).
#pragma once

#include <functional>
#include <string>

class JobStoreEnv {
  public:
    // "-dump_source" or the panel's debug swipe: received jobs are also written as TIFF files.
    static bool DumpSource();
    static void SetDumpSource(bool on);
    // Folder of the TIFF dump, relative to the working directory ("Dump").
    static std::string DumpFolder();
    static void SetDumpFolder(std::string folder);

    // "Settings.Printing.MemoryCheck" (default off): refuse layouts above 15 GiB.
    static bool MemoryCheck();
    static void SetMemoryCheck(bool on);
    // "Settings.Printing.ImagePreload" in MiB (default 256; -1 = the whole file).
    static int ImagePreloadMiB();
    static void SetImagePreloadMiB(int mib);

    // The one-button operator box (VNpanel::OkBox); without a hook the text is only logged.
    static void OkBox(const char* text);
    static void SetOkBox(std::function<void(const char*)> box);

    // Random numbers for default preview colours (ZRFapp::Random); callers use the low byte.
    static int Random();
    static void SetRandom(std::function<int()> random);

    // printf-style line on the "Varnolt" channel.
    static void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // Tests: receive every log line as well (null removes the sink).
    static void SetLogSink(std::function<void(const char*)> sink);
};
