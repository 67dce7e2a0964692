#include "inflate.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <limits>

namespace vorn {

struct Inflater::State {
  inflate_state S;
};

void Inflater::Free::operator()(Inflater::State* s) const { delete s; }

void reset(Inflater* z) {
  if (!z->S) z->S.reset(new Inflater::State);
  isal_inflate_init(&z->S->S);
  z->S->S.crc_flag = ISAL_DEFLATE;  // raw stream; the caller checks the CRC-32 once
}

Error inflate(Inflater* z, Bytes* in, std::span<std::uint8_t>* out, bool* end) {
  inflate_state& s = z->S->S;
  // The backend counts in 32 bits; larger views are simply taken in several calls.
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  const std::size_t nin = std::min(in->size(), kMax);
  const std::size_t nout = std::min(out->size(), kMax);
  // The backend never writes through next_in; its field is merely not const.
  s.next_in = const_cast<std::uint8_t*>(in->data());
  s.avail_in = static_cast<std::uint32_t>(nin);
  s.next_out = out->data();
  s.avail_out = static_cast<std::uint32_t>(nout);
  int rc = isal_inflate(&s);
  *in = in->subspan(nin - s.avail_in);
  *out = out->subspan(nout - s.avail_out);
  if (rc != ISAL_DECOMP_OK) return "invalid deflate data";
  *end = s.block_state == ISAL_BLOCK_FINISH;
  return none;
}

std::uint32_t crc32(std::uint32_t crc, Bytes data) {
  return crc32_gzip_refl(crc, data.data(), data.size());
}

}  // namespace vorn
