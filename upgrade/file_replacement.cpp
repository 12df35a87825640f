/*
 * Replaces a list of files under an install folder with same-named files from an update folder.
 * verifySources runs before any change, apply records each replaced file in done_, and commit uses
 * that record. restore uses the same record to undo every step in reverse, and fail restores and
 * then throws.
 */
#include "upgrade/file_replacement.h"

#include "upgrade/upgradelib.h"
#include "upgrade/utils.h"
#include "upgrade/write_filter_gate.h"

namespace zr::upgradelib {

FileReplacement::FileReplacement(std::string installPath, std::string updatePath,
                                 std::vector<std::string> files)
    : installPath_(std::move(installPath)), updatePath_(std::move(updatePath)), files_(std::move(files)) {}

void FileReplacement::verifySources() const {
    for (const std::string& f : files_) {
        const std::string source = utils::joinPath(updatePath_, f);
        if (!utils::isRegularFile(source))
            throw UpgradeLibException("Update file: " + source + " not exist; nothing was changed", -1);
    }
}

void FileReplacement::apply() {
    // Cleared so restore only undoes the steps of this apply call.
    done_.clear();
    for (const std::string& f : files_) {
        Step step;
        step.target = utils::joinPath(installPath_, f);
        step.old = step.target + ".old";
        const std::string source = utils::joinPath(updatePath_, f);
        const std::string folder = utils::parentOf(step.target);
        // Creates the parent folder for names with subfolders, such as a file placed in a folder
        // that does not yet exist under the install path.
        if (!folder.empty() && !utils::isDirectory(folder)) {
            utils::createDirectories(folder);
            if (!utils::isDirectory(folder)) fail("cannot create folder '" + folder + "'");
        }
        // A stale ".old" left by an earlier run is removed so the rename below has a free name.
        if (utils::fileExists(step.old) && !utils::removeFile(step.old))
            fail("cannot remove '" + step.old + "'");
        step.hadTarget = utils::fileExists(step.target);
        if (step.hadTarget && !utils::renameFile(step.target, step.old))
            fail("cannot rename '" + step.target + "' to '" + step.old + "'");
        // Recorded before the copy, so a failed copy still gets its ".old" renamed back. A failed
        // rename is not recorded, since the target is still in place.
        done_.push_back(step);
        if (!utils::copyFile(source, step.target))
            fail("cannot copy '" + source + "' to '" + step.target + "'");
    }
}

void FileReplacement::commit(WriteFilterGate& gate) {
    if (!gate.on()) return;
    std::vector<std::string> committed;
    for (const Step& s : done_) {
        // Both the new file and, when one existed, its ".old" copy are committed.
        for (const std::string* path : {&s.target, s.hadTarget ? &s.old : nullptr}) {
            if (!path) continue;
            if (gate.commit(*path)) {
                committed.push_back(*path);
                continue;
            }
            // Files committed so far would come back new after the next start while the rest
            // comes back old: commit the restored state of those as well.
            const std::string what = "write filter commit of '" + *path + "' failed";
            // Files committed so far are committed again after the restore, so the filter keeps
            // their restored content.
            const std::string lost = restore();
            for (const std::string& c : committed) gate.commit(c);
            if (lost.empty())
                throw UpgradeLibException("Upgrade failed: " + what + "; previous files restored", -1);
            throw UpgradeLibException("Upgrade failed: " + what + "; could not restore " + lost, -1);
        }
    }
}

std::string FileReplacement::restore() {
    std::string lost;
    // Undoes in reverse order. For example, with files a and b where copying b fails, b is removed
    // and b.old renamed to b, then the same is done for a.
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
        // This also removes a file that did not exist before apply; the result of the removal is
        // not checked.
        if (utils::fileExists(it->target)) utils::removeFile(it->target);
        if (it->hadTarget && !utils::renameFile(it->old, it->target))
            lost += (lost.empty() ? "" : ", ") + it->target;
    }
    done_.clear();
    return lost;
}

void FileReplacement::fail(const std::string& what) {
    const std::string lost = restore();
    if (lost.empty()) throw UpgradeLibException("Upgrade failed: " + what + "; previous files restored", -1);
    throw UpgradeLibException("Upgrade failed: " + what + "; could not restore " + lost, -1);
}

}  // namespace zr::upgradelib
