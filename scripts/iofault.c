/* An I/O-error shim: preloaded (LD_PRELOAD), it fails chosen file calls with an error,
 * as a failing disk would, so each road that reads or writes a file can be driven
 * through that failure. A tool of the project, outside CI; scripts/iofault.sh builds it.
 *
 * What fails, from the environment (read at the first call) or from iofault_arm():
 *   IOFAULT_OP      read | write | fsync | rename | open | map | openw, or several joined by ',' (counted
 *                   together); fsync covers fdatasync and syncfs, read covers pread and readv, write
 *                   covers pwrite and writev; map is an mmap of a file, whose pages then fault as on a
 *                   disk error (SIGBUS at the first touch); openw is an open for writing only (write access,
 *                   creating or truncating), as for a login that may read a file but not write it
 *   IOFAULT_PATH    a substring of the path (for calls on a descriptor, the path it was opened
 *                   at; for rename, either name), or its end when it ends in '$'; empty matches
 *                   every path
 *   IOFAULT_NTH     the matching call that fails, counted from the switch (default 1)
 *   IOFAULT_COUNT   how many matching calls fail from there on (default 1; 0: all of them)
 *   IOFAULT_ERRNO   the error number (default EIO); -1: a read answers 0 bytes, the end of a file
 *                   that shrank under its reader (other calls fail with EIO)
 *   IOFAULT_SWITCH  a file: calls are counted only while it exists (unset: from the start)
 *   IOFAULT_LOG     a file each failure made is appended to, as "<op> <path>"
 * With no IOFAULT_OP the shim is off until iofault_arm() is called.
 *
 * From a program (ctypes.CDLL(None) finds them once the shim is preloaded):
 *   void iofault_arm(const char* op, const char* path, long nth, long count, int error)
 *   void iofault_disarm(void)
 *   long iofault_failures(void)     how many calls it failed since the last arm
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

int __open_2(const char* p, int flags);

enum { OP_NONE = 0, OP_READ = 1, OP_WRITE = 2, OP_FSYNC = 4, OP_RENAME = 8, OP_OPEN = 16, OP_MAP = 32, OP_OPENW = 64 };
#define OP_KINDS 7

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t once = PTHREAD_ONCE_INIT;
static int op = OP_NONE;
static char path[4096];
static long nth = 1, count = 1, seen = 0, failures = 0;
static int error = EIO;
static char switchFile[4096];
static char logFile[4096];

static const char* names[] = {"read", "write", "fsync", "rename", "open", "map", "openw"};

/* The set of kinds named in a list such as "read,map". */
static int opOf(const char* list) {
    int ops = OP_NONE;
    for (const char* p = list; p && *p;) {
        size_t n = strcspn(p, ",");
        for (int i = 0; i < OP_KINDS; ++i)
            if (strlen(names[i]) == n && strncmp(p, names[i], n) == 0) ops |= 1 << i;
        p += n + (p[n] == ',');
    }
    return ops;
}

static const char* nameOf(int kind) {
    for (int i = 0; i < OP_KINDS; ++i)
        if (kind & (1 << i)) return names[i];
    return "none";
}

static long envLong(const char* name, long otherwise) {
    const char* v = getenv(name);
    return v && *v ? atol(v) : otherwise;
}

static void copyText(char* to, size_t size, const char* from) {
    snprintf(to, size, "%s", from ? from : "");
}

static void configure(void) {
    op = opOf(getenv("IOFAULT_OP"));
    copyText(path, sizeof(path), getenv("IOFAULT_PATH"));
    nth = envLong("IOFAULT_NTH", 1);
    count = envLong("IOFAULT_COUNT", 1);
    error = (int)envLong("IOFAULT_ERRNO", EIO);
    copyText(switchFile, sizeof(switchFile), getenv("IOFAULT_SWITCH"));
    copyText(logFile, sizeof(logFile), getenv("IOFAULT_LOG"));
}

void iofault_arm(const char* o, const char* p, long n, long c, int e) {
    pthread_once(&once, configure);
    pthread_mutex_lock(&lock);
    op = opOf(o);
    copyText(path, sizeof(path), p);
    nth = n > 0 ? n : 1;
    count = c >= 0 ? c : 1;
    error = e > 0 || e == -1 ? e : EIO;
    switchFile[0] = '\0';
    seen = failures = 0;
    pthread_mutex_unlock(&lock);
}

