/*
 * Checks an update folder against its optional manifest. The manifest's well-formed lines are
 * first read into a map from normalized file name to lower-case digest. Then each requested file
 * is looked up there, and the SHA-256 of its bytes is compared with the listed digest. The first
 * file that is unlisted or differs stops the check with an exception, before the caller changes
 * anything.
 */
#include "upgrade/update_manifest.h"

#include <cryptopp/files.h>
#include <cryptopp/hex.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>

#include "platform/os/paths.h"
#include "upgrade/upgradelib.h"
#include "upgrade/utils.h"

namespace zr::upgradelib {
namespace {

// A manifest lists a few files; anything much larger is not one.
constexpr size_t kMaxManifestLines = 10000;

// Turns "/" into "\" and lowers the case, so the names "Bin/Setup.EXE" and "bin\setup.exe" become
// the same map key.
std::string normalName(std::string name) {
    std::replace(name.begin(), name.end(), '/', '\\');
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}

std::string fileDigest(const std::string& nativePath) {
    std::string hex;
    try {
        CryptoPP::SHA256 hash;
        CryptoPP::FileSource(
            nativePath.c_str(), true,
            new CryptoPP::HashFilter(hash, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), false)));
    } catch (const std::exception&) {
        // An unreadable file gives "". That never equals a stored digest, which is always 64
        // characters long, so it is reported as a mismatch.
        return "";
    }
    return hex;
}

}  // namespace

void verifyUpdateManifest(const std::string& updatePath, const std::vector<std::string>& files) {
    const std::string manifest = utils::joinPath(updatePath, kUpdateManifestName);
    if (!utils::isRegularFile(manifest)) return;
    std::ifstream in(platform::native_path(manifest));
    std::map<std::string, std::string> digests;
    std::string line;
    size_t lines = 0;
    // Lines past the 10000th are never read. The counter grows only after getline succeeded.
    while (std::getline(in, line) && ++lines <= kMaxManifestLines) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Digest in characters 0 to 63, a blank at 64, a blank or "*" at 65, and the name from 66
        // on. A one-character name therefore needs 67 characters. Shorter or differently shaped
        // lines are skipped silently.
        if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) continue;
        std::string digest = line.substr(0, 64);
        std::transform(digest.begin(), digest.end(), digest.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // When a name is listed twice, the later line's digest replaces the earlier one.
        digests[normalName(line.substr(66))] = digest;
    }
    for (const std::string& f : files) {
        const auto it = digests.find(normalName(f));
        const std::string path = utils::joinPath(updatePath, f);
        if (it == digests.end())
            throw UpgradeLibException(
                "Update file: " + path + " is not listed in " + manifest + "; nothing was changed", -1);
        if (fileDigest(platform::native_path(path)) != it->second)
            throw UpgradeLibException("Update file: " + path + " does not match its digest in " + manifest +
                                          "; nothing was changed",
                                      -1);
    }
}

}  // namespace zr::upgradelib
