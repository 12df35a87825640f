// A JSON file bound to a property tree. Made from defaults and a path, the file is read when it
// exists and created from the defaults when it does not. Changes reach the file through save.
//
// Saving writes a temporary file beside the target and renames it over, so the file is either
// the old or the new content, never a torn one. A temporary file left by a killed save is
// removed by the next load or save of that file. A file in a folder that may not be written is
// rewritten in place. A file that fails to parse leaves the tree as it
// was, so no later save replaces good settings by an empty tree.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <string>
#include <vector>

#include "corelib/result.h"

namespace zr::io {

class JsonManager {
  public:
    explicit JsonManager(const boost::property_tree::ptree& tree);
    // Throw std::runtime_error with the failed result's message.
    JsonManager(const boost::property_tree::ptree& defaults, const std::string& path);
    explicit JsonManager(const std::string& path);
    virtual ~JsonManager() = default;
    JsonManager(const JsonManager&) = delete;
    JsonManager& operator=(const JsonManager&) = delete;

    boost::property_tree::ptree& tree() { return tree_; }
    const std::string& path() const { return path_; }

    Result<bool> load();
    Result<bool> save();
    // The tree as JSON text with plain literals unquoted (for display, not for parsing again).
    Result<std::string> toString();

    Result<std::string> getValue(const std::string& key);
    Result<std::vector<std::string>> getValues(const std::string& key);

  private:
    boost::property_tree::ptree tree_;
    std::string path_;
};

namespace detail {
// Tests only: called with the temporary file's name once it is written, before it replaces the file.
extern void (*json_before_rename)(const std::string& temporary);
}  // namespace detail

// Removes the quotes around true, false, null and unsigned numbers, and escaped quotes.
std::string json_unquote(const std::string& text);

}  // namespace zr::io
