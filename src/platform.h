// What differs between macOS and Linux, kept in one place.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "error.h"
#include "files.h"

namespace vorn {

// launchpath reports the path under which this process was executed, as the system
// recorded it at exec time (possibly relative, never resolved); false when there is none.
bool launchpath(std::string* out);

// privatecopy replaces the open file *f with a copy of its content that no other
// process can reach or change: an unnamed file in dir, which should be on f's volume so
// that the copy can be a clone (copy-on-write) where the file system makes one, and a
// byte copy elsewhere. The copy keeps f's name for messages.
Error privatecopy(const std::string& dir, File* f);

// persist makes what has been written below the directory dir so far durable, so that
// it is whole on the disk whatever happens to the machine next.
Error persist(const std::string& dir);
// flushdir makes the entries of the directory dir durable, as renames into or out of it.
Error flushdir(const std::string& dir);

// exchange swaps what the names a and b, on one volume, refer to, in one step: neither
// is ever missing. It returns 0, or the system's error number; ENOTSUP, EINVAL or
// ENOSYS when the volume or the system cannot exchange at all.
int exchange(const std::string& a, const std::string& b);

// spawn starts the executable at the absolute path exe with exe as its only argument,
// env as its environment and dir as its working directory, its standard streams on the
// null device, no other descriptor and an empty signal mask, and does not wait for it.
// The error names "chdir dir" when the directory cannot be entered, else "exec exe";
// no process is left behind then.
Error spawn(const std::string& exe, const std::string& dir, const std::vector<std::string>& env,
            pid_t* out);

// waitexit blocks until our child pid has ended, leaving it to be collected; false when
// the system cannot wait for it. The exit may be reported a moment before the process
// can be collected, so a collecting wait after it may have to block briefly.
bool waitexit(pid_t pid);

}  // namespace vorn
