#include "platform.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <sys/clonefile.h>
#include <sys/event.h>

#include <cstdint>
#include <random>
#elif defined(__linux__)
#include <linux/fs.h>
#include <sys/auxv.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#if defined(__GLIBC__) && !__GLIBC_PREREQ(2, 34)
#error "launching needs posix_spawn_file_actions_addclosefrom_np (glibc 2.34)"
#endif
#else
#error "vorn runs on macOS and is tested on Linux"
#endif

namespace vorn {
namespace {

// setup describes how the child starts; the first failing call's error number, or 0.
int setup(const char* dir, posix_spawnattr_t* attr, posix_spawn_file_actions_t* actions) {
  // The app starts as from a fresh login: no signal blocked, and none ignored because
  // the host or we ignored it (an app that ignores HUP would outlive a logout).
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // only the streams opened below are passed on
#endif
  sigset_t empty, all;
  sigemptyset(&empty);
  sigemptyset(&all);
  // sigaddset refuses what cannot be reset (and the C library's own signals on Linux).
  for (int sig = 1; sig < NSIG; sig++)
    if (sig != SIGKILL && sig != SIGSTOP) (void)sigaddset(&all, sig);
  if (int err = posix_spawnattr_setflags(attr, flags)) return err;
  if (int err = posix_spawnattr_setsigmask(attr, &empty)) return err;
  if (int err = posix_spawnattr_setsigdefault(attr, &all)) return err;
  if (int err = posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0)) return err;
  if (int err = posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0)) return err;
  if (int err = posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0)) return err;
  if (int err = posix_spawn_file_actions_addchdir_np(actions, dir)) return err;
#if defined(__linux__)
  // A descriptor opened without close-on-exec, by us or a library, stays ours.
  if (int err = posix_spawn_file_actions_addclosefrom_np(actions, 3)) return err;
#endif
  return 0;
}

// dirfile opens the directory path for flushing.
Error dirfile(const std::string& path, File* out) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return oserror("open", path, errno);
  *out = File(fd, path);
  return none;
}

#if defined(__APPLE__)
// fullflush makes f's data and everything flushed before reach the disk itself: fsync
// stops at the drive's cache there. Only a volume that cannot do it (it says so with
// ENOTSUP or EINVAL, as network and FAT volumes do) gets a plain fsync instead; any
// other failure of the full flush is the flush's failure.
Error fullflush(const File& f) {
  if (::fcntl(f.Fd, F_FULLFSYNC) == 0) return none;
  if (errno != ENOTSUP && errno != EINVAL) return oserror("fcntl F_FULLFSYNC", f.Path, errno);
  if (::fsync(f.Fd) == 0) return none;
  return oserror("fsync", f.Path, errno);
}
#endif

}  // namespace

bool launchpath(std::string* out) {
#if defined(__APPLE__)
  // dyld keeps the path given to execve, before any link is resolved.
  std::uint32_t n = 0;
  _NSGetExecutablePath(nullptr, &n);
  std::vector<char> buf(n + 1);
  if (n == 0 || _NSGetExecutablePath(buf.data(), &n) != 0) return false;
  *out = buf.data();
#else
  // AT_EXECFN is the path passed to execve; /proc/self/exe would be the resolved one.
  const char* p = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (p == nullptr) return false;
  *out = p;
#endif
  return !out->empty();
}

Error privatecopy(const std::string& dir, File* f) {
  int fd = -1;
#if defined(__APPLE__)
  // A clone on APFS takes no time and no space; it needs a name, which is gone at once.
  File d;
  if (Error e = dirfile(dir, &d)) return e;
  std::random_device source;
  for (int i = 0; i < 100 && fd < 0; i++) {
    const std::string name = ".vorn-copy-" + std::to_string(std::uint32_t{source()});
    if (::fclonefileat(f->Fd, d.Fd, name.c_str(), 0) != 0) {
      if (errno == EEXIST) continue;
      break;  // a volume that cannot clone: a byte copy below
    }
    do fd = ::openat(d.Fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    const int err = errno;
    ::unlinkat(d.Fd, name.c_str(), 0);
    if (fd < 0) return oserror("open", dir + "/" + name, err);
    *f = File(fd, f->Path);
    return none;
  }
#else
  do fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd >= 0 && ::ioctl(fd, FICLONE, f->Fd) == 0) {
    *f = File(fd, f->Path);
    return none;
  }
#endif
  if (fd < 0) {
    // No unnamed files here: a name of our own, gone before anything is written to it.
    std::string name = dir + "/.vorn-copy-XXXXXX";
    fd = ::mkstemp(name.data());
    if (fd < 0) return oserror("create", dir + "/.vorn-copy-*", errno);
    ::unlink(name.c_str());
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  File copy(fd, f->Path);
  if (Error e = copyall(*f, copy)) return e;
  if (::lseek(fd, 0, SEEK_SET) != 0)
    return oserror("seek", f->Path, errno);  // hashed from the start
  *f = std::move(copy);
  return none;
}

Error persist(const std::string& dir) {
  File d;
  if (Error e = dirfile(dir, &d)) return e;
#if defined(__APPLE__)
  // No call flushes a whole volume for certain: each file and directory is flushed to
  // the drive, then one full flush takes the drive's cache to the disk.
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const bool link = it->is_symlink(ec);
    if (ec) break;
    if (link) continue;  // a link lives in its directory, flushed with it
    const std::string path = it->path();
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return oserror("open", path, errno);
    File f(fd, path);
    if (::fsync(fd) != 0) return oserror("fsync", path, errno);
  }
  if (ec) return "read " + dir + ": " + ec.message();
  return fullflush(d);
#else
  // One flush of the stage's file system covers every file and directory written, for
  // less than flushing each.
  if (::syncfs(d.Fd) != 0) return oserror("syncfs", dir, errno);
  return none;
#endif
}

