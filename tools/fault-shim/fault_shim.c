/* fault-shim: a preloaded library that makes chosen file operations of a program fail (or stop
 * the program at them), for tests and soaks of what the program does on a full disk or when it
 * is stopped in the middle of a save.
 *
 *   LD_PRELOAD=<build>/tools/fault-shim/libfault-shim.so program ...
 *
 * Environment (read once, at the first intercepted call):
 *   FAULT_SHIM_PATH     fnmatch(3) pattern of the paths concerned, e.g. "*.db.tmp" or
 *                       "*\/Varnolt/Out_*" ('*' also matches '/'). Unset or empty: the shim
 *                       does nothing. For write and fsync the path is that of the descriptor
 *                       (/proc/self/fd); for rename either name may match.
 *   FAULT_SHIM_OPS      comma-separated operations: write (write, pwrite, writev), fsync (fsync,
 *                       fdatasync), rename (rename, renameat, renameat2), open (open/openat
 *                       with O_CREAT). Default "write,fsync,rename".
 *   FAULT_SHIM_ERRNO    the error the operations fail with: a name (ENOSPC, EIO, EDQUOT, EROFS)
 *                       or a number. Default ENOSPC.
 *   FAULT_SHIM_CONTROL  path of a control file: the faults apply only while it exists (checked
 *                       at every matching call), so a test turns the full disk on and off by
 *                       creating and removing it. Unset: always on.
 *   FAULT_SHIM_SIGNAL   instead of failing, send this signal (name like TERM or KILL, or a
 *                       number) to the process at the first matching call, then carry the call
 *                       out as usual. Once per process unless FAULT_SHIM_REPEAT=1.
 *   FAULT_SHIM_DELAY_MS sleep this long at the first matching call (after the signal, when one
 *                       is sent) before it goes on: a save held there while the test or the stop
 *                       proceeds. With FAULT_SHIM_ERRNO=0 and no signal the call is only delayed.
 *   FAULT_SHIM_SKIP     let this many matching calls through before the first fault (default 0).
 *   FAULT_SHIM_LOG      file that gets one line "<op> <path> <errno or signal>" per fault, so the
 *                       caller can see that the fault was hit.
 *
 * Only calls the program makes through the dynamic symbols are seen (stdio's internal writes
 * are not). Calls on paths that do not match pass through untouched, sockets and pipes too.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum { kOpWrite = 1, kOpFsync = 2, kOpRename = 4, kOpOpen = 8 };

static pthread_once_t g_once = PTHREAD_ONCE_INIT;
static const char* g_pattern;
static int g_ops = kOpWrite | kOpFsync | kOpRename;
static int g_errno = ENOSPC;
static const char* g_control;
static int g_signal;
static int g_repeat;
static long g_delay_ms;
static long g_skip;
static const char* g_log;
static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static int g_signalled;

static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
static ssize_t (*real_writev)(int, const struct iovec*, int);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_rename)(const char*, const char*);
static int (*real_renameat)(int, const char*, int, const char*);
static int (*real_renameat2)(int, const char*, int, const char*, unsigned);
static int (*real_open)(const char*, int, ...);
static int (*real_openat)(int, const char*, int, ...);

static int parse_errno(const char* s) {
    static const struct { const char* name; int value; } names[] = {
        {"ENOSPC", ENOSPC}, {"EIO", EIO}, {"EDQUOT", EDQUOT}, {"EROFS", EROFS}, {"EACCES", EACCES}};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
        if (strcmp(s, names[i].name) == 0) return names[i].value;
    const int n = atoi(s);
    return n >= 0 ? n : ENOSPC;
}

static int parse_signal(const char* s) {
    if (strncmp(s, "SIG", 3) == 0) s += 3;
    if (strcmp(s, "TERM") == 0) return SIGTERM;
    if (strcmp(s, "KILL") == 0) return SIGKILL;
    if (strcmp(s, "INT") == 0) return SIGINT;
    if (strcmp(s, "STOP") == 0) return SIGSTOP;
    return atoi(s);
}

static void init(void) {
    real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    real_pwrite = (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
    real_writev = (ssize_t(*)(int, const struct iovec*, int))dlsym(RTLD_NEXT, "writev");
    real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    real_fdatasync = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    real_rename = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    real_renameat = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
    real_renameat2 = (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
    real_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    real_openat = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");

    const char* v = getenv("FAULT_SHIM_PATH");
    g_pattern = v && *v ? strdup(v) : NULL;
    v = getenv("FAULT_SHIM_OPS");
    if (v && *v) {
        g_ops = 0;
        if (strstr(v, "write")) g_ops |= kOpWrite;
        if (strstr(v, "fsync")) g_ops |= kOpFsync;
        if (strstr(v, "rename")) g_ops |= kOpRename;
        if (strstr(v, "open")) g_ops |= kOpOpen;
    }
    v = getenv("FAULT_SHIM_ERRNO");
    if (v && *v) g_errno = parse_errno(v);
    v = getenv("FAULT_SHIM_CONTROL");
    g_control = v && *v ? strdup(v) : NULL;
    v = getenv("FAULT_SHIM_SIGNAL");
    if (v && *v) g_signal = parse_signal(v);
    v = getenv("FAULT_SHIM_REPEAT");
    g_repeat = v && *v == '1';
    v = getenv("FAULT_SHIM_DELAY_MS");
    if (v && *v) g_delay_ms = atol(v);
    v = getenv("FAULT_SHIM_SKIP");
    if (v && *v) g_skip = atol(v);
    v = getenv("FAULT_SHIM_LOG");
    g_log = v && *v ? strdup(v) : NULL;
}

static void note(const char* op, const char* path, const char* what) {
    if (!g_log) return;
    const int fd = real_open(g_log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[4200];
    const int n = snprintf(line, sizeof line, "%s %s %s\n", op, path, what);
    if (n > 0) real_write(fd, line, (size_t)(n < (int)sizeof line ? n : (int)sizeof line - 1));
    close(fd);
}

static int fd_path(int fd, char* out, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, out, size - 1);
    if (n <= 0) return 0;
    out[n] = 0;
    return 1;
}

/* 0: go on as usual; -1: fail the call with g_errno. */
static int decide(int op, const char* path) {
    pthread_once(&g_once, init);
    if (!g_pattern || !(g_ops & op) || !path || fnmatch(g_pattern, path, 0) != 0) return 0;
    if (g_control && access(g_control, F_OK) != 0) return 0;
    const char* name = op == kOpWrite ? "write" : op == kOpFsync ? "fsync" : op == kOpRename ? "rename" : "open";
    pthread_mutex_lock(&g_mutex);
    if (g_skip > 0) {
        --g_skip;
        pthread_mutex_unlock(&g_mutex);
        return 0;
    }
    if (g_signal || g_errno == 0) {
        const int act = g_repeat || !g_signalled;
        g_signalled = 1;
        pthread_mutex_unlock(&g_mutex);
        if (act) {
            char what[32];
            if (g_signal)
                snprintf(what, sizeof what, "signal %d", g_signal);
            else
                snprintf(what, sizeof what, "delay %ld ms", g_delay_ms);
            note(name, path, what);
            if (g_signal) kill(getpid(), g_signal);
            if (g_delay_ms > 0) {
                struct timespec t = {g_delay_ms / 1000, (g_delay_ms % 1000) * 1000000L};
                while (nanosleep(&t, &t) != 0 && errno == EINTR) {
                }
            }
        }
        return 0;
    }
    pthread_mutex_unlock(&g_mutex);
    note(name, path, strerror(g_errno));
    return -1;
}

