// Raw deflate decoding and CRC-32: the one place that knows the backend (ISA-L), so
// that it can be swapped without touching the archive reader.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "bytes.h"
#include "error.h"

namespace vorn {

// Inflater owns the decoder state of one raw deflate stream; reset reuses it for the next.
struct Inflater {
  struct State;  // the backend's
  struct Free {
    void operator()(State* s) const;
  };
  std::unique_ptr<State, Free> S;
};

// reset starts a new raw deflate stream (no zlib or gzip wrapper), allocating on first use.
void reset(Inflater* z);
// inflate decodes from the front of *in into the front of *out and moves both views past
// what it used; *end is set once the final block is decoded. Malformed data is an error.
Error inflate(Inflater* z, Bytes* in, std::span<std::uint8_t>* out, bool* end);

// crc32 continues the CRC-32 (ISO-HDLC, as in ZIP and gzip) crc over data; start at 0.
std::uint32_t crc32(std::uint32_t crc, Bytes data);

}  // namespace vorn
