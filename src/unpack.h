// unpack and the rules it holds every entry to. The rules are pure, so the release
// tool's check can report every problem in an archive instead of stopping at the first.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "files.h"
#include "zip.h"

namespace vorn {

// kSizeLimit bounds the sum of the declared sizes of the entries unpacked.
inline constexpr std::uint64_t kSizeLimit = std::uint64_t{1} << 31;
// kMaxLinkText is how much of a link entry's data is read as its text; the rest is cut.
inline constexpr std::size_t kMaxLinkText = 4096;

enum class Kind { File, Dir, Link };

// local tells whether p stays where it is taken from: non-empty, not rooted, not ".."
// or under ".." after cleaning, and free of NUL bytes, at which the system would cut it.
bool local(std::string_view p);
// safe tells whether an entry name (without its trailing "/") is local, holds no
// backslash or colon, and holds no "../" anywhere.
bool safe(std::string_view name);
// fits tells whether declared more bytes keep total below kSizeLimit; total must be below.
bool fits(std::uint64_t total, std::uint64_t declared);
// kind is what e unpacks to, from its host byte, attributes and name.
Kind kind(const Entry& e);
// perm is e's permission bits, from its host byte and attributes (0 for unknown hosts).
mode_t perm(const Entry& e);
// filemode is the mode a file is created with: 0755 when perm has an execute bit or
// dest ends with ".exe", else 0644.
mode_t filemode(mode_t perm, std::string_view dest);

// Links maps each pending link's destination to its text.
using Links = std::map<std::string, std::string>;
// escapes lists the links whose resolution, as the system would walk it through the
// other links, leaves root at any point, sits at or above root, or takes more than 40
// links; it also lists those it cannot resolve with certainty on a volume that ignores
// case or Unicode normalisation.
std::vector<std::string> escapes(const Links& links, std::string_view root);

// unpack writes the entries of archive under app/ into dir, links last, reading only its
// first size bytes; a bad entry or any failure ends the run.
void unpack(const File& archive, std::uint64_t size, const std::string& dir, std::string_view app);

}  // namespace vorn
