// What differs between macOS and Linux, kept in one place.
#pragma once

#include <string>

namespace vorn {

// launchpath reports the path under which this process was executed, as the system
// recorded it at exec time (possibly relative, never resolved); false when there is none.
bool launchpath(std::string* out);

}  // namespace vorn
