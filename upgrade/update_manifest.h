// Optional integrity check of an update folder: when the folder holds "SHA256SUMS" (the lines
// "sha256sum" writes: 64 hex digits, two blanks or " *", the file's name relative to the
// folder), every file installed from that folder must be listed there with its digest.
// Folders without the manifest are taken as they are.
#pragma once

#include <string>
#include <vector>

namespace zr::upgradelib {

inline constexpr const char* kUpdateManifestName = "SHA256SUMS";

// Throws UpgradeLibException naming the first file that is unlisted or differs.
void verifyUpdateManifest(const std::string& updatePath, const std::vector<std::string>& files);

}  // namespace zr::upgradelib