static int decide_fd(int op, int fd) {
    pthread_once(&g_once, init);
    if (!g_pattern || !(g_ops & op)) return 0;
    char path[4096];
    if (!fd_path(fd, path, sizeof path)) return 0;
    return decide(op, path);
}

ssize_t write(int fd, const void* buf, size_t count) {
    const int saved = errno;
    if (decide_fd(kOpWrite, fd) < 0) {
        errno = g_errno;
        return -1;
    }
    errno = saved;
    return real_write(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    const int saved = errno;
    if (decide_fd(kOpWrite, fd) < 0) {
        errno = g_errno;
        return -1;
    }
    errno = saved;
    return real_pwrite(fd, buf, count, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
    const int saved = errno;
    if (decide_fd(kOpWrite, fd) < 0) {
        errno = g_errno;
        return -1;
    }
    errno = saved;
    return real_writev(fd, iov, iovcnt);
}

int fsync(int fd) {
    if (decide_fd(kOpFsync, fd) < 0) {
        errno = g_errno;
        return -1;
    }
    return real_fsync(fd);
}

int fdatasync(int fd) {
    if (decide_fd(kOpFsync, fd) < 0) {
        errno = g_errno;
        return -1;
    }
    return real_fdatasync(fd);
}

int rename(const char* from, const char* to) {
    if (decide(kOpRename, from) < 0 || decide(kOpRename, to) < 0) {
        errno = g_errno;
        return -1;
    }
    return real_rename(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
    if (decide(kOpRename, from) < 0 || decide(kOpRename, to) < 0) {
        errno = g_errno;
        return -1;
    }
    return real_renameat(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
    if (decide(kOpRename, from) < 0 || decide(kOpRename, to) < 0) {
        errno = g_errno;
        return -1;
    }
    return real_renameat2(fromfd, from, tofd, to, flags);
}

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | __O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = (mode_t)va_arg(args, int);
        va_end(args);
    }
    if ((flags & O_CREAT) && decide(kOpOpen, path) < 0) {
        errno = g_errno;
        return -1;
    }
    pthread_once(&g_once, init);
    return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | __O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = (mode_t)va_arg(args, int);
        va_end(args);
    }
    return open(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | __O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = (mode_t)va_arg(args, int);
        va_end(args);
    }
    if ((flags & O_CREAT) && decide(kOpOpen, path) < 0) {
        errno = g_errno;
        return -1;
    }
    pthread_once(&g_once, init);
    return real_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | __O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = (mode_t)va_arg(args, int);
        va_end(args);
    }
    return openat(dirfd, path, flags, mode);
}
