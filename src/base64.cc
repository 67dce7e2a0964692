#include "base64.h"

namespace vorn {

Error unbase64(std::string_view, std::string*) { return "base64: not implemented"; }
std::string base64(std::string_view) { return ""; }
Error unhex(std::string_view, std::string*) { return "hex: not implemented"; }
std::string hex(std::string_view) { return ""; }

}  // namespace vorn
