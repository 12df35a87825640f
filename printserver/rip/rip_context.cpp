/*
 * Default behaviour of RipContext: the RIP's SYSTEMTIME record is decoded and range-checked, log
 * lines go to the program's log on a channel registered by name, and the system hooks pass through
 * to ZRFsys. Setting the clock is only logged, and the end of a job is ignored.
 */
#include "printserver/rip/rip_context.h"

#include <cstdarg>
#include <cstdio>

#include "frameworklib/log/zrf_log.h"
#include "frameworklib/system/zrf_sys.h"
#include "platform/os/paths.h"

namespace rip {

namespace {
// Little-endian: the bytes 0x34, 0x12 give 0x1234.
uint16_t U16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
}  // namespace

// Reads 16 bytes, eight two-byte fields in SYSTEMTIME order, so in16 must point to at least 16
// readable bytes.
SystemTimeRecord SystemTimeRecord::Parse(const uint8_t* in16) {
    SystemTimeRecord t;
    t.year = U16(in16);
    t.month = U16(in16 + 2);
    t.dayOfWeek = U16(in16 + 4);
    t.day = U16(in16 + 6);
    t.hour = U16(in16 + 8);
    t.minute = U16(in16 + 10);
    t.second = U16(in16 + 12);
    t.milliseconds = U16(in16 + 14);
    return t;
}

// The day is checked against 1..31 only, whatever the month, and dayOfWeek is not checked at all.
bool SystemTimeRecord::Valid() const {
    return year >= 1601 && year <= 30827 && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour < 24 &&
           minute < 60 && second < 60 && milliseconds < 1000;
}

bool RipContext::IsEmbedded() {
    return ZRFsys::IsEmbeddedWindows();
}

void RipContext::SetSystemClock(const SystemTimeRecord& t) {
    // Changing the clock is the application's decision (a setting); here it is only recorded.
    Logf(LogChannel::Network, "set_date: %04u-%02u-%02u %02u:%02u:%02u UTC not applied", t.year, t.month,
         t.day, t.hour, t.minute, t.second);
}

std::string RipContext::UpdatePackagePath() {
    return platform::native_path("C:/Updates/fw_update.pkg");
}

bool RipContext::CommitFile(const std::string& path) {
    return ZRFsys::WriteFilterCommit(path.c_str());
}

void RipContext::JobEnded(const ImageJob&) {}

Timeouts RipContext::GetTimeouts() {
    return Timeouts{};
}

void RipContext::Log(LogChannel channel, const char* text) {
    ZRFlog* log = ZRFlog::Instance();
    // Every channel other than Varnolt logs under "Network"; the name is registered on each call.
    const int ch = log->RegisterChannel(channel == LogChannel::Varnolt ? "Varnolt" : "Network");
    log->Print(ch, "%s", text);
}

void RipContext::LogClientNoise(uint32_t address, LogChannel channel, const char* text) {
    ZRFlog* log = ZRFlog::Instance();
    const int ch = log->RegisterChannel(channel == LogChannel::Varnolt ? "Varnolt" : "Network");
    log->PrintClientNoise(address, ch, "%s", text);
}

void RipContext::Logf(LogChannel channel, const char* format, ...) {
    // A formatted line longer than 255 characters is cut off by vsnprintf.
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Log(channel, text);
}

}  // namespace rip
