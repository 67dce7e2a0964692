// What differs between macOS and Linux, kept in one place.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include "error.h"

namespace vorn {

// launchpath reports the path under which this process was executed, as the system
// recorded it at exec time (possibly relative, never resolved); false when there is none.
bool launchpath(std::string* out);

// Process is an application we launched. Once its id has been collected the system may
// give it to another process, so Reaped, guarded by Lock, says whether it may still be
// signalled; collecting and marking happen together under Lock.
struct Process {
  pid_t Pid = 0;
  std::mutex Lock;
  bool Reaped = false;
};

// spawn starts the executable at the absolute path exe with exe as its only argument,
// env as its environment and dir as its working directory, its standard streams on the
// null device, no other descriptor and an empty signal mask, and does not wait for it.
// The error names "chdir dir" when the directory cannot be entered, else "exec exe";
// no process is left behind then.
Error spawn(const std::string& exe, const std::string& dir, const std::vector<std::string>& env,
            pid_t* out);

// waitexit blocks until our child pid has ended, leaving it to be collected; false when
// the system cannot wait for it.
bool waitexit(pid_t pid);

}  // namespace vorn
