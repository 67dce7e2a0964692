// fuzz_base64: the base64 and hexadecimal decoders on arbitrary text. A failure leaves
// the output as it was; decoded bytes, and the input itself taken as bytes, come back
// unchanged through the encoder and the decoder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base64.h"
#include "fuzz.h"

namespace {

void roundtrip(std::string_view bytes) {
  std::string back;
  vorn::expect(!vorn::unbase64(vorn::base64(bytes), &back), "base64 output does not decode");
  vorn::expect(back == bytes, "base64 output decodes to other bytes");
  vorn::expect(!vorn::unhex(vorn::hex(bytes), &back), "hex output does not decode");
  vorn::expect(back == bytes, "hex output decodes to other bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string before = "earlier";
  std::string out = before;
  if (vorn::unbase64(input, &out)) {
    vorn::expect(out == before, "a failed unbase64 changed its output");
  } else {
    roundtrip(out);
  }
  out = before;
  if (vorn::unhex(input, &out)) {
    vorn::expect(out == before, "a failed unhex changed its output");
  } else {
    roundtrip(out);
  }
  roundtrip(input);
  return 0;
}
