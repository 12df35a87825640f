// libFuzzer target for the version-resource reader: each input is the content of a program
// file found in an update folder.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "upgrade/pe_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = ::memfd_create("pe_version_fuzz", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0) return 0;
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    (void)zr::upgradelib::pe::readFileVersion(path);
    return 0;
}
