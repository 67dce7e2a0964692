// The host liveness probe.
#pragma once

#include <cstdint>

namespace vorn {

// alive is true when signal 0 can be delivered to pid; any error, not permitted
// included, is false. 0 probes our own process group, -1 every process we may signal.
bool alive(std::int64_t pid);

}  // namespace vorn
