/* Fault injection for whole-update tests, loaded into the test installer with
 * LD_PRELOAD. Each fault is off unless its variable is set:
 *   VORN_FAULT_RENAME="FROM TO"  rename fails with EACCES when both paths match the
 *                                 fnmatch patterns FROM and TO
 *   VORN_FAULT_STAGE_TAKEN=N     the first N creations of a stage directory find the
 *                                 name taken (EEXIST)
 *   VORN_FAULT_HOLD="FROM TO MARK"  the first rename matching FROM and TO creates the
 *                                 file MARK, waits (up to 10 s) until a terminate request
 *                                 is pending, and fails with EBUSY; later ones go through.
 *                                 Until then no waitid returns, so the exit watcher is
 *                                 still there when the signal comes.
 *   VORN_FAULT_WRITE="FILE OFFSET SOURCE"  the first creation of a stage directory first
 *                                 writes SOURCE's bytes into FILE at OFFSET (a number, or
 *                                 "end"), in place; OFFSET "mmap" writes them at 0 through
 *                                 a shared mapping of FILE. With VORN_FAULT_WRITE_WHEN=rewind
 *                                 the write comes at the first lseek to offset 0 instead
 *   VORN_FAULT_NOLOCK=1          flock fails with EOPNOTSUPP, as on a volume without locks;
 *                                 =EBADF: with EBADF, as some NFS clients refuse it
 *   VORN_FAULT_NOWAIT=1          waitid fails with EINVAL, as if the system could not wait
 *   VORN_FAULT_SIGCHLD=ignore    the installer starts with SIGCHLD ignored, as a host
 *                                 may start it
 *   VORN_FAULT_NOEXCHANGE=ERRNO  renameat2 with RENAME_EXCHANGE fails with ENOTSUP, EINVAL
 *                                 or ENOSYS (as named), as on a volume or kernel without it,
 *                                 or with EACCES.
 *                                 VORN_FAULT_RENAME and VORN_FAULT_HOLD apply to exchanges too
 *   VORN_FAULT_KILLAT=N          the N-th call (from 1) of rename, renameat2, fsync or
 *                                 syncfs ends the process with SIGKILL on entry, before the
 *                                 call is made
 *   VORN_FAULT_MEANWHILE="NAME COMMAND"  when a file whose path ends in /NAME is about to be
 *                                 created in a stage directory, another process runs the
 *                                 shell COMMAND in that stage directory first, once
 *   VORN_FAULT_LOG=PATH          appends a line to PATH for each rename ("rename FROM TO"),
 *                                 exchange ("exchange A B"), file creation ("create PATH"),
 *                                 flush ("fsync PATH", "syncfs PATH"), signal sent
 *                                 ("kill PID SIG") and system log message ("note TEXT")
 * HOLD, NOWAIT, SIGCHLD, KILLAT, MEANWHILE and LOG are taken from the environment at start, so
 * that the applications the installer launches neither inherit them nor write to the log.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

static int (*real_open)(const char*, int, ...);
static int (*real_rename)(const char*, const char*);
static int (*real_renameat2)(int, const char*, int, const char*, unsigned int);
static int (*real_mkdir)(const char*, mode_t);
static int (*real_fsync)(int);
static int (*real_syncfs)(int);
static int (*real_kill)(pid_t, int);
static int (*real_flock)(int, int);
static int (*real_waitid)(idtype_t, id_t, siginfo_t*, int);
static off_t (*real_lseek)(int, off_t, int);

static char logpath[4096];
static char holdrule[8192];
static int held; /* the hold is over, or there is none; read and set atomically */
static int nowait;
static long killat;      /* 0: no kill */
static long calls;       /* rename-family and flush calls so far */
static char meanwhile[8192];

extern char** environ;

/* counted ends the process on entry of the killat-th rename-family or flush call. */
static void counted(void) {
  if (killat > 0 && __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST) == killat) raise(SIGKILL);
}

static void sleepms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

static void note(const char* fmt, ...) {
  if (logpath[0] == '\0') return;
  char line[8400];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (n > (int)sizeof line - 2) n = (int)sizeof line - 2;
  line[n++] = '\n';
  int fd = real_open(logpath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t unused = write(fd, line, (size_t)n);
  (void)unused;
  close(fd);
}

/* fdpath is the path an open descriptor names. */
static const char* fdpath(int fd, char* buf, size_t len) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, buf, len - 1);
  buf[n < 0 ? 0 : n] = '\0';
  return buf;
}

