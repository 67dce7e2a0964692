#include "log.h"

#include <syslog.h>

namespace vorn {
namespace {

std::vector<std::string>& kept() {
  static std::vector<std::string> all;
  return all;
}

}  // namespace

void note(const std::string& text) {
  // On macOS the system log takes syslog's messages: log show --predicate
  // 'process == "vorn-install"' lists them.
  static const bool opened = (::openlog("vorn-install", LOG_PID, LOG_USER), true);
  (void)opened;
  ::syslog(LOG_NOTICE, "%s", text.c_str());
  kept().push_back(text);
}

const std::vector<std::string>& notes() { return kept(); }

}  // namespace vorn
