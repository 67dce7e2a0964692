// Thin wrappers over the file system calls the installer makes. Every descriptor
// is opened close-on-exec, so nothing leaks into the application we launch.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bytes.h"
#include "error.h"

namespace vorn {

// File owns one descriptor and remembers its path for messages; moves, never copies.
struct File {
  int Fd = -1;
  std::string Path;
  File() = default;
  File(int fd, std::string path) : Fd(fd), Path(std::move(path)) {}
  File(File&& o) noexcept : Fd(std::exchange(o.Fd, -1)), Path(std::move(o.Path)) {}
  File& operator=(File&& o) noexcept {
    std::swap(Fd, o.Fd);
    std::swap(Path, o.Path);
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();
};

// Temp is a new file, hidden beside its final path so that the rename stays on that
// volume: commit gives it its final name, durably, and a Temp dropped before that is
// removed.
struct Temp {
  std::string Path, Final;
  File F;
  Temp() = default;
  Temp(const Temp&) = delete;
  Temp& operator=(const Temp&) = delete;
  ~Temp();
};
// maketemp creates the Temp of final with permission perm (no umask applied).
Error maketemp(const std::string& final, mode_t perm, Temp* out);
// commit flushes t's file, closes it and renames it to its final path, then flushes
// that directory, so that after a crash the path holds the old file or the whole new one.
Error commit(Temp* t);

// open opens path read-only.
Error open(const std::string& path, File* out);
// create makes a new file for writing only; anything already at path is a file-exists error.
Error create(const std::string& path, mode_t perm, File* out);
// fchmod sets the permission of the open file f to perm, whatever the umask took away.
Error fchmod(const File& f, mode_t perm);
// close closes f and reports the system's close error.
Error close(File* f);

// read reads up to buf.size() bytes from f's current position; *got is 0 at the end.
Error read(const File& f, std::span<std::uint8_t> buf, std::size_t* got);
// readat fills buf from offset off; reaching the end first is an error.
Error readat(const File& f, std::uint64_t off, std::span<std::uint8_t> buf);
// size reports the length of the open file.
Error size(const File& f, std::uint64_t* out);
// write writes all of data.
Error write(const File& f, Bytes data);
// copyall writes the whole content of from, read by offset, to to's current position.
Error copyall(const File& from, const File& to);
// tempdir is the folder for scratch files: TMPDIR when set, else /tmp.
std::string tempdir();

// lock opens the directory path and takes an exclusive lock on it without waiting,
// held as long as out stays open; *held is false, with nothing kept open, when another
// open description of it holds the lock. On a volume without locks *held is true and
// nothing is locked.
Error lock(const std::string& path, File* out, bool* held);

// readall reads the whole file at path.
Error readall(const std::string& path, std::string* out);
// writefile creates or truncates path with perm and writes data.
Error writefile(const std::string& path, std::string_view data, mode_t perm);
// mkdirs creates path and its missing ancestors; an existing directory is fine. Those it
// creates get perm less the umask, or perm itself when exact.
Error mkdirs(const std::string& path, mode_t perm, bool exact = false);
// symlink creates a symbolic link at path holding text.
Error symlink(const std::string& text, const std::string& path);
// removeall removes path and everything below it, never following links.
Error removeall(const std::string& path);

// list gives the names in the directory path, without . and ..; a path that is not there
// gives none.
Error list(const std::string& path, std::vector<std::string>* out);

// exists is true when a status query on path, following links, succeeds; any error is false.
bool exists(const std::string& path);

}  // namespace vorn
