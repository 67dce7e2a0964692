// pack: an app bundle written as the ZIP archive the installer unpacks.
#pragma once

#include <string>

#include "error.h"

namespace vorn {

// pack writes the tree at dir as a new archive at out, every entry under base(dir) + "/"
// in sorted order with fixed times, so that the same tree gives the same bytes. A tree
// the installer would refuse (a link that leads out of it, a name it rejects, a file
// that is neither directory, regular file nor link) is an error, and so is any failure;
// out is then left as it was.
Error pack(const std::string& dir, const std::string& out);

}  // namespace vorn
