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

}  // namespace vorn
