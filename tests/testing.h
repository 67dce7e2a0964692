// Shared test helpers: temporary directories, run failures, small file utilities.
#pragma once

#include <stdlib.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace vorn {

// TempDir is a fresh directory, removed with its contents.
struct TempDir {
  std::string Path = std::filesystem::temp_directory_path() / "vorn-XXXXXX";
  TempDir() {
    if (!::mkdtemp(Path.data())) Path.clear();
  }
  TempDir(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(Path, ec);
  }
};

// panicof runs fn and returns the message of the Panic it throws, or "".
std::string panicof(const std::function<void()>& fn);

// slurp returns the content of path, or "<missing>" when it cannot be read.
std::string slurp(const std::string& path);
// spit writes text to path (creating parent directories) with mode.
void spit(const std::string& path, const std::string& text, mode_t mode = 0644);

}  // namespace vorn