Error flushdir(const std::string& dir) {
  File d;
  if (Error e = dirfile(dir, &d)) return e;
#if defined(__APPLE__)
  return fullflush(d);
#else
  if (::fsync(d.Fd) != 0) return oserror("fsync", dir, errno);
  return none;
#endif
}

int exchange(const std::string& a, const std::string& b) {
  int r;
#if defined(__APPLE__)
  // APFS swaps the two in one step; a volume that cannot (it does not report
  // VOL_CAP_INT_RENAME_SWAP) says ENOTSUP.
  do r = ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP);
#else
  do r = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
#endif
  while (r != 0 && errno == EINTR);
  if (r == 0) return 0;
  // EOPNOTSUPP is ENOTSUP on Linux, not on macOS; either means the volume cannot.
  return errno == EOPNOTSUPP ? ENOTSUP : errno;
}

Error spawn(const std::string& exe, const std::string& dir, const std::vector<std::string>& env,
            pid_t* out) {
  // Everything the child needs is built here: posix_spawn is safe beside the trial
  // watcher thread, where a fork followed by allocation would not be.
  std::vector<char*> argv{const_cast<char*>(exe.c_str()), nullptr};
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  int err = posix_spawnattr_init(&attr);
  if (err == 0) {
    err = posix_spawn_file_actions_init(&actions);
    if (err == 0) {
      err = setup(dir.c_str(), &attr, &actions);
      // A failed start is reported here; glibc collects the child of a failed exec
      // itself, and macOS creates no process at all.
      if (err == 0)
        err = ::posix_spawn(out, exe.c_str(), &actions, &attr, argv.data(), envp.data());
      posix_spawn_file_actions_destroy(&actions);
    }
    posix_spawnattr_destroy(&attr);
  }
  if (err == 0) return none;
  // One error number covers the whole start. Entering the directory is the only step
  // before the exec that can fail on its own, so a directory we cannot enter is the cause.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(dir.c_str(), X_OK) != 0)
    return oserror("chdir", dir, err);
  return oserror("exec", exe, err);
}

bool waitexit(pid_t pid) {
#if defined(__APPLE__)
  // waitid with WNOWAIT is not dependable on macOS; a process filter reports the exit and
  // leaves the collecting to waitpid. The report can come before waitpid with WNOHANG
  // finds the process, so the watcher collects with a blocking waitpid, which then
  // returns at once; only the exit itself may be reported, or that wait could hang.
  int kq = ::kqueue();
  if (kq < 0) return false;
  struct kevent change;
  EV_SET(&change, static_cast<std::uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0,
         nullptr);
  int r;
  do r = ::kevent(kq, &change, 1, nullptr, 0, nullptr);
  while (r < 0 && errno == EINTR);
  // A process that no longer runs, an uncollected one included, cannot be registered.
  bool ended = r < 0 && errno == ESRCH;
  if (r == 0) {
    struct kevent got;
    do r = ::kevent(kq, nullptr, 0, &got, 1, nullptr);
    while (r < 0 && errno == EINTR);
    ended = r == 1 && (got.flags & EV_ERROR) == 0 && (got.fflags & NOTE_EXIT) != 0;
  }
  ::close(kq);
  return ended;
#else
  siginfo_t info;
  int r;
  do r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  while (r != 0 && errno == EINTR);
  return r == 0;
#endif
}

}  // namespace vorn
