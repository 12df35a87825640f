// The file operations a queue save is made of, behind one small interface so that tests can
// make any step fail (or stop the process at it) and check that the previous file survives.
//
// A save writes "<file>.tmp" next to the queue file, syncs it, renames it over the queue file
// and syncs the folder: whatever step fails or is cut off, the queue file is either the old
// one or the new one, whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

class QueueFileOps {
  public:
    virtual ~QueueFileOps() = default;

    // Creates or truncates a file for writing; -1 on failure.
    virtual int Create(const std::string& path);
    // Writes all bytes; false on failure.
    virtual bool Write(int fd, const uint8_t* data, size_t size);
    virtual bool Sync(int fd);
    virtual bool Close(int fd);
    virtual bool Rename(const std::string& from, const std::string& to);
    virtual bool Remove(const std::string& path);
    // Makes the folder's entries (the rename) durable.
    virtual bool SyncFolder(const std::string& folder);
};

// The operations in use (the real ones unless a test installed its own).
QueueFileOps& queue_file_ops();

// Installs a test's operations; nullptr restores the real ones. The caller keeps ownership.
void set_queue_file_ops(QueueFileOps* ops);

// Saves of the job store under way, so that the program's end waits for them instead of
// cutting one off (a temporary file left, or a print filed in one queue and not yet taken out
// of the other). A scope is held around each file save and around a sequence of saves that
// belong together; a thread already inside a scope may open more.
class StoreSaveScope {
  public:
    StoreSaveScope();
    ~StoreSaveScope();
    StoreSaveScope(const StoreSaveScope&) = delete;
    StoreSaveScope& operator=(const StoreSaveScope&) = delete;
    // False once the store's saves have ended: nothing may be written then.
    explicit operator bool() const { return entered_; }

    // The program's end: no save starts any more, and the call waits up to the limit for the
    // saves under way. True when none was left under way.
    static bool EndSaves(std::chrono::milliseconds limit);
    // Saves allowed again (tests that end saving and go on in the same process).
    static void ResumeSaves();

  private:
    bool entered_ = false;
};
