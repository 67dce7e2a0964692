#include <signal.h>
#include <sys/types.h>

#include <limits>

#include "alive.h"

namespace vorn {

bool alive(std::int64_t pid) {
  // A truncated id would probe some unrelated process; one out of range names none.
  if (pid < std::numeric_limits<pid_t>::min() || pid > std::numeric_limits<pid_t>::max())
    return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

}  // namespace vorn
