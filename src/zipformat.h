// The ZIP format's constants (PKWARE APPNOTE), shared by the reader and the packer:
// record signatures, the lengths of the records' fixed parts, and the offsets of the
// fields read from them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::zipformat {

// Signatures: APPNOTE 4.3.7, 4.3.9.3, 4.3.12, 4.3.14, 4.3.15, 4.3.16.
inline constexpr std::uint32_t kLocalSig = 0x04034b50;
inline constexpr std::uint32_t kDescriptorSig = 0x08074b50;
inline constexpr std::uint32_t kCentralSig = 0x02014b50;
inline constexpr std::uint32_t kEnd64Sig = 0x06064b50;
inline constexpr std::uint32_t kLocatorSig = 0x07064b50;
inline constexpr std::uint32_t kEndSig = 0x06054b50;

// Lengths of the fixed parts, variable fields excluded.
inline constexpr std::size_t kLocalLen = 30;      // local file header
inline constexpr std::size_t kCentralLen = 46;    // central directory record
inline constexpr std::size_t kEnd64Len = 56;      // ZIP64 end record, extensible data excluded
inline constexpr std::size_t kEnd64Counted = 12;  // leading bytes its own length leaves out
inline constexpr std::size_t kLocatorLen = 20;    // ZIP64 end of central directory locator
inline constexpr std::size_t kEndLen = 22;        // end of central directory record
inline constexpr std::size_t kMaxComment = 0xFFFF;

// APPNOTE 4.4.4: general purpose bit flags.
inline constexpr std::uint16_t kEncrypted = 1 << 0;
inline constexpr std::uint16_t kDescriptor = 1 << 3;  // a data descriptor follows the data
inline constexpr std::uint16_t kUtf8 = 1 << 11;       // the name is UTF-8
// APPNOTE 4.3.9: a data descriptor is the CRC-32 and both sizes (4 bytes each, or 8 in
// ZIP64), after an optional signature.
inline constexpr std::size_t kDescriptorLen = 12, kDescriptorLen64 = 20, kDescriptorSigLen = 4;

// APPNOTE 4.4.8: a saturated field says "the value is in the ZIP64 extra field".
inline constexpr std::uint32_t kFull32 = 0xFFFFFFFF;
inline constexpr std::uint16_t kFull16 = 0xFFFF;
inline constexpr std::uint16_t kZip64Extra = 0x0001;  // APPNOTE 4.5.3: its header id
inline constexpr std::size_t kExtraHead = 4;          // an extra block's id and length

// Offsets in the local file header (APPNOTE 4.3.7).
inline constexpr std::size_t kLocalNameLen = 26;
inline constexpr std::size_t kLocalExtraLen = 28;

// Offsets in the central directory record (APPNOTE 4.3.12).
inline constexpr std::size_t kCentralMadeBy = 4;
inline constexpr std::size_t kCentralFlags = 8;
inline constexpr std::size_t kCentralMethod = 10;
inline constexpr std::size_t kCentralCRC = 16;
inline constexpr std::size_t kCentralPacked = 20;
inline constexpr std::size_t kCentralSize = 24;
inline constexpr std::size_t kCentralNameLen = 28;
inline constexpr std::size_t kCentralExtraLen = 30;
inline constexpr std::size_t kCentralCommentLen = 32;
inline constexpr std::size_t kCentralDisk = 34;
inline constexpr std::size_t kCentralAttrs = 38;
inline constexpr std::size_t kCentralOffset = 42;

// Offsets in the ZIP64 end record (APPNOTE 4.3.14).
inline constexpr std::size_t kEnd64Length = 4;
inline constexpr std::size_t kEnd64Disk = 16;
inline constexpr std::size_t kEnd64DirDisk = 20;
inline constexpr std::size_t kEnd64OnDisk = 24;
inline constexpr std::size_t kEnd64Count = 32;
inline constexpr std::size_t kEnd64DirSize = 40;
inline constexpr std::size_t kEnd64DirOffset = 48;

// Offsets in the ZIP64 end locator (APPNOTE 4.3.15).
inline constexpr std::size_t kLocatorDisk = 4;
inline constexpr std::size_t kLocatorEnd64 = 8;
inline constexpr std::size_t kLocatorDisks = 16;

// Offsets in the end of central directory record (APPNOTE 4.3.16).
inline constexpr std::size_t kEndDisk = 4;
inline constexpr std::size_t kEndDirDisk = 6;
inline constexpr std::size_t kEndOnDisk = 8;
inline constexpr std::size_t kEndCount = 10;
inline constexpr std::size_t kEndDirSize = 12;
inline constexpr std::size_t kEndDirOffset = 16;
inline constexpr std::size_t kEndCommentLen = 20;

// APPNOTE 4.4.2: the host byte of version made by.
inline constexpr std::uint8_t kHostMSDOS = 0, kHostUnix = 3, kHostNTFS = 11, kHostVFAT = 14,
                              kHostOSX = 19;
// kPackVersion is the low byte of version made by that vorn-release pack writes (6.3),
// which tells check that an archive came from pack.
inline constexpr std::uint8_t kPackVersion = 63;
// APPNOTE 4.4.15: external attributes. With a Unix host the high 16 bits are a mode,
// whose type field says what the entry is; the low byte holds the MS-DOS attributes.
inline constexpr std::uint32_t kModeType = 0xF000, kModeDir = 0x4000, kModeFile = 0x8000,
                               kModeLink = 0xA000;
inline constexpr std::uint32_t kDosReadOnly = 0x01, kDosDir = 0x10;

}  // namespace vorn::zipformat
