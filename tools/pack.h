// pack: an app bundle written as the ZIP archive the installer unpacks.
#pragma once

#include <string>
#include <vector>

#include "error.h"

namespace vorn {

// pack writes the tree at dir as a new archive at out, every entry under base(dir) + "/"
// in sorted order with fixed times, so that the same tree gives the same bytes. The
// tree is first held to the installer's rule book: whatever the installer would refuse,
// or would install as an app that cannot start, is listed in *problems, and nothing is
// written. The error is for any other failure; out is then left as it was.
Error pack(const std::string& dir, const std::string& out, std::vector<std::string>* problems);

}  // namespace vorn