void iofault_disarm(void) {
    pthread_once(&once, configure);
    pthread_mutex_lock(&lock);
    op = OP_NONE;
    pthread_mutex_unlock(&lock);
}

long iofault_failures(void) {
    pthread_mutex_lock(&lock);
    long n = failures;
    pthread_mutex_unlock(&lock);
    return n;
}

static void pathOfFd(int fd, char* out, size_t size) {
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, size - 1);
    out[n > 0 ? n : 0] = '\0';
}

static int pathMatches(const char* p) {
    if (p == NULL) return 0;
    size_t n = strlen(path);
    if (n == 0 || path[n - 1] != '$') return strstr(p, path) != NULL;
    size_t len = strlen(p);
    return len >= n - 1 && strncmp(p + len - (n - 1), path, n - 1) == 0;
}

/* Whether this call fails: counts it when it is of an armed kind, on a matching path, with the switch on.
 * Answers 0 (it runs), 1 (it fails, errno set) or 2 (a read answers the end of the file). */
static int shouldFail(int kind, const char* p1, const char* p2, int fd) {
    pthread_once(&once, configure);
    if (!(op & kind)) return 0;
    int saved = errno;
    char fdPath[4096];
    if (fd >= 0) {
        pathOfFd(fd, fdPath, sizeof(fdPath));
        p1 = fdPath;
    }
    int fail = 0;
    pthread_mutex_lock(&lock);
    int matches = (op & kind) && (path[0] == '\0' || pathMatches(p1) || pathMatches(p2));
    if (matches && switchFile[0] != '\0' && access(switchFile, F_OK) != 0) matches = 0;
    if (matches) {
        ++seen;
        fail = seen >= nth && (count == 0 || seen < nth + count);
        if (fail) ++failures;
    }
    int e = error;
    pthread_mutex_unlock(&lock);
    if (fail && logFile[0] != '\0') {
        FILE* (*realFopen)(const char*, const char*) = dlsym(RTLD_NEXT, "fopen");
        FILE* f = realFopen(logFile, "a");
        if (f) {
            fprintf(f, "%s %s\n", nameOf(kind), p1 ? p1 : "");
            fclose(f);
        }
    }
    errno = !fail ? saved : e > 0 ? e : EIO;
    return fail && e == -1 && kind == OP_READ ? 2 : fail;
}

#define REAL(name) static __typeof__(name)* real_##name; if (!real_##name) real_##name = dlsym(RTLD_NEXT, #name)

ssize_t read(int fd, void* buf, size_t n) {
    REAL(read);
    int f = shouldFail(OP_READ, NULL, NULL, fd);
    if (f) return f == 2 ? 0 : -1;
    return real_read(fd, buf, n);
}

ssize_t pread(int fd, void* buf, size_t n, off_t at) {
    REAL(pread);
    int f = shouldFail(OP_READ, NULL, NULL, fd);
    if (f) return f == 2 ? 0 : -1;
    return real_pread(fd, buf, n, at);
}

ssize_t pread64(int fd, void* buf, size_t n, off_t at) {
    REAL(pread64);
    int f = shouldFail(OP_READ, NULL, NULL, fd);
    if (f) return f == 2 ? 0 : -1;
    return real_pread64(fd, buf, n, at);
}

ssize_t readv(int fd, const struct iovec* v, int n) {
    REAL(readv);
    int f = shouldFail(OP_READ, NULL, NULL, fd);
    if (f) return f == 2 ? 0 : -1;
    return real_readv(fd, v, n);
}

