// What the write filter means for an upgrade: with the filter protecting the system disk,
// replaced files vanish at the next start unless they are committed through it.
//
// The state is asked of the write-filter library. When the application has not initialised
// that library, a session of the upgrade's own is opened for the query and ended with the gate.
// A state that cannot be read refuses the upgrade: going on could report success for files that
// are lost later.
#pragma once

#include <string>

namespace zr::upgradelib {

class WriteFilterGate {
  public:
    // Throws UpgradeLibException when the state cannot be read.
    WriteFilterGate();
    ~WriteFilterGate();
    WriteFilterGate(const WriteFilterGate&) = delete;
    WriteFilterGate& operator=(const WriteFilterGate&) = delete;

    // The filter protects the disk in this session.
    bool on() const { return current_; }
    // Makes a changed file survive the next start; true when the filter is off or the commit
    // succeeded.
    bool commit(const std::string& path);

  private:
    bool current_ = false;
    bool next_ = false;
    bool ownSession_ = false;
};

}  // namespace zr::upgradelib
