/*
 * Performs the installer's file work through POSIX calls and turns failures into Error messages
 * that name the path. A File owns its descriptor, so early returns close it, while close is for
 * callers that need the close error. Calls interrupted by a signal are repeated, except close, and
 * the full-transfer helpers loop over short transfers. For a durable replacement, maketemp creates
 * a hidden file, the caller writes to its F, and commit puts it in place; dropping the Temp
 * earlier deletes it.
 */
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "paths.h"
#include "platform.h"

namespace vorn {

// A moved-from or closed File holds -1 and is skipped. Errors are lost here, so a writer that
// cares calls close first.
File::~File() {
  if (Fd >= 0) ::close(Fd);
}

// *out changes only on success. Move assignment swaps, so a descriptor that *out already held
// passes to the temporary and is closed with it.
Error open(const std::string& path, File* out) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return oserror("open", path, errno);
  *out = File(fd, path);
  return none;
}

Error create(const std::string& path, mode_t perm, File* out) {
  int fd;
  // O_EXCL makes the existence check and the creation one step, and it also refuses a symbolic
  // link at path, even a dangling one.
  do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return oserror("open", path, errno);
  *out = File(fd, path);
  return none;
}

Error fchmod(const File& f, mode_t perm) {
  if (::fchmod(f.Fd, perm) != 0) return oserror("chmod", f.Path, errno);
  return none;
}

Error close(File* f) {
  // The descriptor is given up before the system call, so the destructor cannot close the same
  // number again after it has been reused.
  int fd = std::exchange(f->Fd, -1);
  if (fd < 0) return "close " + f->Path + ": file already closed";
  // POSIX leaves the descriptor state unspecified after EINTR; never retry a close.
  if (::close(fd) != 0 && errno != EINTR) return oserror("close", f->Path, errno);
  return none;
}

Error read(const File& f, std::span<std::uint8_t> buf, std::size_t* got) {
  ssize_t n;
  do n = ::read(f.Fd, buf.data(), buf.size());
  while (n < 0 && errno == EINTR);
  if (n < 0) return oserror("read", f.Path, errno);
  *got = static_cast<std::size_t>(n);
  return none;
}

// Uses pread, so the file's current position does not move. On failure buf may be partly filled.
Error readat(const File& f, std::uint64_t off, std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    // off_t is signed; a larger offset would turn negative in the cast below.
    if (off > static_cast<std::uint64_t>(INT64_MAX)) return "read " + f.Path + ": offset too large";
    ssize_t n = ::pread(f.Fd, buf.data(), buf.size(), static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return oserror("read", f.Path, errno);
    if (n == 0) return "read " + f.Path + ": unexpected end of file";
    // For 10 bytes wanted at offset 100, a read of 4 leaves 6 bytes to fetch at offset 104.
    buf = buf.subspan(static_cast<std::size_t>(n));
    off += static_cast<std::uint64_t>(n);
  }
  return none;
}

Error size(const File& f, std::uint64_t* out) {
  struct stat st;
  if (::fstat(f.Fd, &st) != 0) return oserror("stat", f.Path, errno);
  *out = static_cast<std::uint64_t>(st.st_size);
  return none;
}

