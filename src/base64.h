// base64 (standard alphabet, padded) and hexadecimal codecs.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace vorn {

// unbase64 decodes text; CR and LF are skipped anywhere, bits left over in the last
// group are ignored, and any other stray byte is an error naming its offset. On failure
// *out is left as it was.
Error unbase64(std::string_view text, std::string* out);
// base64 encodes data with padding.
std::string base64(std::string_view data);

// unhex decodes an even number of hexadecimal digits of either case; the error names the
// first bad byte. On failure *out is left as it was.
Error unhex(std::string_view text, std::string* out);
// hex encodes data as lower-case hexadecimal.
std::string hex(std::string_view data);

}  // namespace vorn
