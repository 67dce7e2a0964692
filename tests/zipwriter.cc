/*
 * Builds a whole ZIP archive in a string and writes an entry's overrides as given, even where they
 * contradict its data, so that tests can produce records that disagree. zipbytes passes over the
 * entries once, appending each local header, its data and descriptor to one string and the
 * matching directory record to another, then joins the two and adds the end records. Offsets are
 * read from the length of the output so far, so the order of the appends determines them.
 */
#include "zipwriter.h"

#include <zlib.h>

#include <stdexcept>

namespace vorn {
namespace {

// Writes little-endian and drops the bits above 16, so lengths passed here must not exceed 65535.
void put16(std::string* s, std::uint64_t v) {
  for (int i = 0; i < 2; i++) s->push_back(static_cast<char>(v >> (8 * i)));
}
void put32(std::string* s, std::uint64_t v) {
  for (int i = 0; i < 4; i++) s->push_back(static_cast<char>(v >> (8 * i)));
}
void put64(std::string* s, std::uint64_t v) {
  for (int i = 0; i < 8; i++) s->push_back(static_cast<char>(v >> (8 * i)));
}

constexpr std::uint32_t kFull = 0xFFFFFFFF;

}  // namespace

std::string deflated(std::string_view data) {
  z_stream z{};
  // Negative window bits select a raw stream without zlib's header and trailer, the form ZIP
  // entries hold.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound's size is enough for a single Z_FINISH call, so any result other than
  // Z_STREAM_END is an error.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::uint32_t crcof(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string zipbytes(const std::vector<ZipEntry>& entries, const ZipOptions& opts) {
  std::string out, dir;
  for (const ZipEntry& e : entries) {
    // Overrides are independent: with Packed set, the CRC-32 and size still come from Data.
    const std::string packed = e.Packed ? *e.Packed : e.Method == 8 ? deflated(e.Data) : e.Data;
    const std::uint32_t crc = e.CRC ? *e.CRC : crcof(e.Data);
    const std::uint64_t size = e.Size ? *e.Size : e.Data.size();
    const std::uint64_t offset = out.size();
    const std::uint16_t flags = e.Flags | (e.Descriptor != kNoDescriptor ? 8 : 0);
    const std::uint16_t need = e.Zip64 ? 45 : 20;

    std::string zip64;  // APPNOTE 4.5.3: only the moved fields, in this order
    if (e.Zip64 & kZip64Size) put64(&zip64, size);
    if (e.Zip64 & kZip64Packed) put64(&zip64, packed.size());
    if (e.Zip64 & kZip64Offset) put64(&zip64, offset);
    std::string extra;
    // With all three fields moved, the values take 24 bytes and the field 28. Both headers carry
    // it.
    if (!zip64.empty()) {
      put16(&extra, 1);
      put16(&extra, zip64.size());
      extra += zip64;
    }

    put32(&out, 0x04034b50);
    put16(&out, need);
    put16(&out, flags);
    put16(&out, e.Method);
    put32(&out, 0);  // time and date
    // A descriptor clears only the CRC-32 here; the sizes are still written.
    put32(&out, e.Descriptor != kNoDescriptor ? 0 : crc);
    put32(&out, (e.Zip64 & kZip64Packed) ? kFull : packed.size());
    put32(&out, (e.Zip64 & kZip64Size) ? kFull : size);
    put16(&out, e.Name.size());
    put16(&out, extra.size() + e.LocalExtra.size());
    out += e.Name;
    out += extra;
    out += e.LocalExtra;
    out += packed;
    if (e.Descriptor == kSignedDescriptor) put32(&out, 0x08074b50);
    if (e.Descriptor != kNoDescriptor) {
      put32(&out, e.DescriptorCRC ? *e.DescriptorCRC : crc);
      if (e.Descriptor64) {
        put64(&out, packed.size());
        put64(&out, size);
      } else {
        put32(&out, packed.size());
        put32(&out, size);
      }
    }

    // The ZIP64 field comes first, so whatever a test puts in Extra follows it.
    const std::string cextra = extra + e.Extra;
    put32(&dir, 0x02014b50);
    put16(&dir, (std::uint16_t{e.Host} << 8) | 30);
    put16(&dir, need);
    put16(&dir, flags);
    put16(&dir, e.Method);
    put32(&dir, 0);
    put32(&dir, crc);
    put32(&dir, (e.Zip64 & kZip64Packed) ? kFull : packed.size());
    put32(&dir, (e.Zip64 & kZip64Size) ? kFull : size);
    put16(&dir, e.Name.size());
    put16(&dir, cextra.size());
    put16(&dir, e.Comment.size());
    put16(&dir, 0);  // disk
    put16(&dir, 0);  // internal attributes
    put32(&dir, e.Attrs);
    put32(&dir, (e.Zip64 & kZip64Offset) ? kFull : offset);
    dir += e.Name;
    dir += cextra;
    dir += e.Comment;
  }
  const std::uint64_t diroff = out.size();
  out += dir;
  const std::uint64_t n = entries.size();
  if (opts.Zip64End) {
    const std::uint64_t at = out.size();
    put32(&out, 0x06064b50);
    // The record's length without its first 12 bytes: 56 - 12 = 44.
    put64(&out, 44);
    put16(&out, 45);
    put16(&out, 45);
    put32(&out, 0);
    put32(&out, 0);
    put64(&out, n);
    put64(&out, n);
    put64(&out, dir.size());
    put64(&out, diroff);
    put32(&out, 0x07064b50);
    put32(&out, 0);
    put64(&out, at);
    put32(&out, 1);
  }
  put32(&out, 0x06054b50);
  put16(&out, 0);
  put16(&out, 0);
  // Saturated fields send the reader to the ZIP64 end record for the real values.
  put16(&out, opts.Zip64End ? 0xFFFF : n);
  put16(&out, opts.Zip64End ? 0xFFFF : n);
  put32(&out, opts.Zip64End ? kFull : dir.size());
  put32(&out, opts.Zip64End ? kFull : diroff);
  put16(&out, opts.Comment.size());
  out += opts.Comment;
  return out;
}

}  // namespace vorn
