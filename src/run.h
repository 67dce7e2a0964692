// Run: the installer's one straight run, in three phases, and its cleanup registry.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "files.h"
#include "platform.h"
#include "unpack.h"

namespace vorn {

struct Run {
  std::vector<std::function<void()>> Cleanup;    // run in reverse when the run ends
  const char* Step = "checking the invocation";  // for the diagnostic line of a failure
  std::string Installed;                         // argument 1, unchanged
  std::string Id;                                // argument 2, unchanged
  std::int64_t Host = 0;                         // argument 3
  std::string UpdateDir;                         // parent of our own executable path
  File Archive;                                  // bundle.zip's private copy, phases one to two
  std::uint64_t Size = 0;                        // its length
  File Lock;                                     // on the bundle's directory, held to the end
  std::string Version;                           // the signed version
  std::string Stage;                             // the stage directory, once it exists
  std::vector<Made> Unpacked;                    // what was unpacked into it
};

// defer registers action to run when the run ends, on every path but a signal.
void defer(Run* run, std::function<void()> action);
// cleanup runs the registered actions in reverse order; it never throws.
void cleanup(Run& run);

// start runs the three phases; a failure anywhere throws Panic.
void start(Run* run, int argc, char** argv);

}  // namespace vorn
