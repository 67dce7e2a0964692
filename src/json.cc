#include "json.h"

namespace vorn {

Error decode(std::string_view, Envelope*) { return "json: not implemented"; }
Error decode(std::string_view, Release*) { return "json: not implemented"; }
std::string quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace vorn
