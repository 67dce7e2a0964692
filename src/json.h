// decode: JSON text into our records, by the installer's own matching rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "manifest.h"

namespace vorn {

// decode replaces *out with the record that text describes. Malformed text fails before
// any member is decoded; a value of the wrong type is reported (the first one) after the
// whole text was read. On failure *out is left as it was.
Error decode(std::string_view text, Envelope* out);
// member, when given, is set on a value of the wrong type to the name of the top-level
// member that holds it, as spelt in text ("" for the record itself).
Error decode(std::string_view text, Release* out, std::string* member = nullptr);

// spellings gives the names, each as spelt in text and once, of the top-level members that
// select field by the decoder's matching rules (version, VERSION and verſion all select
// Version). Malformed text is the decoder's error.
Error spellings(std::string_view text, std::string_view field, std::vector<std::string>* out);

// decode reads the details a release payload carries beside its version, by the same
// rules; only the release tool does.
Error decode(std::string_view text, Details* out);

// decode reads a feed's index by the same rules.
Error decode(std::string_view text, Index* out);

// AsarMember is where one file lies in an Electron archive (asar): Offset counts from
// the end of the archive's header.
struct AsarMember {
  std::uint64_t Offset = 0;
  std::uint64_t Size = 0;
};

// locate finds the file name at the root of the asar header text, which is
// {"files":{NAME:{"offset":"N","size":N,...},...}}. Anything else in the way, a second
// member of that name, or a member that is a folder, a link or kept outside the
// archive ("unpacked") is an error; so is a member this reader does not know.
Error locate(std::string_view header, std::string_view name, AsarMember* out);

// quote renders s as a JSON string literal; decode gives valid UTF-8 s back unchanged.
std::string quote(std::string_view s);

}  // namespace vorn
