// The upgrade configuration file "upgrade_configuration.json" in the current directory: one
// section per component, read by each upgrader's init (created from its defaults when missing).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corelib/io/json_manager.h"

namespace zr::upgradelib::configuration {

inline constexpr const char* kFileName = "upgrade_configuration.json";

// The current directory with "\" separators, then "\upgrade_configuration.json".
std::string filePath();

// One upgrader's view of the file. The file replaces the defaults entirely when it exists and
// is created from them when it does not; JSON errors pass out as the manager's exception.
class Section {
  public:
    explicit Section(const char* defaultJson);

    // The value at key; an empty, missing or non-text value throws emptyMessage + the path.
    std::string value(const std::string& key, const std::string& emptyMessage);
    // The entries at key; none throws emptyMessage + the path.
    std::vector<std::string> values(const std::string& key, const std::string& emptyMessage);
    // Each entry must name a file inside its folder (no root, drive or ".." component); the
    // error names the entry after label.
    void requireContainedNames(const std::vector<std::string>& names, const std::string& label);
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::unique_ptr<io::JsonManager> json_;
};

}  // namespace zr::upgradelib::configuration
