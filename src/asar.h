// asar: the archive that Electron's packagers put an app's folder into. The installer
// reads one file of it, the app's package.json, to learn the version it carries.
//
// Layout (little-endian 32-bit fields), as Chromium's Pickle writes it:
//   0   4          the size of the next field
//   4   H          the size of the header pickle that follows
//   8   H - 4      the header pickle's payload size
//   12  L          the length of the header's JSON text
//   16  JSON text, then padding to a multiple of 4 bytes; the header pickle ends at 8 + H
//   8 + H          the files' data; a member's offset counts from here
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "bytes.h"
#include "error.h"
#include "files.h"
#include "rules.h"

namespace vorn {

// kAsarPrefix is the fixed start of an asar archive, up to its JSON text.
inline constexpr std::size_t kAsarPrefix = 16;
// kAsarHeaderCap bounds the JSON text read into memory; a packed node_modules of tens
// of thousands of files needs a few MiB.
inline constexpr std::uint64_t kAsarHeaderCap = 64 << 20;
// kAsarFileCap bounds the file read out of the archive.
inline constexpr std::uint64_t kAsarFileCap = 16 << 20;

// AsarHead is what the fixed start says.
struct AsarHead {
  std::uint32_t Text = 0;  // length of the JSON text, which starts at kAsarPrefix
  std::uint64_t Data = 0;  // where the files' data starts
};

// asarhead reads the kAsarPrefix bytes at the start of an archive of size bytes.
Verdict asarhead(Bytes prefix, std::uint64_t size, AsarHead* out);

// AsarRead fills *out with exactly n bytes at offset off of the archive, or fails.
using AsarRead = std::function<Error(std::uint64_t off, std::size_t n, std::string* out)>;

// asarfile gives in *out the file name at the root of the archive of size bytes that
// read reads, asking for rising, disjoint ranges only (so a stream can serve them).
// A failed read is passed up as it is; every other reason is the archive's fault.
Verdict asarfile(const AsarRead& read, std::uint64_t size, std::string_view name, std::string* out);

// asarfile reads the file name out of the open archive f. A failed read of f is also
// put in *io, so that a caller can tell the system's fault from the archive's.
Verdict asarfile(const File& f, std::string_view name, std::string* out, Error* io);

}  // namespace vorn
