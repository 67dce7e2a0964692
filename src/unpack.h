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

// unpack writes the entries of archive under app/ into dir, links last, reading only its
// first size bytes; a bad entry or any failure ends the run.
void unpack(const File& archive, std::uint64_t size, const std::string& dir, std::string_view app);

}  // namespace vorn
