// fuzz_asar: the asar reader on arbitrary archives. Any outcome is allowed, but it asks
// only for rising, disjoint ranges inside the archive (so a stream can serve it, and it
// never reads past the end), and a file it gives back is one of those ranges.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "asar.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::uint64_t next = 0;  // where the next read may start
  std::string last;        // what the last read gave
  const vorn::AsarRead read = [&](std::uint64_t off, std::size_t n,
                                  std::string* out) -> vorn::Error {
    vorn::expect(off >= next, "a read went back");
    vorn::expect(off <= size && n <= size - off, "a read went past the end");
    next = off + n;
    last = std::string(input.substr(off, n));
    *out = last;
    return vorn::none;
  };
  std::string got;
  if (!vorn::asarfile(read, size, "package.json", &got)) {
    vorn::expect(got == last, "the file given back is not the range read last");
    vorn::expect(got.size() <= vorn::kAsarFileCap, "the file given back is over the limit");
  }
  return 0;
}
