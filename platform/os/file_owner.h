// Owners and modes of the files the program writes.
//
// Run as root in a folder of another owner (a start with sudo in an operator's working folder),
// the program acts on its files as that owner: it reads what the owner may read, and every file
// and folder it makes is the owner's, so the operator's next start finds nothing closed to it.
// A file is written in place of another through a temporary file and a rename; the temporary
// file is given, before the rename, the mode of the file it replaces (and its owner, where this
// process may give one). A file that holds a secret is written for its owner alone (0600).
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

// Run as root (effective uid 0) with `folder` of another owner: from now on the calling thread,
// and every thread it starts, reads and makes files as that owner and the folder's group (root's
// own groups are dropped from the process); the rest of root's rights, such as taking a port
// below 1024, stay. Call it before any thread starts: it asks nothing of the account data, so
// it may run before the libraries are set up.
// True when it did so; false when the process is not root, the folder is root's or not there.
bool ActAsOwnerOf(const char* folder);

// After ActAsOwnerOf, once the libraries are set up and before any thread starts: the owner's
// own groups, as its login has them (its account's group and those it is a member of); nothing
// changes for an owner without an account.
void TakeTheOwnersGroups();

// Gives the open file `fd`, about to be renamed to `target`, the owner and mode it must have:
// `target`'s own mode when it is a plain file, else (none, or a link) `newMode`; `target`'s owner
// when it is a plain file and this process may give it; `secret` makes the mode 0600. False, with
// errno, when the mode could not be given or the owner failed for another reason than a right
// this process lacks (the caller then does not rename).
bool TakeOwnerAndModeOf(int fd, const std::string& target, mode_t newMode, bool secret = false);

// Makes the temporary file `path` new, for writing: whatever is at that name (a file an earlier
// run left, or a link put there) is removed first, and the file is made only where nothing is,
// never through a link. The descriptor, or -1 with errno.
int OpenNewTemporary(const std::string& path, mode_t mode);

}  // namespace platform
