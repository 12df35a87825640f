#include "platform/os/file_owner.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

bool ActAsOwnerOf(const char* folder) {
    struct stat st {};
    if (::geteuid() != 0 || ::stat(folder, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid == 0) return false;
    ::setfsgid(st.st_gid);
    ::setfsuid(st.st_uid);
    // Both calls return the previous value: asked again, they tell whether the change took.
    const bool acted = static_cast<uid_t>(::setfsuid(st.st_uid)) == st.st_uid &&
                       static_cast<gid_t>(::setfsgid(st.st_gid)) == st.st_gid;
    // A change of the file-system ids makes the process undumpable; it is still root's process,
    // which may be debugged and leave a core as before.
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    return acted;
}

bool TakeOwnerAndModeOf(int fd, const std::string& target, mode_t newMode, bool secret) {
    struct stat old {};
    struct stat now {};
    mode_t mode = newMode & 07777;
    if (::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        mode = old.st_mode & 07777;
        // Only a process with the right to give files away keeps another owner's; any other
        // writes its own file in place of the old one.
        if (::fstat(fd, &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
            ::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM)
            return false;
    }
    if (secret) mode = S_IRUSR | S_IWUSR;
    return ::fchmod(fd, mode) == 0;
}

int OpenNewTemporary(const std::string& path, mode_t mode) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

}  // namespace platform
