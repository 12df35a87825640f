/*
 * Builds the configuration file's path from the current directory and gives each upgrader reads of
 * the file's keys. Empty results become UpgradeLibException with code -1 and the file path
 * appended.
 */
#include "upgrade/configuration.h"

#include <boost/property_tree/json_parser.hpp>
#include <sstream>

#include "upgrade/upgradelib.h"
#include "upgrade/utils.h"

namespace zr::upgradelib::configuration {

std::string filePath() {
    const std::string folder = utils::currentDirectory();
    // Without a current directory (it was deleted) the path would lead to the file system's root.
    if (folder.empty())
        throw UpgradeLibException("Current directory not found. Json configuration file cannot be placed",
                                  -1);
    // The separator is a backslash whatever separators the folder text uses.
    return folder + "\\" + kFileName;
}

// The default text is parsed before the path is computed, so malformed defaults throw the parser's
// error before the current directory is looked up.
Section::Section(const char* defaultJson) {
    boost::property_tree::ptree defaults;
    std::istringstream in(defaultJson);
    boost::property_tree::read_json(in, defaults);
    path_ = filePath();
    json_ = std::make_unique<io::JsonManager>(defaults, path_);
}

std::string Section::value(const std::string& key, const std::string& emptyMessage) {
    std::string v = json_->getValue(key).value;
    // An empty string is treated the same as a missing key.
    if (v.empty()) throw UpgradeLibException(emptyMessage + path_, -1);
    return v;
}

std::vector<std::string> Section::values(const std::string& key, const std::string& emptyMessage) {
    std::vector<std::string> v = json_->getValues(key).value;
    if (v.empty()) throw UpgradeLibException(emptyMessage + path_, -1);
    return v;
}

// Stops at the first entry that fails; later entries are not examined.
void Section::requireContainedNames(const std::vector<std::string>& names, const std::string& label) {
    for (const std::string& name : names) {
        if (!utils::isContainedRelativePath(name))
            throw UpgradeLibException(
                label + " '" + name +
                    "' must name a file inside its folder. Check json configuration file: " + path_,
                -1);
    }
}

}  // namespace zr::upgradelib::configuration
