// Stand-in for the file-based write filter's manager program, commit command only:
//   fbwfMgr /commit <volume> <path>      e.g. /commit C: \Data\a.txt
// The exit code is the simulated filter's result (0 committed); codes above 255 do not fit an
// exit status and end as 255.
#include <cstring>

#include "platform/sim/writefilter_sim.h"

int main(int argc, char** argv) {
    if (argc != 4 || std::strcmp(argv[1], "/commit") != 0)
        return static_cast<int>(platform::sim::kErrorInvalidParameter);
    const uint32_t rc = platform::sim::filter_commit(argv[2], argv[3], "manager");
    return rc > 255 ? 255 : static_cast<int>(rc);
}
