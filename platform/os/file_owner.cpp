#include "platform/os/file_owner.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

bool ActAsOwnerOf(const char* folder) {
    struct stat st {};
    if (::geteuid() != 0 || ::stat(folder, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid == 0) return false;
    // Root's own groups (group 0 among them) are not the owner's: the folder's group alone, until
    // TakeTheOwnersGroups gives the owner's own.
    const gid_t group = st.st_gid;
    if (::setgroups(1, &group) != 0) return false;
    ::setfsgid(group);
    ::setfsuid(st.st_uid);
    // Both calls return the previous value: asked again, they tell whether the change took.
    const bool acted = static_cast<uid_t>(::setfsuid(st.st_uid)) == st.st_uid &&
                       static_cast<gid_t>(::setfsgid(group)) == group;
    // A change of the file-system ids makes the process undumpable; it is still root's process,
    // which may be debugged and leave a core as before.
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    return acted;
}

void TakeTheOwnersGroups() {
    const uid_t owner = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
    if (::geteuid() != 0 || owner == 0) return;
    passwd account {};
    passwd* found = nullptr;
    char text[4096];
    if (::getpwuid_r(owner, &account, text, sizeof text, &found) != 0 || found == nullptr) return;
    gid_t groups[256];
    int count = static_cast<int>(sizeof groups / sizeof groups[0]);
    if (::getgrouplist(account.pw_name, account.pw_gid, groups, &count) < 0) {
        groups[0] = account.pw_gid;
        count = 1;
    }
    if (::setgroups(static_cast<size_t>(count), groups) == 0) ::setfsgid(account.pw_gid);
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
