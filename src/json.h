// decode: JSON text into our records, by the installer's own matching rules.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "manifest.h"

namespace vorn {

// decode fills *out from text. Malformed text fails before anything is filled; a
// value of the wrong type is reported (the first one) after the whole text was read.
Error decode(std::string_view text, Envelope* out);
Error decode(std::string_view text, Release* out);

// quote renders s as a JSON string literal.
std::string quote(std::string_view s);

}  // namespace vorn