__attribute__((constructor)) static void init(void) {
  real_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  real_rename = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  real_renameat2 =
      (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  real_mkdir = (int (*)(const char*, mode_t))dlsym(RTLD_NEXT, "mkdir");
  real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  real_syncfs = (int (*)(int))dlsym(RTLD_NEXT, "syncfs");
  real_kill = (int (*)(pid_t, int))dlsym(RTLD_NEXT, "kill");
  real_flock = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  real_waitid = (int (*)(idtype_t, id_t, siginfo_t*, int))dlsym(RTLD_NEXT, "waitid");
  real_lseek = (off_t(*)(int, off_t, int))dlsym(RTLD_NEXT, "lseek");
  const char* log = getenv("VORN_FAULT_LOG");
  if (log != NULL) snprintf(logpath, sizeof logpath, "%s", log);
  const char* chld = getenv("VORN_FAULT_SIGCHLD");
  if (chld != NULL && strcmp(chld, "ignore") == 0) signal(SIGCHLD, SIG_IGN);
  const char* setting = getenv("VORN_FAULT_HOLD");
  if (setting != NULL) snprintf(holdrule, sizeof holdrule, "%s", setting);
  __atomic_store_n(&held, holdrule[0] == '\0', __ATOMIC_SEQ_CST);
  nowait = getenv("VORN_FAULT_NOWAIT") != NULL;
  const char* at = getenv("VORN_FAULT_KILLAT");
  killat = at != NULL ? atol(at) : 0;
  const char* during = getenv("VORN_FAULT_MEANWHILE");
  if (during != NULL) snprintf(meanwhile, sizeof meanwhile, "%s", during);
  unsetenv("VORN_FAULT_KILLAT");
  unsetenv("VORN_FAULT_MEANWHILE");
  unsetenv("VORN_FAULT_NOWAIT");
  unsetenv("VORN_FAULT_HOLD");
  unsetenv("VORN_FAULT_LOG");
  unsetenv("VORN_FAULT_SIGCHLD");
}

/* matches tells whether from and to match the patterns, and takes the mark after them. */
static int matches(const char* patterns, const char* from, const char* to, char* mark) {
  char a[4096], b[4096];
  int want = mark == NULL ? 2 : 3;
  if (patterns == NULL ||
      (mark == NULL ? sscanf(patterns, "%4095s %4095s", a, b)
                    : sscanf(patterns, "%4095s %4095s %4095s", a, b, mark)) != want)
    return 0;
  return fnmatch(a, from, 0) == 0 && fnmatch(b, to, 0) == 0;
}

/* hold waits until a terminate request is pending, at most 10 s. */
static void hold(const char* mark) {
  int fd = real_open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  for (int i = 0; i < 2000; i++) {
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGTERM)) break;
    sleepms(5);
  }
}

/* refused tells whether the rename or exchange of from and to is held (once, EBUSY) or
 * refused (EACCES) by the settings, with errno set then. */
static int refused(const char* from, const char* to) {
  char mark[4096];
  if (!__atomic_load_n(&held, __ATOMIC_SEQ_CST) && matches(holdrule, from, to, mark)) {
    hold(mark);
    __atomic_store_n(&held, 1, __ATOMIC_SEQ_CST);
    errno = EBUSY;
    return 1;
  }
  if (matches(getenv("VORN_FAULT_RENAME"), from, to, NULL)) {
    errno = EACCES;
    return 1;
  }
  return 0;
}

int rename(const char* from, const char* to) {
  counted();
  if (refused(from, to)) return -1;
  int r = real_rename(from, to);
  if (r == 0) note("rename %s %s", from, to);
  return r;
}

int renameat2(int fromdir, const char* from, int todir, const char* to, unsigned int flags) {
  counted();
  if (!(flags & RENAME_EXCHANGE)) return real_renameat2(fromdir, from, todir, to, flags);
  const char* no = getenv("VORN_FAULT_NOEXCHANGE");
  if (no != NULL) {
    errno = strcmp(no, "ENOSYS") == 0   ? ENOSYS
            : strcmp(no, "EINVAL") == 0 ? EINVAL
            : strcmp(no, "EACCES") == 0 ? EACCES
                                        : ENOTSUP;
    return -1;
  }
  if (refused(from, to)) return -1;
  int r = real_renameat2(fromdir, from, todir, to, flags);
  if (r == 0) note("exchange %s %s", from, to);
  return r;
}

/* during runs the VORN_FAULT_MEANWHILE command in the stage of path, once, when path is
 * the file it names. */
static void during(const char* path) {
  char name[4096];
  int skip = 0;
  const char* stage = strstr(path, "/.vorn-stage-");
  if (meanwhile[0] == '\0' || stage == NULL || sscanf(meanwhile, "%4095s %n", name, &skip) != 1)
    return;
  size_t n = strlen(path), m = strlen(name);
  if (n <= m || path[n - m - 1] != '/' || strcmp(path + n - m, name) != 0) return;
  const char* end = strchr(stage + 1, '/');
  char script[12288];
  snprintf(script, sizeof script, "cd '%.*s' && %s", (int)(end - path), path, meanwhile + skip);
  meanwhile[0] = '\0';
  char* argv[] = {"/bin/sh", "-c", script, NULL};
  /* The other process is a plain one: without this shim, which an emulated installer's
   * shell could not even load (it would say so on the installer's standard error). */
  char* env[256];
  size_t k = 0;
  for (char** e = environ; e != NULL && *e != NULL && k + 1 < sizeof env / sizeof env[0]; e++)
    if (strncmp(*e, "LD_PRELOAD=", 11) != 0) env[k++] = *e;
  env[k] = NULL;
  pid_t pid;
  int status;
  if (posix_spawn(&pid, "/bin/sh", NULL, NULL, argv, env) == 0) waitpid(pid, &status, 0);
}