// On an error, part of data may already be in the file.
Error write(const File& f, Bytes data) {
  while (!data.empty()) {
    ssize_t n = ::write(f.Fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return oserror("write", f.Path, errno);
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return none;
}

Error lock(const std::string& path, File* out, bool* held) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return oserror("open", path, errno);
  // From here f owns fd, so any return that does not move f into *out closes it.
  File f(fd, path);
  int r;
  // flock belongs to the open description, so closing the descriptor gives the lock up. LOCK_NB
  // makes a held lock fail with EWOULDBLOCK instead of waiting.
  do r = ::flock(fd, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  // A volume that cannot lock at all (some network shares) must not stop every
  // update of what is installed there; runs on it go unguarded, as they always did.
  // Some NFS clients refuse an exclusive lock through a descriptor opened for reading
  // with EBADF; the descriptor is ours and valid, so that too means "cannot lock".
  const bool unsupported =
      r != 0 && (errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOLCK || errno == EBADF);
  *held = r == 0 || unsupported;
  // EWOULDBLOCK is no error: it returns none with *held false.
  if (r != 0 && !unsupported && errno != EWOULDBLOCK) return oserror("lock", path, errno);
  // On a volume without locks *out stays as it was although *held is true, so callers must go by
  // *held.
  if (r == 0) *out = std::move(f);
  return none;
}

Error readall(const std::string& path, std::string* out) {
  File f;
  if (Error e = open(path, &f)) return e;
  // Collected in a local string, so a read that fails midway leaves *out unchanged.
  std::string text;
  std::uint8_t buf[64 * 1024];
  for (;;) {
    std::size_t got = 0;
    if (Error e = read(f, buf, &got)) return e;
    if (got == 0) break;
    text.append(reinterpret_cast<const char*>(buf), got);
  }
  *out = std::move(text);
  return none;
}

// An empty Path means nothing was created or commit has already renamed the file.
Temp::~Temp() {
  if (!Path.empty()) ::unlink(Path.c_str());
}

Error maketemp(const std::string& final, mode_t perm, Temp* out) {
  // Built up by appending: GCC 12 warns falsely of overlapping copies in "." + s at -O3.
  std::string leaf = ".";
  leaf += base(final);
  leaf += ".XXXXXX";
  const std::string pattern = join(parent(final), leaf);
  std::string name = pattern;
  // mkstemp overwrites the X characters in place, so it gets the mutable copy and pattern stays
  // intact for the message.
  int fd = ::mkstemp(name.data());
  if (fd < 0) return oserror("create", pattern, errno);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // The fields are filled before fchmod, so that if it fails the Temp's destructor still removes
  // the file.
  out->Path = name;
  out->Final = final;
  out->F = File(fd, name);
  // mkstemp creates the file with owner-only access, so perm has to be set explicitly.
  if (::fchmod(fd, perm) != 0) return oserror("chmod", name, errno);
  return none;
}

Error commit(Temp* t) {
  // The data must reach the disk before the rename does; otherwise a crash could leave the final
  // name on an incomplete file.
  if (::fsync(t->F.Fd) != 0) return oserror("fsync", t->Path, errno);
  if (Error e = close(&t->F)) return e;
  if (::rename(t->Path.c_str(), t->Final.c_str()) != 0)
    return "rename " + t->Path + " to " + t->Final + ": " + std::strerror(errno);
  // The old name is gone, so the destructor has nothing to unlink. An error from flushdir below
  // therefore leaves the new file in place.
  t->Path.clear();
  return flushdir(parent(t->Final));
}

// Reading by offset leaves from's position alone, while to's position advances with the writes.
Error copyall(const File& from, const File& to) {
  std::vector<std::uint8_t> buf(256 * 1024);
  for (std::uint64_t off = 0;;) {
    ssize_t n;
    do n = ::pread(from.Fd, buf.data(), buf.size(), static_cast<off_t>(off));
    while (n < 0 && errno == EINTR);
    if (n < 0) return oserror("read", from.Path, errno);
    if (n == 0) return none;
    if (Error e = write(to, Bytes(buf.data(), static_cast<std::size_t>(n)))) return e;
    off += static_cast<std::uint64_t>(n);
  }
}

std::string tempdir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return tmp && *tmp ? tmp : "/tmp";
}

Error writefile(const std::string& path, std::string_view data, mode_t perm) {
  int fd;
  // perm applies only when the file is created, less the umask; an existing file keeps its mode.
  do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return oserror("open", path, errno);
  File f(fd, path);
  Error w = write(f, Bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  // The file is closed even after a failed write; if both fail, the close error is the one
  // returned.
  Error c = close(&f);
  return c ? c : w;
}

Error mkdirs(const std::string& path, mode_t perm, bool exact) {
  // Walk up to the nearest existing ancestor, then create downwards; a loop, not
  // recursion, since an archive may name very deep paths.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::vector<std::size_t> missing;  // lengths of the prefixes still to create
  std::size_t end = p.size();
  struct stat st;
  while (end > 0) {
    std::string prefix = p.substr(0, end);
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return oserror("mkdir", prefix, ENOTDIR);
      break;
    }
    missing.push_back(end);
    // For "/a//b" the search from the end finds the second slash, and the loop below steps back
    // over the first, so the next prefix is "/a".
    std::size_t slash = p.rfind('/', end - 1);
    // A relative path has run out of parents; its first part is made in the current directory.
    if (slash == std::string::npos) break;
    while (slash > 0 && p[slash - 1] == '/') slash--;
    end = slash;
  }
  // Lengths were pushed deepest first, so the reverse order creates parents before children.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::string prefix = p.substr(0, *it);
    if (::mkdir(prefix.c_str(), perm) != 0) {
      int err = errno;
      // Someone else may have made it meanwhile; only a directory will do.
      if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return oserror("mkdir", prefix, err);
    }
    // mkdir's mode is cut by the umask, hence the chmod. Directories that already existed, or that
    // someone else just made, keep their mode.
    if (exact && ::chmod(prefix.c_str(), perm) != 0) return oserror("chmod", prefix, errno);
  }
  return none;
}

// text is stored as given, so the target need not exist.
Error symlink(const std::string& text, const std::string& path) {
  if (::symlink(text.c_str(), path.c_str()) != 0) return oserror("symlink", path, errno);
  return none;
}

// A path that does not exist is not an error.
Error removeall(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return "remove " + path + ": " + ec.message();
  return none;
}

Error list(const std::string& path, std::vector<std::string>* out) {
  out->clear();
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return none;
    return oserror("open", path, errno);
  }
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // zeroed before each call.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") out->emplace_back(n);
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return oserror("read", path, err);
  return none;
}

// A dangling symbolic link counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace vorn
