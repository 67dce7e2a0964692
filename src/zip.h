// The ZIP archive reader (PKWARE APPNOTE): the end records, the central directory
// streamed through a fixed window, and entry data, stored or deflated, checked against
// its declared size and CRC-32. It reads the archive only by offset, so it never
// depends on or moves a file position, and its memory does not grow with the archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bytes.h"
#include "error.h"
#include "files.h"
#include "inflate.h"

namespace vorn {

// kChunk is the size of the window that streams the directory and of one compressed read.
inline constexpr std::size_t kChunk = 256 * 1024;

// End is what the end records say about the central directory.
struct End {
  std::uint64_t Count = 0;   // entries in the directory
  std::uint64_t Offset = 0;  // where the directory starts
  std::uint64_t Size = 0;    // its length in bytes
  std::uint64_t At = 0;      // where the end records start; the directory lies before
  bool Zip64 = false;        // a ZIP64 end record at Zip64At holds the real values
  std::uint64_t Zip64At = 0;
};

// Entry is one central directory record, its 32-bit fields widened by the ZIP64 extra field.
struct Entry {
  std::string Name;          // the stored bytes, never re-encoded
  std::uint8_t Host = 0;     // the high byte of version made by
  std::uint8_t Made = 0;     // its low byte: the APPNOTE version of the tool that wrote it
  std::uint32_t Attrs = 0;   // external file attributes
  std::uint16_t Flags = 0;   // general purpose bit flags
  std::uint16_t Method = 0;  // 0 stored, 8 deflated
  std::uint32_t CRC = 0;
  std::uint64_t Packed = 0;  // compressed size
  std::uint64_t Size = 0;    // uncompressed size, as declared
  std::uint64_t Offset = 0;  // of the local header
};

// endrecord finds the end of central directory record in tail, the last tail.size()
// bytes of an archive of size bytes, and notes a ZIP64 locator just before it; an
// absent record, several disks or a directory outside the archive is an error.
Error endrecord(Bytes tail, std::uint64_t size, End* out);
// entry reads the central directory record at the front of *in, the index-th (from 1).
Error entry(Bytes* in, std::uint64_t index, Entry* out);
// supported refuses an entry we cannot read: encrypted, or neither stored nor deflated.
Error supported(const Entry& e);
// header checks e's local header, whose fixed 30 bytes are head, and finds where its
// data starts in an archive of size bytes; the data must lie inside the archive.
Error header(Bytes head, const Entry& e, std::uint64_t size, std::uint64_t* start);
// descriptor checks the data descriptor at the front of d (4 to 8 bytes, with or
// without its signature) against the directory's CRC-32.
bool descriptor(Bytes d, std::uint32_t crc);

// Zip is an open archive and the window through which next streams its directory.
struct Zip {
  const File* Archive = nullptr;
  std::string Name;  // the archive as it was named, for messages
  std::uint64_t Size = 0;
  End Dir;
  std::vector<std::uint8_t> Window;
  std::size_t Pos = 0;        // next unread byte in Window
  std::size_t Fill = 0;       // end of the valid bytes in Window
  std::uint64_t Fetched = 0;  // directory bytes read into Window so far
  std::uint64_t Listed = 0;   // entries returned by next so far
};

// open reads the end records of f, an archive of size bytes; f must outlive *out.
Error open(const File& f, std::uint64_t size, Zip* out);
// next reads the next entry in directory order into *out, or sets *more to false after
// the last; a record that is cut, malformed or does not fill the directory is an error.
Error next(Zip* z, Entry* out, bool* more);

// Data reads one entry's data; open reuses its buffer and inflate state for the next entry.
struct Data {
  const Zip* Archive = nullptr;
  std::string Name;  // the entry's, for messages
  std::uint16_t Flags = 0;
  std::uint16_t Method = 0;
  std::uint32_t Want = 0;  // the directory's CRC-32
  std::uint32_t CRC = 0;   // of the bytes yielded so far
  std::uint64_t Next = 0;  // archive offset of the next compressed byte to read
  std::uint64_t Left = 0;  // compressed bytes not yet read
  std::uint64_t Size = 0;  // declared uncompressed size
  std::uint64_t Out = 0;   // bytes yielded so far
  bool Open = false;
  bool Done = false;             // the end was reached and verified
  std::vector<std::uint8_t> In;  // compressed input
  Bytes Pending;                 // the part of In not yet decoded
  Inflater Z;
};

// open finds e's data through its local header and gets *out ready to read it.
Error open(const Zip& z, const Entry& e, Data* out);
// read yields the next bytes of the data into the front of buf, *got of them, at most
// buf.size(); 0 after the end. It fails once the data exceeds its declared size, and at
// the end when it falls short of it or the CRC-32 does not match; data that is not read
// to its end is never verified.
Error read(Data* d, std::span<std::uint8_t> buf, std::size_t* got);
// close ends the reading of d; its buffers stay for the next open.
Error close(Data* d);

}  // namespace vorn