/* overwrite puts the bytes of VORN_FAULT_WRITE's source into its file, in place. */
static void overwrite(void) {
  const char* setting = getenv("VORN_FAULT_WRITE");
  char file[4096], at[64], source[4096];
  if (setting == NULL || sscanf(setting, "%4095s %63s %4095s", file, at, source) != 3) return;
  int in = real_open(source, O_RDONLY | O_CLOEXEC);
  int out = real_open(file, O_WRONLY | O_CLOEXEC);
  if (strcmp(at, "mmap") == 0) {
    int rw = real_open(file, O_RDWR | O_CLOEXEC);
    struct stat st;
    if (rw >= 0 && in >= 0 && fstat(rw, &st) == 0) {
      char* map = mmap(NULL, (size_t)st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, rw, 0);
      if (map != MAP_FAILED) {
        ssize_t n = read(in, map, (size_t)st.st_size);
        (void)n;
        munmap(map, (size_t)st.st_size);
      }
    }
    if (rw >= 0) close(rw);
  }
  long long offset = strcmp(at, "end") == 0 ? (long long)lseek(out, 0, SEEK_END) : atoll(at);
  if (strcmp(at, "mmap") == 0) offset = -1;
  char buf[65536];
  ssize_t n;
  while (offset >= 0 && in >= 0 && out >= 0 && (n = read(in, buf, sizeof buf)) > 0) {
    if (pwrite(out, buf, (size_t)n, (off_t)offset) != n) break;
    offset += n;
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
}

static int written = 0; /* VORN_FAULT_WRITE was carried out */

static int rewind_write(void) {
  const char* when = getenv("VORN_FAULT_WRITE_WHEN");
  return when != NULL && strcmp(when, "rewind") == 0;
}

off_t lseek(int fd, off_t offset, int whence) {
  if (!written && offset == 0 && whence == SEEK_SET && rewind_write()) {
    written = 1;
    overwrite();
  }
  return real_lseek(fd, offset, whence);
}

int mkdir(const char* path, mode_t mode) {
  static long taken = 0;
  const int stage = strstr(path, "/.vorn-stage-") != NULL;
  if (stage && !written && !rewind_write()) {
    written = 1;
    overwrite();
  }
  const char* n = getenv("VORN_FAULT_STAGE_TAKEN");
  if (n != NULL && stage && taken < atol(n)) {
    taken++;
    errno = EEXIST;
    return -1;
  }
  return real_mkdir(path, mode);
}

static int opened(const char* path, int flags, mode_t mode, int fd) {
  if (fd >= 0 && (flags & O_CREAT)) note("create %s", path);
  (void)mode;
  return fd;
}

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {  // O_TMPFILE holds O_DIRECTORY
    va_list ap;
    va_start(ap, flags);
    mode = (mode_t)va_arg(ap, int);
    va_end(ap);
  }
  if (flags & O_CREAT) during(path);
  return opened(path, flags, mode, real_open(path, flags, mode));
}

/* The same open under its large-file name. */
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

int fsync(int fd) {
  char buf[4096];
  counted();
  int r = real_fsync(fd);
  note("fsync %s", fdpath(fd, buf, sizeof buf));
  return r;
}

int syncfs(int fd) {
  char buf[4096];
  counted();
  int r = real_syncfs(fd);
  note("syncfs %s", fdpath(fd, buf, sizeof buf));
  return r;
}

int kill(pid_t pid, int sig) {
  if (sig != 0) note("kill %d %d", (int)pid, sig);
  return real_kill(pid, sig);
}

int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
  if (nowait) {
    errno = EINVAL;
    return -1;
  }
  for (int i = 0; i < 6000 && !__atomic_load_n(&held, __ATOMIC_SEQ_CST); i++) sleepms(5);
  return real_waitid(type, id, info, options);
}

int flock(int fd, int op) {
  const char* nolock = getenv("VORN_FAULT_NOLOCK");
  if (nolock != NULL) {
    errno = strcmp(nolock, "EBADF") == 0 ? EBADF : EOPNOTSUPP;
    return -1;
  }
  return real_flock(fd, op);
}

/* The system log, as the installer's notes reach it. */
void vsyslog(int priority, const char* fmt, va_list ap) {
  char text[8192];
  (void)priority;
  vsnprintf(text, sizeof text, fmt, ap);
  note("note %s", text);
}

void syslog(int priority, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsyslog(priority, fmt, ap);
  va_end(ap);
}

void __syslog_chk(int priority, int flag, const char* fmt, ...); /* glibc's fortified syslog */
void __syslog_chk(int priority, int flag, const char* fmt, ...) {
  va_list ap;
  (void)flag;
  va_start(ap, fmt);
  vsyslog(priority, fmt, ap);
  va_end(ap);
}
