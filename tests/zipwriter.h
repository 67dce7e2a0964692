// zipbytes: a small ZIP writer for tests, able to write the archives a reader must refuse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// ZipDescriptor is the data descriptor that follows an entry's data, if any.
enum ZipDescriptor { kNoDescriptor, kSignedDescriptor, kBareDescriptor };

// ZipEntry is one entry to write; the defaults make a stored Unix file with mode 0644.
struct ZipEntry {
  std::string Name;
  std::string Data;
  std::uint16_t Method = 0;  // 8 deflates Data with zlib; any other number stores it as is
  std::uint8_t Host = 3;     // the high byte of version made by
  std::uint32_t Attrs = 0100644u << 16;
  std::uint16_t Flags = 0;  // added to the flags the writer sets itself
  ZipDescriptor Descriptor = kNoDescriptor;
  bool Descriptor64 = false;  // 64-bit sizes in the descriptor
  int Zip64 = 0;              // kZip64Size | kZip64Packed | kZip64Offset: moved to the ZIP64 extra
  std::optional<std::string> Packed;           // the compressed bytes, instead of Data's
  std::optional<std::uint32_t> CRC;            // the recorded CRC-32, instead of the true one
  std::optional<std::uint32_t> DescriptorCRC;  // the descriptor's, instead of the recorded one
  std::optional<std::uint64_t> Size;           // the declared size, instead of Data's length
  std::string Extra;                           // appended to the directory record's extra field
  std::string LocalExtra;                      // appended to the local header's extra field
  std::string Comment;                         // the directory record's comment
};

inline constexpr int kZip64Size = 1, kZip64Packed = 2, kZip64Offset = 4;

// ZipOptions shape the end of the archive.
struct ZipOptions {
  std::string Comment;
  bool Zip64End = false;  // a ZIP64 end record and locator, the end record saturated
};

// zipbytes writes entries, in order, as one archive.
std::string zipbytes(const std::vector<ZipEntry>& entries, const ZipOptions& opts = {});
// deflated is data compressed as a raw deflate stream.
std::string deflated(std::string_view data);
// crcof is the CRC-32 of data, by zlib.
std::uint32_t crcof(std::string_view data);

}  // namespace vorn
