/* Preloaded into the file-processor program by the output tests: notes the
 * calls that decide what a replaced output looks like on storage, one line
 * each, in the file named by FILE_CALL_LOG:
 *   create <name> <mode>        openat with O_CREAT (mode in octal)
 *   fchown <mode before>        the file's permission bits at that moment
 *   fchmod <mode before> <mode>
 *   fsync <path>
 *   rename <from> <to>
 * With FILE_CALL_REFUSE_PART set, creating a name that ends in ".part" fails
 * with EACCES, as on a file system that takes no temporary file. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void note(const char* format, ...) {
  const char* log = getenv("FILE_CALL_LOG");
  if (log == NULL) return;
  char line[8192];
  va_list arguments;
  va_start(arguments, format);
  int length = vsnprintf(line, sizeof line - 1, format, arguments);
  va_end(arguments);
  if (length < 0) return;
  if (length > (int)sizeof line - 2) length = (int)sizeof line - 2;
  line[length++] = '\n';
  const int saved = errno;
  const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const ssize_t written = write(fd, line, (size_t)length);
    (void)written;
    close(fd);
  }
  errno = saved;
}

static unsigned permissionsOf(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 ? (unsigned)(status.st_mode & 07777) : 07777u;
}

static int refused(const char* name, int flags) {
  if ((flags & O_CREAT) == 0 || getenv("FILE_CALL_REFUSE_PART") == NULL) return 0;
  const size_t length = strlen(name);
  return length >= 5 && strcmp(name + length - 5, ".part") == 0;
}

int openat(int folder, const char* name, int flags, ...) {
  mode_t mode = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  if (refused(name, flags)) {
    errno = EACCES;
    return -1;
  }
  int (*real)(int, const char*, int, ...) = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
  const int fd = real(folder, name, flags, mode);
  if ((flags & O_CREAT) != 0 && fd >= 0) note("create %s %o", name, (unsigned)mode);
  return fd;
}

/* The same function under its large-file name. */
int openat64(int folder, const char* name, int flags, ...) __attribute__((alias("openat")));

int fchown(int fd, uid_t owner, gid_t group) {
  note("fchown %o", permissionsOf(fd));
  int (*real)(int, uid_t, gid_t) = (int (*)(int, uid_t, gid_t))dlsym(RTLD_NEXT, "fchown");
  return real(fd, owner, group);
}

int fchmod(int fd, mode_t mode) {
  note("fchmod %o %o", permissionsOf(fd), (unsigned)mode);
  int (*real)(int, mode_t) = (int (*)(int, mode_t))dlsym(RTLD_NEXT, "fchmod");
  return real(fd, mode);
}

int fsync(int fd) {
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  path[length > 0 ? length : 0] = '\0';
  note("fsync %s", path);
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return real(fd);
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
  note("rename %s %s", from, to);
  int (*real)(int, const char*, int, const char*) =
      (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  return real(fromFolder, from, toFolder, to);
}
