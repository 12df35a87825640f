// Owners and modes of the files the program writes in place of others.
//
// A file is written in place of another through a temporary file and a rename. Run as root in
// an operator's folder, that would leave a file the operator can no longer read or replace; so
// the temporary file is given, before the rename, the owner, group and mode of the file it
// replaces, or, when there is none, the owner and group of the folder it is written in. A file
// that holds a secret is written for its owner alone (0600), whatever mode it had.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

// Gives the open file `fd`, about to be renamed to `target`, the owner and mode it must have:
// `target`'s own when it exists (its owner only when this process may give one, i.e. as root),
// else `newMode` and, as root, the owner of `target`'s folder; `secret` makes the mode 0600.
// False, with errno, when the owner or mode could not be given (the caller then does not rename).
bool TakeOwnerAndModeOf(int fd, const std::string& target, mode_t newMode, bool secret = false);

// Gives the open file `fd`, just made at `path`, the owner and group of the folder it is in when
// this process runs as root (nothing otherwise). False, with errno, when that failed.
bool TakeFolderOwner(int fd, const std::string& path);

}  // namespace platform
