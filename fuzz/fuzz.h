// Shared by the fuzz targets: a property check that stops the fuzzer, and a scratch
// directory for the whole fuzzing process.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace vorn {

// expect aborts with what when ok is false; libFuzzer keeps the input as a crash.
inline void expect(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

// TempDir is a fresh directory, removed with its contents when the fuzzer exits normally.
struct TempDir {
  std::string Path = std::filesystem::temp_directory_path() / "vorn-fuzz-XXXXXX";
  TempDir() { expect(::mkdtemp(Path.data()) != nullptr, "cannot create a temporary directory"); }
  TempDir(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(Path, ec);
  }
};

}  // namespace vorn
