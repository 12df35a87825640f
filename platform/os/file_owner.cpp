#include "platform/os/file_owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace platform {

namespace {

bool FolderOwner(const std::string& path, uid_t* uid, gid_t* gid) {
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) folder = ".";
    struct stat in {};
    if (::stat(folder.c_str(), &in) != 0) return false;
    *uid = in.st_uid;
    *gid = in.st_gid;
    return true;
}

}  // namespace

bool TakeFolderOwner(int fd, const std::string& path) {
    uid_t uid;
    gid_t gid;
    if (::geteuid() != 0 || !FolderOwner(path, &uid, &gid)) return true;
    return ::fchown(fd, uid, gid) == 0;
}

bool TakeOwnerAndModeOf(int fd, const std::string& target, mode_t newMode, bool secret) {
    struct stat old {};
    mode_t mode = newMode & 07777;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        mode = old.st_mode & 07777;
        uid = old.st_uid;
        gid = old.st_gid;
    } else if (!FolderOwner(target, &uid, &gid)) {
        uid = static_cast<uid_t>(-1);
    }
    if (secret) mode = S_IRUSR | S_IWUSR;
    // Only root may give a file away; any other user's files are its own.
    if (::geteuid() == 0 && uid != static_cast<uid_t>(-1) && ::fchown(fd, uid, gid) != 0) return false;
    return ::fchmod(fd, mode) == 0;
}

}  // namespace platform
