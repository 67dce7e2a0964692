/*
 * Pulls one named file out of an asar archive without loading the rest. It takes three reads: the
 * fixed prefix, which asarhead turns into the text length and the start of the data; the JSON
 * text, in which locate finds the member; then the member's own bytes. Sizes taken from the
 * archive are checked before a read uses them.
 */
#include "asar.h"

#include "json.h"

namespace vorn {

Verdict asarhead(Bytes prefix, std::uint64_t size, AsarHead* out) {
  std::uint32_t first = 0, header = 0, payload = 0, text = 0;
  if (prefix.size() < kAsarPrefix || size < kAsarPrefix || !get(&prefix, &first) ||
      !get(&prefix, &header) || !get(&prefix, &payload) || !get(&prefix, &text))
    return "asar: shorter than its header";
  if (first != 4) return "asar: not an asar archive (its first field is not 4)";
  // The header pickle is its payload size, the text's length and the text, padded.
  const std::uint64_t padded = (std::uint64_t{text} + 3) / 4 * 4;
  // A text of 5 bytes pads to 8, so header must be 16 and payload 12, and the data starts at 24.
  // The first test leaves header at 8 or more, so header - 4 cannot wrap.
  if (std::uint64_t{header} != 8 + padded || payload != header - 4)
    return "asar: the header's sizes disagree (" + std::to_string(header) + ", " +
           std::to_string(payload) + ", " + std::to_string(text) + ")";
  if (text > kAsarHeaderCap)
    return "asar: a header of " + std::to_string(text) + " bytes is over the limit of " +
           std::to_string(kAsarHeaderCap);
  const std::uint64_t data = 8 + std::uint64_t{header};
  if (data > size)
    return "asar: the header ends at " + std::to_string(data) + ", past the end (" +
           std::to_string(size) + " bytes)";
  *out = AsarHead{.Text = text, .Data = data};
  return none;
}

Verdict asarfile(const AsarRead& read, std::uint64_t size, std::string_view name,
                 std::string* out) {
  std::string prefix;
  if (size < kAsarPrefix) return "asar: shorter than its header";
  if (Error e = read(0, kAsarPrefix, &prefix)) return e;
  AsarHead h;
  if (Verdict v = asarhead(
          Bytes(reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size()), size, &h))
    return v;
  std::string header;
  if (Error e = read(kAsarPrefix, h.Text, &header)) return e;
  AsarMember m;
  if (Error e = locate(header, name, &m)) return e;
  // By subtraction: the sums of hostile values could wrap.
  const std::uint64_t room = size - h.Data;
  if (m.Offset > room || m.Size > room - m.Offset)
    return "asar: " + quote(name) + " lies past the end of the archive";
  if (m.Size > kAsarFileCap)
    return "asar: " + quote(name) + " has " + std::to_string(m.Size) +
           " bytes, over the limit of " + std::to_string(kAsarFileCap);
  // The limit above keeps the cast lossless. Data is never before the end of the text, so this
  // range cannot overlap the one read before it.
  return read(h.Data + m.Offset, static_cast<std::size_t>(m.Size), out);
}

// Each read overwrites *io, so it ends as none when the reads worked and the archive itself was
// rejected.
Verdict asarfile(const File& f, std::string_view name, std::string* out, Error* io) {
  std::uint64_t n = 0;
  if ((*io = size(f, &n))) return *io;
  const AsarRead read = [&](std::uint64_t off, std::size_t len, std::string* got) -> Error {
    std::string buf(len, '\0');
    *io = readat(f, off, std::span(reinterpret_cast<std::uint8_t*>(buf.data()), len));
    if (*io) return *io;
    *got = std::move(buf);
    return none;
  };
  return asarfile(read, n, name, out);
}

}  // namespace vorn
