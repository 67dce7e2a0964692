// decode: JSON text into our records, by the installer's own matching rules.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "manifest.h"

namespace vorn {

// decode replaces *out with the record that text describes. Malformed text fails before
// any member is decoded; a value of the wrong type is reported (the first one) after the
// whole text was read. On failure *out is left as it was.
Error decode(std::string_view text, Envelope* out);
Error decode(std::string_view text, Release* out);

// quote renders s as a JSON string literal; decode gives valid UTF-8 s back unchanged.
std::string quote(std::string_view s);

}  // namespace vorn
