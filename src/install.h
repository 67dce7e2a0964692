// Installing: renames with retries, launching the application, and the swap with its
// trial and rollback. These steps return errors; they never end the run themselves.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "error.h"

namespace vorn {

// Process is an application we launched. Once its id has been collected the system may
// give it to another process, so Reaped, guarded by Lock, says whether it may still be
// signalled; collecting and marking happen together under Lock.
struct Process {
  pid_t Pid = 0;
  std::mutex Lock;
  bool Reaped = false;
};

// move renames from to to, retrying for about 20 seconds; "rename failed" when every
// attempt failed. An existing directory at to is never replaced, not even an empty one,
// unless it is from under another name (a case-only rename). A rename made is flushed
// in the directories of both.
Error move(const std::string& from, const std::string& to);

// launch starts the application executable at the absolute path exe in its own directory,
// with the trial variable set to trial (and the quiet variable when quiet), and does not
// wait for it. The error carries the system's reason; no process is left behind then.
Error launch(const std::string& exe, std::string_view trial, bool quiet,
             std::shared_ptr<Process>* out);
inline Error launch(const std::string& exe, std::string_view trial, std::shared_ptr<Process>* out) {
  return launch(exe, trial, false, out);
}

// swap puts staged in place of installed, keeping installed as its backup, and runs the
// new version on trial until it puts the health marker into dir. Where the volume can,
// the two are exchanged in one step, so that installed always holds a whole version.
// A trial that ends first or runs out of time is killed and the previous version put
// back and launched again; that also returns none. The error is "backup exists",
// "rename failed", or the failed rollback launch's. A quiet trial is told so, and after
// it nothing is launched: the user had quit the app.
Error swap(const std::string& installed, const std::string& staged, std::string_view exe,
           const std::string& dir, const std::string& id, bool quiet = false);

}  // namespace vorn
