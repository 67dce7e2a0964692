// fuzz_verify: the whole verification of a manifest against a fixed archive and the
// fixture key. A Panic is the expected way to fail; nothing else may escape.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fail.h"
#include "files.h"
#include "fuzz.h"
#include "manifest.h"

namespace {

// kArchive is an empty ZIP archive, its end record alone; fuzz/seeds.py signs
// manifests for these same bytes.
constexpr std::string_view kArchive("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22);

std::string archive;  // its path, in a directory that lives as long as the process

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static vorn::TempDir dir;
  archive = dir.Path + "/bundle.zip";
  vorn::expect(!vorn::writefile(archive, kArchive, 0644), "cannot write the archive");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view manifest(reinterpret_cast<const char*>(data), size);
  // Opened anew for each input: verify hashes from the current position.
  vorn::File f;
  vorn::expect(!vorn::open(archive, &f), "cannot open the archive");
  try {
    vorn::verify(f, manifest, "darwin-x64", VORN_FUZZ_KEY);
  } catch (const vorn::Panic&) {
  }
  return 0;
}
