#include "manifest.h"

#include "fail.h"

namespace vorn {

std::string verify(const File&, std::string_view, std::string_view, std::string_view) {
  require(false);
  return "";
}

}  // namespace vorn
