/*
 * The real file operations of a queue save, as thin POSIX wrappers, with an atomic pointer through
 * which a test's own QueueFileOps replaces them. Beside them, a count of threads inside a save
 * scope is kept under one mutex with a condition variable, so that the program's end can close the
 * door to new saves and wait for those under way. Nested scopes of one thread are counted once,
 * through a thread-local depth.
 */
#include "printserver/jobstore/queue_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace {

QueueFileOps g_real_ops;
// Null means the real operations are used.
std::atomic<QueueFileOps*> g_ops{nullptr};

std::mutex g_saves_mutex;
std::condition_variable g_saves_idle;
int g_saves_under_way = 0;  // threads inside a save scope
bool g_saves_ended = false;
thread_local int t_save_depth = 0;  // this thread's open scopes

}  // namespace

int QueueFileOps::Create(const std::string& path) {
    int fd;
    do {
        // Retried while interrupted by a signal; the file is truncated, and created with mode
        // 0644.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool QueueFileOps::Write(int fd, const uint8_t* data, size_t size) {
    // write may take only part of the bytes, so the loop goes on from where it stopped.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool QueueFileOps::Sync(int fd) {
    return ::fsync(fd) == 0;
}

bool QueueFileOps::Close(int fd) {
    return ::close(fd) == 0;
}

bool QueueFileOps::Rename(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool QueueFileOps::Remove(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

bool QueueFileOps::SyncFolder(const std::string& folder) {
    // The folder is opened read-only only to fsync it, which makes the rename's entry durable.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

QueueFileOps& queue_file_ops() {
    // The acquire load pairs with the release store in set_queue_file_ops.
    QueueFileOps* ops = g_ops.load(std::memory_order_acquire);
    return ops ? *ops : g_real_ops;
}

void set_queue_file_ops(QueueFileOps* ops) {
    g_ops.store(ops, std::memory_order_release);
}

StoreSaveScope::StoreSaveScope() {
    if (t_save_depth > 0) {
        // Inside a sequence already counted: it goes on to its end.
        ++t_save_depth;
        entered_ = true;
        return;
    }
    std::lock_guard<std::mutex> lock(g_saves_mutex);
    // Once saves have ended no new outer scope enters: entered_ stays false, the scope tests false
    // and its destructor does nothing.
    if (g_saves_ended) return;
    ++g_saves_under_way;
    t_save_depth = 1;
    entered_ = true;
}

StoreSaveScope::~StoreSaveScope() {
    // Only the outermost scope of a thread lowers the shared count.
    if (!entered_ || --t_save_depth > 0) return;
    std::lock_guard<std::mutex> lock(g_saves_mutex);
    if (--g_saves_under_way == 0) g_saves_idle.notify_all();
}

bool StoreSaveScope::EndSaves(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(g_saves_mutex);
    g_saves_ended = true;
    // Saves stay ended even when the wait runs out; the result is whether the count reached zero
    // in time.
    return g_saves_idle.wait_for(lock, limit, [] { return g_saves_under_way == 0; });
}

void StoreSaveScope::ResumeSaves() {
    std::lock_guard<std::mutex> lock(g_saves_mutex);
    g_saves_ended = false;
}
