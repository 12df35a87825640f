// Replacing installed files by the same-named files of an update folder, all or nothing.
//
// Each target is first renamed to "<target>.old" (an earlier ".old" is removed), then the new
// file is copied in. When any step fails, every file handled so far is put back from its
// ".old" copy (a file that did not exist before is removed again), so the installed set is
// either wholly old or wholly new. With the write filter on, every changed file is committed
// through it; a failed commit undoes the replacement as well.
#pragma once

#include <string>
#include <vector>

namespace zr::upgradelib {

class WriteFilterGate;

class FileReplacement {
  public:
    FileReplacement(std::string installPath, std::string updatePath, std::vector<std::string> files);

    // Throws UpgradeLibException naming the first update file that is missing.
    void verifySources() const;
    // Replaces every file; on failure restores the old files and throws UpgradeLibException.
    void apply();
    // Commits the replaced files and their ".old" copies; on failure restores and throws.
    void commit(WriteFilterGate& gate);

  private:
    struct Step {
        std::string target;
        std::string old;
        bool hadTarget = false;
    };
    // Puts back what apply changed; returns "" or a text naming what could not be restored.
    std::string restore();
    [[noreturn]] void fail(const std::string& what);

    std::string installPath_;
    std::string updatePath_;
    std::vector<std::string> files_;
    std::vector<Step> done_;
};

}  // namespace zr::upgradelib
