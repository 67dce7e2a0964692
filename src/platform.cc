#include "platform.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>
#elif defined(__linux__)
#include <sys/auxv.h>
#else
#error "vorn runs on macOS and is tested on Linux"
#endif

namespace vorn {

bool launchpath(std::string* out) {
#if defined(__APPLE__)
  // dyld keeps the path given to execve, before any link is resolved.
  std::uint32_t n = 0;
  _NSGetExecutablePath(nullptr, &n);
  std::vector<char> buf(n + 1);
  if (n == 0 || _NSGetExecutablePath(buf.data(), &n) != 0) return false;
  *out = buf.data();
#else
  // AT_EXECFN is the path passed to execve; /proc/self/exe would be the resolved one.
  const char* p = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (p == nullptr) return false;
  *out = p;
#endif
  return !out->empty();
}

}  // namespace vorn
