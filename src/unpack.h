// unpack: the entries of the verified archive written under the stage, each held to
// the rule book first.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "files.h"
#include "rules.h"
#include "zip.h"

namespace vorn {

// Made is an entry unpack wrote: its path, its kind and its size (a link's is the length
// of its text; a folder's is not kept).
struct Made {
  std::string Path;
  Kind Type = Kind::File;
  std::uint64_t Size = 0;
};

// unpack writes the entries of archive under app/ into dir, links last, reading only its
// first size bytes, and lists them in *made when given; a bad entry or any failure ends
// the run.
void unpack(const File& archive, std::uint64_t size, const std::string& dir, std::string_view app,
            std::vector<Made>* made = nullptr);

// intact checks that every entry of made is still there as unpack wrote it, of its kind
// and size: the stage lies in a folder others can change, and a bundle with part of it
// gone must never be installed.
Error intact(const std::vector<Made>& made);

}  // namespace vorn
