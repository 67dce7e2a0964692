// Bytes: a bounds-checked view over untrusted bytes. Only take compares a
// length with what is left; every other reader is built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vorn {

using Bytes = std::span<const std::uint8_t>;

// take moves the first n bytes of *in to *out; false (and *in unusable) when fewer are left.
inline bool take(Bytes* in, std::size_t n, Bytes* out) {
  if (in->size() < n) return false;
  *out = in->first(n);
  *in = in->subspan(n);
  return true;
}

inline bool skip(Bytes* in, std::size_t n) {
  Bytes unused;
  return take(in, n, &unused);
}

// get reads one little-endian integer.
template <typename T>
inline bool get(Bytes* in, T* out) {
  Bytes b;
  if (!take(in, sizeof(T), &b)) return false;
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); i++) v |= static_cast<T>(b[i]) << (8 * i);
  *out = v;
  return true;
}

// getat reads one little-endian integer at offset off of rec, a record's fixed part.
template <typename T>
inline bool getat(Bytes rec, std::size_t off, T* out) {
  return skip(&rec, off) && get(&rec, out);
}

}  // namespace vorn
