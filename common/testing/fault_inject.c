/* An LD_PRELOAD shim that makes one chosen file-system call fail, so tests
 * running as root (where permission bits stop nothing) can show what a run
 * does when a write, a link or a rename fails.
 *
 *   FAULT_CALL   which call fails: write, pread, openat, mkdirat, symlinkat,
 *                linkat, rename, fsync, syncfs, close, mmap
 *   FAULT_MATCH  only calls whose path (for fd calls, the fd's path; for an
 *                anonymous mmap, "[anonymous]") contains this text count
 *   FAULT_NTH    the Nth counted call fails (1 = the first); default 1
 *   FAULT_ERRNO  the errno it fails with; default ENOSPC
 *   FAULT_CUT    "LENGTH:PATH": instead of failing the call, cut (or extend)
 *                the file at PATH to LENGTH bytes just before the call runs,
 *                as another process rewriting an input in the middle of a
 *                run would
 *   FAULT_FLIP   set (to anything): instead of failing a linkat, let it give
 *                the file its name and then flip the file's first byte (or
 *                add one to an empty file), as another process writing the
 *                moment a name appears would
 *
 * Every later counted call succeeds again. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static int counter;

static const char* env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

static void fd_path(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, size - 1);
  out[n < 0 ? 0 : n] = '\0';
}

/* Whether this call, on `path`, is the one to fail. */
static int should_fail(const char* call, const char* path) {
  if (strcmp(env("FAULT_CALL"), call) != 0) return 0;
  const char* match = env("FAULT_MATCH");
  if (*match && (!path || !strstr(path, match))) return 0;
  int nth = *env("FAULT_NTH") ? atoi(env("FAULT_NTH")) : 1;
  if (++counter != nth) return 0;
  const char* cut = env("FAULT_CUT");
  if (*cut) {
    char* rest;
    long long length = strtoll(cut, &rest, 10);
    if (*rest == ':' && truncate(rest + 1, length) != 0) perror("fault_inject: FAULT_CUT");
    return 0;
  }
  errno = *env("FAULT_ERRNO") ? atoi(env("FAULT_ERRNO")) : ENOSPC;
  return 1;
}

static int should_fail_fd(const char* call, int fd) {
  if (strcmp(env("FAULT_CALL"), call) != 0) return 0;
  char path[4096];
  fd_path(fd, path, sizeof path);
  return should_fail(call, path);
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t write(int fd, const void* buf, size_t count) {
  if (should_fail_fd("write", fd)) return -1;
  return REAL(write)(fd, buf, count);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  if (should_fail_fd("pread", fd)) return -1;
  return REAL(pread)(fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off64_t offset) {
  if (should_fail_fd("pread", fd)) return -1;
  return REAL(pread64)(fd, buf, count, offset);
}

int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  if (should_fail("openat", path)) return -1;
  return REAL(openat)(dirfd, path, flags, mode);
}

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  if (should_fail("openat", path)) return -1;
  return REAL(open)(path, flags, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  if (should_fail("mkdirat", path)) return -1;
  return REAL(mkdirat)(dirfd, path, mode);
}

int mkdir(const char* path, mode_t mode) {
  if (should_fail("mkdirat", path)) return -1;
  return REAL(mkdir)(path, mode);
}

int symlinkat(const char* target, int dirfd, const char* path) {
  if (should_fail("symlinkat", path)) return -1;
  return REAL(symlinkat)(target, dirfd, path);
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
  const int flip = *env("FAULT_FLIP") != 0;
  if (!flip && should_fail("linkat", newpath)) return -1;
  const int rc = REAL(linkat)(olddirfd, oldpath, newdirfd, newpath, flags);
  if (rc == 0 && flip && should_fail("linkat", newpath)) {
    const int fd = REAL(openat)(newdirfd, newpath, O_RDWR | O_CLOEXEC);
    unsigned char byte = 0;
    if (fd < 0 || (pread(fd, &byte, 1, 0) == 1 ? (byte ^= 1, pwrite(fd, &byte, 1, 0))
                                                : pwrite(fd, &byte, 1, 0)) != 1) {
      perror("fault_inject: FAULT_FLIP");
    }
    if (fd >= 0) REAL(close)(fd);
  }
  return rc;
}

int rename(const char* from, const char* to) {
  if (should_fail("rename", to)) return -1;
  return REAL(rename)(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  if (should_fail("rename", to)) return -1;
  return REAL(renameat)(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned int flags) {
  if (should_fail("rename", to)) return -1;
  return REAL(renameat2)(fromfd, from, tofd, to, flags);
}

int fsync(int fd) {
  if (should_fail_fd("fsync", fd)) return -1;
  return REAL(fsync)(fd);
}

int fdatasync(int fd) {
  if (should_fail_fd("fsync", fd)) return -1;
  return REAL(fdatasync)(fd);
}

int syncfs(int fd) {
  if (should_fail_fd("syncfs", fd)) return -1;
  return REAL(syncfs)(fd);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  if (fd < 0 ? should_fail("mmap", "[anonymous]") : should_fail_fd("mmap", fd)) {
    return MAP_FAILED;
  }
  return REAL(mmap)(addr, length, prot, flags, fd, offset);
}

int close(int fd) {
  if (should_fail_fd("close", fd)) {
    REAL(close)(fd);
    return -1;
  }
  return REAL(close)(fd);
}