ssize_t write(int fd, const void* buf, size_t n) {
    REAL(write);
    if (shouldFail(OP_WRITE, NULL, NULL, fd)) return -1;
    return real_write(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
    REAL(pwrite);
    if (shouldFail(OP_WRITE, NULL, NULL, fd)) return -1;
    return real_pwrite(fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
    REAL(pwrite64);
    if (shouldFail(OP_WRITE, NULL, NULL, fd)) return -1;
    return real_pwrite64(fd, buf, n, at);
}

ssize_t writev(int fd, const struct iovec* v, int n) {
    REAL(writev);
    if (shouldFail(OP_WRITE, NULL, NULL, fd)) return -1;
    return real_writev(fd, v, n);
}

int fsync(int fd) {
    REAL(fsync);
    if (shouldFail(OP_FSYNC, NULL, NULL, fd)) return -1;
    return real_fsync(fd);
}

int fdatasync(int fd) {
    REAL(fdatasync);
    if (shouldFail(OP_FSYNC, NULL, NULL, fd)) return -1;
    return real_fdatasync(fd);
}

int syncfs(int fd) {
    REAL(syncfs);
    if (shouldFail(OP_FSYNC, NULL, NULL, fd)) return -1;
    return real_syncfs(fd);
}

int rename(const char* from, const char* to) {
    REAL(rename);
    if (shouldFail(OP_RENAME, from, to, -1)) return -1;
    return real_rename(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    REAL(renameat);
    if (shouldFail(OP_RENAME, from, to, -1)) return -1;
    return real_renameat(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    REAL(renameat2);
    if (shouldFail(OP_RENAME, from, to, -1)) return -1;
    return real_renameat2(fromDir, from, toDir, to, flags);
}

/* An open counts as openw too when it asks for write access, creates or truncates. */
static int openKind(int flags) {
    return OP_OPEN | ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) ? OP_OPENW : 0);
}

static int fopenKind(const char* mode) {
    return OP_OPEN | (mode && strpbrk(mode, "wa+") ? OP_OPENW : 0);
}

static mode_t modeOf(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* p, int flags, ...) {
    REAL(open);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeOf(flags, ap);
    va_end(ap);
    if (shouldFail(openKind(flags), p, NULL, -1)) return -1;
    return real_open(p, flags, mode);
}

int open64(const char* p, int flags, ...) {
    REAL(open64);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeOf(flags, ap);
    va_end(ap);
    if (shouldFail(openKind(flags), p, NULL, -1)) return -1;
    return real_open64(p, flags, mode);
}

int openat(int dir, const char* p, int flags, ...) {
    REAL(openat);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeOf(flags, ap);
    va_end(ap);
    if (shouldFail(openKind(flags), p, NULL, -1)) return -1;
    return real_openat(dir, p, flags, mode);
}

int __open_2(const char* p, int flags) {
    REAL(__open_2);
    if (shouldFail(openKind(flags), p, NULL, -1)) return -1;
    return real___open_2(p, flags);
}

FILE* fopen(const char* p, const char* mode) {
    REAL(fopen);
    if (shouldFail(fopenKind(mode), p, NULL, -1)) return NULL;
    return real_fopen(p, mode);
}

FILE* fopen64(const char* p, const char* mode) {
    REAL(fopen64);
    if (shouldFail(fopenKind(mode), p, NULL, -1)) return NULL;
    return real_fopen64(p, mode);
}

/* A disk error on a mapped page reaches its reader as SIGBUS at the first touch, as a page past the end of a
 * file that shrank does: a mapping of an empty file stands for both. */
static void* faultyMapping(void* (*realMmap)(void*, size_t, int, int, int, off_t), void* addr, size_t n, int prot,
                           int flags) {
    int empty = memfd_create("iofault", MFD_CLOEXEC);
    if (empty < 0) return MAP_FAILED;
    void* at = realMmap(addr, n, prot, flags, empty, 0);
    close(empty);
    return at;
}

void* mmap(void* addr, size_t n, int prot, int flags, int fd, off_t at) {
    REAL(mmap);
    if (fd >= 0 && !(flags & MAP_ANONYMOUS) && shouldFail(OP_MAP, NULL, NULL, fd))
        return faultyMapping(real_mmap, addr, n, prot, flags);
    return real_mmap(addr, n, prot, flags, fd, at);
}

void* mmap64(void* addr, size_t n, int prot, int flags, int fd, off_t at) {
    REAL(mmap64);
    if (fd >= 0 && !(flags & MAP_ANONYMOUS) && shouldFail(OP_MAP, NULL, NULL, fd))
        return faultyMapping(real_mmap64, addr, n, prot, flags);
    return real_mmap64(addr, n, prot, flags, fd, at);
}
