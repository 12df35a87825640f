/*
 * Reads the framework log back for tests: LogMark takes the current write count, and LogLinesSince
 * returns the texts written since that mark, with one leading space removed.
 */
#include "app_fixture.h"

#include "frameworklib/log/zrf_log.h"

namespace apptest {

uint64_t LogMark() {
    return ZRFlog::Instance()->WriteCount();
}

std::vector<std::string> LogLinesSince(uint64_t from) {
    std::vector<std::string> lines;
    ZRFlog* log = ZRFlog::Instance();
    for (uint64_t w = from; w < log->WriteCount(); ++w) {
        ZRFlogEntry e{};
        if (log->GetEntry(w, &e)) lines.emplace_back(e.text + (e.text[0] == ' ' ? 1 : 0));
    }
    return lines;
}

}  // namespace apptest
