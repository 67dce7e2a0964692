#include "config.h"

#ifndef VORN_RELEASE_KEY
#define VORN_RELEASE_KEY ""
#endif
#ifndef VORN_POLL_MS
#define VORN_POLL_MS 250
#endif

namespace vorn {

const std::string_view kReleaseKey = VORN_RELEASE_KEY;
const std::chrono::milliseconds kPoll{VORN_POLL_MS};

// The build record: what this installer was built with, in its own bytes, so that
// vorn-release inspect can tell a wrong key or name before the app ships. Kept by the
// linker although nothing reads it.
#if defined(__APPLE__)
#define VORN_KEEP __attribute__((used))
#else
#define VORN_KEEP __attribute__((used, retain))
#endif
extern const char kBuildRecord[];
VORN_KEEP const char kBuildRecord[] =
    "vorn-install build record: key=" VORN_RELEASE_KEY "; platform=" VORN_PLATFORM
    "; bundle=" VORN_BUNDLE_NAME "; executable=" VORN_EXECUTABLE "; version-file=" VORN_VERSION_FILE
    "; asar=" VORN_ASAR_FILE ";";

}  // namespace vorn
