// fuzz_zip: the ZIP reader on an arbitrary archive. It lists the directory and reads
// every entry to its end; errors are fine, but data never runs past its declared size,
// and an entry read to its end without an error yielded exactly that size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "files.h"
#include "fuzz.h"
#include "zip.h"

namespace {

std::string archive;  // its path, in a directory that lives as long as the process

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static vorn::TempDir dir;
  archive = dir.Path + "/bundle.zip";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  vorn::expect(!vorn::writefile(archive, input, 0644), "cannot write the archive");
  vorn::File f;
  vorn::expect(!vorn::open(archive, &f), "cannot open the archive");
  vorn::Zip z;
  if (vorn::open(f, size, &z)) return 0;
  static std::vector<std::uint8_t> buf(64 * 1024);
  vorn::Data d;
  for (;;) {
    vorn::Entry e;
    bool more = false;
    if (vorn::next(&z, &e, &more) || !more) break;
    if (vorn::open(z, e, &d)) continue;
    std::uint64_t total = 0;
    for (;;) {
      std::size_t got = 0;
      if (vorn::read(&d, buf, &got)) break;
      total += got;
      vorn::expect(total <= e.Size, "an entry yielded more than its declared size");
      if (got == 0) {
        vorn::expect(total == e.Size, "an entry ended short of its declared size");
        break;
      }
    }
    vorn::close(&d);
  }
  return 0;
}
