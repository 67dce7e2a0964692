/*
 * Builds ZIP archives in memory with zipbytes, damages some of them, and checks that the reader
 * returns either the entries and data that went in or one exact error text. Most tests go through
 * readzip, which puts the bytes in a temporary directory and runs the reader's sequence: open the
 * archive, step with next, open an entry, read until nothing comes, close. Records and Descriptor
 * call the parsing functions on memory instead, with no file. The patch helpers write at fixed
 * offsets within ZIP records, so they depend on the exact layout that zipbytes produces.
 */
#include "zip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "testing.h"
#include "zipwriter.h"

namespace vorn {
namespace {

// Listed is what readzip saw: each entry and the data read from it.
struct Listed {
  std::vector<Entry> Entries;
  std::vector<std::string> Data;
};

// readzip writes bytes to dir/bundle.zip, lists it and reads every entry's data to its
// end in reads of chunk bytes; it returns the first error.
Error readzip(const TempDir& dir, const std::string& bytes, Listed* out = nullptr,
              std::size_t chunk = kChunk) {
  // Refused spells this name out in its expected errors, so the two must change together.
  const std::string path = dir.Path + "/bundle.zip";
  spit(path, bytes);
  File f;
  if (Error e = open(path, &f)) return e;
  std::uint64_t n = 0;
  if (Error e = size(f, &n)) return e;
  Zip z;
  if (Error e = open(f, n, &z)) return e;
  // One Data serves all entries of an archive, so reading several also covers opening it again
  // after close.
  Data d;
  // chunk must be at least 1: an empty buffer can receive nothing, and the loop below takes zero
  // bytes for the end of the data.
  std::vector<std::uint8_t> buf(chunk);
  for (;;) {
    Entry e;
    bool more = false;
    if (Error err = next(&z, &e, &more)) return err;
    if (!more) break;
    if (Error err = open(z, e, &d)) return err;
    std::string data;
    for (;;) {
      std::size_t got = 0;
      if (Error err = read(&d, buf, &got)) return err;
      if (got == 0) break;
      data.append(reinterpret_cast<const char*>(buf.data()), got);
    }
    // An error from close counts like one from read, so damage reported only at the end of an
    // entry still reaches the caller.
    if (Error err = close(&d)) return err;
    // An entry is listed only once its data was read in full and closed, which keeps Entries and
    // Data the same length, index for index. After an error, out still holds the entries before
    // the bad one.
    if (out) {
      out->Entries.push_back(e);
      out->Data.push_back(std::move(data));
    }
  }
  return none;
}

// The generator's output is fixed by the standard, so a seed gives the same bytes in each run.
// Such bytes hardly compress, so a deflated entry stays about n bytes long and its compressed side
// spans many reads too.
std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 r(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(r());
  return s;
}

// Each line ends in the length reached before it, 0, then 38 and so on, so the text compresses
// well without being one repeated block. The last line is cut to give exactly n bytes.
std::string text(std::size_t n) {
  std::string s;
  while (s.size() < n)
    s += "Contents/Resources/app/node_modules/" + std::to_string(s.size()) + "\n";
  s.resize(n);
  return s;
}

// Overwrites in place in little-endian order, as ZIP stores numbers: 0x1234 becomes 0x34, 0x12.
// The length of s does not change, so offsets computed before a patch still hold after it.
void patch16(std::string* s, std::size_t at, std::uint16_t v) {
  for (int i = 0; i < 2; i++) (*s)[at + i] = static_cast<char>(v >> (8 * i));
}
void patch32(std::string* s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; i++) (*s)[at + i] = static_cast<char>(v >> (8 * i));
}
std::uint32_t get32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  // The cast through uint8_t matters where char is signed: a byte 0xFF would otherwise widen to
  // 0xFFFFFFFF and spoil the bytes above it.
  for (int i = 0; i < 4; i++) v |= std::uint32_t{static_cast<std::uint8_t>(s[at + i])} << (8 * i);
  return v;
}

// An archive without a comment ends with its 22-byte end record.
std::size_t endat(const std::string& s) { return s.size() - 22; }
// Bytes 16 to 19 of the end record hold the directory's offset. With Zip64End they are saturated
// to 0xFFFFFFFF, so this works only on archives without a ZIP64 end record, and without a comment
// because of endat.
std::size_t dirat(const std::string& s) { return get32(s, endat(s) + 16); }

// patched builds an archive and changes it.
template <typename F>
std::string patched(const std::vector<ZipEntry>& entries, F change, const ZipOptions& o = {}) {
  std::string s = zipbytes(entries, o);
  change(&s);
  return s;
}

// The optional fields stay unset, so zipbytes derives the CRC-32, the size and the packed bytes
// from Data until a test overrides one.
ZipEntry file(std::string name, std::string data, std::uint16_t method = 0) {
  ZipEntry e;
  e.Name = std::move(name);
  e.Data = std::move(data);
  e.Method = method;
  return e;
}

TEST(Zip, ReadsWhatWasWritten) {
  ZipEntry big = file("Fenly.app/big", text(1200 * 1000), 8);
  ZipEntry random = file("Fenly.app/random", noise(700 * 1000, 1), 8);
  ZipEntry stored = file("Fenly.app/stored", noise(600 * 1000, 2));
  ZipEntry zero = file("Fenly.app/zero-crc", "data", 0);
  zero.CRC = 0;  // streaming writers leave it so; nothing to check against
  std::vector<ZipEntry> zip64;
  // The masks are 1, 2, 4 and 7: each field moved to the ZIP64 extra alone, then all three, since
  // the extra holds only the moved fields and a reader must work out which ones are there.
  for (int mask : {kZip64Size, kZip64Packed, kZip64Offset, 7}) {
    ZipEntry e = file("Fenly.app/z" + std::to_string(mask), text(5000), 8);
    e.Zip64 = mask;
    zip64.push_back(e);
  }
  std::vector<ZipEntry> descriptors;
  for (auto kind : {kSignedDescriptor, kBareDescriptor}) {
    for (bool wide : {false, true}) {
      // Two kinds, two widths and two methods give eight entries, d0 to d7, so each descriptor
      // form follows both stored and deflated data.
      for (std::uint16_t method : {0, 8}) {
        ZipEntry e = file("Fenly.app/d" + std::to_string(descriptors.size()), text(3000), method);
        e.Descriptor = kind;
        e.Descriptor64 = wide;
        descriptors.push_back(e);
      }
    }
  }
  // Records near the largest a directory record can be, so the window is refilled
  // with a record across its edge.
  std::vector<ZipEntry> wide;
  for (int i = 0; i < 4; i++) {
    ZipEntry e = file("Fenly.app/" + std::string(65000, 'a' + i), "x");
    // The field's length bytes fb ff mean 65531, and with its 4-byte header it fills the 65535
    // that a 16-bit length allows. With 46 fixed bytes, a name of 65010 and the comment, one
    // record takes 196126 bytes.
    e.Extra = std::string("\xfe\xca\xfb\xff", 4) + std::string(65531, 'e');
    e.Comment = std::string(65535, 'c');
    wide.push_back(e);
  }
  // The first compressed bytes come with the local header when it is no longer than
  // guessed; the others need a read of their own.
  std::vector<ZipEntry> locals;
  for (std::size_t n : {0, 100, 1000, 65535}) {
    for (std::size_t size : {10, 100000}) {
      ZipEntry e = file("Fenly.app/l" + std::to_string(locals.size()), noise(size, 4), 8);
      // This extra stands only in the local header, so the start of the data cannot be worked out
      // from the directory record; the reader has to take the length from the local header.
      e.LocalExtra = std::string(n, '\0');
      locals.push_back(e);
    }
  }
  const struct {
    const char* What;
    std::vector<ZipEntry> Entries;
    ZipOptions Options;
  } cases[] = {
      {"local extra fields of any length", locals, {}},
      {"no entries", {}, {}},
      {"stored and deflated, several chunks each", {big, random, stored}, {}},
      {"empty data", {file("Fenly.app/e0", ""), file("Fenly.app/e8", "", 8)}, {}},
      {"a zero CRC-32 without a descriptor", {zero}, {}},
      {"ZIP64 extra fields", zip64, {}},
      {"a ZIP64 end record", {big, file("Fenly.app/x", "x")}, {"", true}},
      {"the longest archive comment", {file("Fenly.app/x", "x")}, {std::string(65535, '#'), false}},
      {"data descriptors", descriptors, {}},
      {"name bytes as stored", {file("Fenly.app/\xff\x01 \xc3\xa9", "y")}, {}},
      {"the longest directory records", wide, {}},
  };
  for (const auto& c : cases) {
    // 4097 is one past a power of two, so the ends of the reads drift through the data instead of
    // falling on round offsets.
    for (std::size_t chunk : {kChunk, std::size_t{4097}}) {
      SCOPED_TRACE(std::string(c.What) + ", reads of " + std::to_string(chunk));
      TempDir dir;
      Listed got;
      ASSERT_EQ(std::nullopt, readzip(dir, zipbytes(c.Entries, c.Options), &got, chunk));
      // The counts must agree before the loop, which indexes got by the positions of c.Entries.
      ASSERT_EQ(c.Entries.size(), got.Entries.size());
      for (std::size_t i = 0; i < c.Entries.size(); i++) {
        EXPECT_EQ(c.Entries[i].Name, got.Entries[i].Name);
        EXPECT_EQ(c.Entries[i].Method, got.Entries[i].Method);
        EXPECT_EQ(c.Entries[i].Data.size(), got.Entries[i].Size);
        // Comparing inside EXPECT_TRUE keeps a failure from printing over a megabyte of data; the
        // name is shortened below for the same reason.
        EXPECT_TRUE(c.Entries[i].Data == got.Data[i])
            << "data of " << c.Entries[i].Name.substr(0, 20);
      }
    }
  }
}

TEST(Zip, Fields) {
  ZipEntry a = file("Fenly.app/a", "first", 0);
  ZipEntry b = file("Fenly.app/b", text(10000), 8);
  // Host, Attrs and Flags all differ from ZipEntry's defaults, so a reader that ignored one of
  // them would fail here. The mode 0120755 is a Unix symbolic link, kept in the upper 16 bits of
  // the attributes.
  b.Host = 19;
  b.Attrs = (0120755u << 16) | 0x20;
  b.Flags = 1 << 11;
  b.Zip64 = 7;
  TempDir dir;
  Listed got;
  ASSERT_EQ(std::nullopt, readzip(dir, zipbytes({a, b}), &got));
  ASSERT_EQ(2u, got.Entries.size());
  const Entry& e = got.Entries[1];
  EXPECT_EQ(19, e.Host);
  EXPECT_EQ(b.Attrs, e.Attrs);
  EXPECT_EQ(1 << 11, e.Flags);
  EXPECT_EQ(8, e.Method);
  EXPECT_EQ(crcof(b.Data), e.CRC);
  EXPECT_EQ(deflated(b.Data).size(), e.Packed);
  EXPECT_EQ(10000u, e.Size);
  // The entry before b takes 30 header bytes, 11 of name and 5 of data, so b starts at 46. With
  // Zip64 = 7 the 32-bit offset is saturated, and 46 can come only from the ZIP64 field.
  EXPECT_EQ(30u + a.Name.size() + a.Data.size(), e.Offset);

  // One to three bytes after the last extra-field record are padding, not a record:
  // the ZIP64 values before them still count.
  for (std::size_t pad = 1; pad <= 3; pad++) {
    SCOPED_TRACE(pad);
    ZipEntry p = b;
    // zipbytes writes Extra after the ZIP64 field, so these bytes end up behind it. A record needs
    // 4 bytes for its id and length alone.
    p.Extra = std::string(pad, '\0');
    TempDir fresh;
    Listed padded;
    ASSERT_EQ(std::nullopt, readzip(fresh, zipbytes({a, p}), &padded));
    ASSERT_EQ(2u, padded.Entries.size());
    EXPECT_EQ(10000u, padded.Entries[1].Size);
    EXPECT_EQ(deflated(b.Data).size(), padded.Entries[1].Packed);
  }
}

TEST(Zip, Records) {
  // The record readers work on bytes alone.
  const std::string s =
      zipbytes({file("Fenly.app/a", "first"), file("Fenly.app/bb", "x", 8)}, {"note", false});
  auto bytes = [&](std::size_t at, std::size_t n) {
    return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()) + at, n);
  };
  End end;
  ASSERT_EQ(std::nullopt, endrecord(bytes(0, s.size()), s.size(), &end));
  // Two fixed parts of 46 bytes and names of 11 and 12 bytes make 115; neither entry has an extra
  // field or a comment.
  const std::size_t dirlen = 2 * 46 + 11 + 12;
  EXPECT_EQ(2u, end.Count);
  EXPECT_EQ(dirlen, end.Size);
  EXPECT_EQ(s.size() - 22 - 4 - dirlen, end.Offset);
  EXPECT_FALSE(end.Zip64);
  // Only the tail is needed; a tail cut inside the end record is not enough.
  EXPECT_EQ(std::nullopt, endrecord(bytes(s.size() - 26, 26), s.size(), &end));
  // The end record and the 4-byte comment take 26 bytes, so a tail of 25 lacks the first byte of
  // the signature.
  EXPECT_EQ("no end of central directory record",
            endrecord(bytes(s.size() - 25, 25), s.size(), &end).value_or(""));

  Bytes dir = bytes(end.Offset, end.Size);
  Entry a, b;
  // entry takes one record off the front of dir, so the second call starts where the first stopped
  // and dir must end up empty. The number passed is the one that error texts quote.
  ASSERT_EQ(std::nullopt, entry(&dir, 1, &a));
  ASSERT_EQ(std::nullopt, entry(&dir, 2, &b));
  EXPECT_TRUE(dir.empty());
  EXPECT_EQ("Fenly.app/a", a.Name);
  EXPECT_EQ("Fenly.app/bb", b.Name);
  // The record is 46 + 11 = 57 bytes long. 0 and 45 cut the fixed part, 46 leaves no name, and 56
  // lacks the name's last byte.
  for (std::size_t n : {0, 45, 46, 56}) {
    Bytes cut = bytes(end.Offset, n);
    EXPECT_EQ("truncated directory entry 1", entry(&cut, 1, &a).value_or(""));
  }

  std::uint64_t start = 0;
  // The 30 fixed bytes are enough, as the name's length is among them and the name itself need not
  // be passed. The third argument is the limit the data must stay within; the last check below
  // sets it one byte short of the data's end.
  ASSERT_EQ(std::nullopt, header(bytes(b.Offset, 30), b, s.size(), &start));
  EXPECT_EQ(b.Offset + 30 + b.Name.size(), start);
  EXPECT_EQ("Fenly.app/bb: truncated local header",
            header(bytes(b.Offset, 29), b, s.size(), &start).value_or(""));
  EXPECT_EQ("Fenly.app/bb: data outside the archive",
            header(bytes(b.Offset, 30), b, start + b.Packed - 1, &start).value_or(""));
}

TEST(Zip, ManyEntries) {
  // A directory several windows long.
  std::vector<ZipEntry> entries;
  // Each directory record is 46 bytes plus a name of 211 to 214, about 779 KB in all.
  for (int i = 0; i < 3000; i++) {
    entries.push_back(file("Fenly.app/" + std::string(200, 'n') + std::to_string(i), ""));
  }
  TempDir dir;
  Listed got;
  ASSERT_EQ(std::nullopt, readzip(dir, zipbytes(entries), &got));
  ASSERT_EQ(entries.size(), got.Entries.size());
  for (std::size_t i = 0; i < entries.size(); i++) EXPECT_EQ(entries[i].Name, got.Entries[i].Name);
}

TEST(Zip, ByteByByte) {
  const std::string data = text(20000);
  for (std::uint16_t method : {0, 8}) {
    SCOPED_TRACE(method);
    TempDir dir;
    Listed got;
    // With reads of one byte, the reader has to carry its position and its inflate state across
    // 20000 calls.
    ASSERT_EQ(std::nullopt, readzip(dir, zipbytes({file("Fenly.app/x", data, method)}), &got, 1));
    EXPECT_TRUE(data == got.Data[0]);
  }
}

TEST(Zip, Descriptor) {
  const std::uint32_t sig = 0x08074b50;
  // Joins the words in little-endian order, as a descriptor stores them.
  auto le = [](std::initializer_list<std::uint32_t> words) {
    std::string s;
    for (std::uint32_t w : words) {
      for (int i = 0; i < 4; i++) s.push_back(static_cast<char>(w >> (8 * i)));
    }
    return s;
  };
  // descriptor gets only the bytes and the expected CRC-32, so it accepts a match in either form.
  // Take {sig, 5, 5} with sig as the CRC-32: read as signed, the CRC-32 would be 5 and fail; read
  // as bare, the first word matches.
  const struct {
    const char* What;
    std::string Bytes;
    std::uint32_t CRC;
    bool Want;
  } cases[] = {
      {"bare", le({0x1234, 5, 5}), 0x1234, true},
      {"signed", le({sig, 0x1234, 5, 5}), 0x1234, true},
      {"signed, the CRC-32 alone left", le({sig, 0x1234}), 0x1234, true},
      {"a CRC-32 equal to the signature", le({sig, 5, 5}), sig, true},
      {"bare, other CRC-32", le({0x1235, 5, 5}), 0x1234, false},
      {"signed, other CRC-32", le({sig, 0x1235, 5, 5}), 0x1234, false},
      {"signature without a CRC-32", le({sig}), 0x1234, false},
      {"cut", "\x34\x12", 0x1234, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    Bytes b(reinterpret_cast<const std::uint8_t*>(c.Bytes.data()), c.Bytes.size());
    EXPECT_EQ(c.Want, descriptor(b, c.CRC));
  }
}

TEST(Zip, Refused) {
  const std::string data = text(3000);
  ZipEntry a = file("a", data);
  ZipEntry a8 = file("a", data, 8);
  // The entry is taken by value, so a change made for one row leaves a and a8 as they were for the
  // rows after it.
  auto with = [](ZipEntry e, auto change) {
    change(&e);
    return e;
  };
  // The patches use these offsets. End record: 4 disk, 8 and 10 entry counts, 12 directory size,
  // 16 directory offset, and the comment length in the last two bytes before the comment.
  // Directory record: 20 packed size, 34 disk, 42 local header offset. Local header: 26 name
  // length.
  const struct {
    const char* Defect;
    std::string Bytes;
    const char* Want;
  } cases[] = {
      {"not an archive", "hello, world: not an archive at all",
       "bundle.zip: no end of central directory record"},
      {"empty file", "", "bundle.zip: no end of central directory record"},
      {"a comment that does not fit",
       patched({a}, [](std::string* s) { patch16(s, s->size() - 2, 1); }),
       "bundle.zip: no end of central directory record"},
      {"a comment longer than its length",
       patched({a}, [](std::string* s) { patch16(s, s->size() - 5, 2); }, {"abc", false}),
       "bundle.zip: no end of central directory record"},
      {"a second disk", patched({a}, [](std::string* s) { patch16(s, endat(*s) + 4, 1); }),
       "bundle.zip: several disks"},
      {"entries on other disks", patched({a}, [](std::string* s) { patch16(s, endat(*s) + 8, 0); }),
       "bundle.zip: several disks"},
      {"a directory past the end record",
       patched({a}, [](std::string* s) { patch32(s, endat(*s) + 16, dirat(*s) + 1); }),
       "bundle.zip: directory outside the archive"},
      {"a directory longer than the archive",
       patched({a}, [](std::string* s) { patch32(s, endat(*s) + 12, 0xFFFFFF00); }),
       "bundle.zip: directory outside the archive"},
      {"more entries than the directory can hold",
       patched({a},
               [](std::string* s) {
                 // Both counts change together, because counts that differ are refused as several
                 // disks, as an earlier row shows. The single record has 46 + 1 = 47 bytes, and
                 // two records need at least 92.
                 patch16(s, endat(*s) + 8, 2);
                 patch16(s, endat(*s) + 10, 2);
               }),
       "bundle.zip: directory of 47 bytes cannot hold 2 entries"},
      {"fewer entries than the directory holds",
       patched({a, a8},
               [](std::string* s) {
                 // The directory holds two records of 47 bytes, so 47 bytes are left over after
                 // the one entry announced.
                 patch16(s, endat(*s) + 8, 1);
                 patch16(s, endat(*s) + 10, 1);
               }),
       "bundle.zip: directory longer than its 1 entries"},
      {"a bad directory signature", patched({a}, [](std::string* s) { (*s)[dirat(*s)] = 'X'; }),
       "bundle.zip: bad signature in directory entry 1"},
      {"a record cut by the end of the directory",
       patched({file("ab", "")}, [](std::string* s) { patch32(s, endat(*s) + 12, 47); }),
       "bundle.zip: truncated directory entry 1"},
      {"a directory record on another disk",
       patched({a}, [](std::string* s) { patch16(s, dirat(*s) + 34, 1); }),
       "bundle.zip: a: several disks"},
      {"a saturated size without its ZIP64 field",
       zipbytes({with(a, [](ZipEntry* e) { e->Size = 0xFFFFFFFF; })}),
       "bundle.zip: a: bad ZIP64 extra field"},
      {"an extra field longer than its room",
       zipbytes({with(a,
                      [](ZipEntry* e) {
                        // The field has id 9 and claims 5 bytes, but only the two of "ab" follow.
                        // The explicit length 6 is needed because the literal contains zero bytes.
                        e->Extra = std::string(
                            "\x09\x00\x05\x00"
                            "ab",
                            6);
                      })}),
       "bundle.zip: a: bad extra field"},
      {"two ZIP64 fields",
       zipbytes({with(a,
                      [](ZipEntry* e) {
                        // The flag makes zipbytes write a correct ZIP64 field, and Extra adds a
                        // second with the same id 1 and 8 bytes of its own. Each is well formed;
                        // only the repetition is refused.
                        e->Zip64 = kZip64Size;
                        e->Extra = std::string("\x01\x00\x08\x00", 4) + std::string(8, '\0');
                      })}),
       "bundle.zip: a: two ZIP64 extra fields"},
      {"a bad ZIP64 end record",
       patched({a}, [](std::string* s) { (*s)[s->size() - 22 - 20 - 56] = 'X'; }, {"", true}),
       "bundle.zip: bad ZIP64 end record"},
      {"a ZIP64 end record apart from its locator",
       patched({a},
               [](std::string* s) {
                 // The 20-byte locator stands before the 22-byte end record, and its byte 8 starts
                 // the offset of the 56-byte ZIP64 end record. The true value is the archive's
                 // size less 98; this one is a byte lower.
                 patch32(s, s->size() - 22 - 20 + 8, s->size() - 22 - 20 - 56 - 1);
               },
               {"", true}),
       "bundle.zip: bad ZIP64 end record"},
      {"a ZIP64 locator past the archive",
       patched({a}, [](std::string* s) { patch32(s, s->size() - 22 - 20 + 8, 0x7FFFFFFF); },
               {"", true}),
       "bundle.zip: ZIP64 end record outside the archive"},
      {"a ZIP64 locator counting two disks",
       patched({a}, [](std::string* s) { patch32(s, s->size() - 22 - 4, 2); }, {"", true}),
       "bundle.zip: several disks"},

      {"a CRC-32 mismatch, stored",
       zipbytes({with(a, [&](ZipEntry* e) { e->CRC = crcof(data) ^ 1; })}),
       "bundle.zip: a: CRC-32 mismatch"},
      {"a CRC-32 mismatch, deflated",
       zipbytes({with(a8, [&](ZipEntry* e) { e->CRC = crcof(data) ^ 0x80000000; })}),
       "bundle.zip: a: CRC-32 mismatch"},
      {"a zero CRC-32 with a descriptor",
       zipbytes({with(a8,
                      [](ZipEntry* e) {
                        // Without a descriptor a recorded zero is accepted unchecked, as
                        // ReadsWhatWasWritten shows; with one it is compared. DescriptorCRC is
                        // unset, so the descriptor repeats the zero and agrees with the directory,
                        // and the data alone gives the mismatch.
                        e->CRC = 0;
                        e->Descriptor = kBareDescriptor;
                      })}),
       "bundle.zip: a: CRC-32 mismatch"},
      {"a descriptor with another CRC-32",
       zipbytes({with(a,
                      [&](ZipEntry* e) {
                        e->Descriptor = kBareDescriptor;
                        // The directory keeps the true CRC-32, so the data itself passes and only
                        // the descriptor behind it disagrees.
                        e->DescriptorCRC = crcof(data) + 1;
                      })}),
       "bundle.zip: a: data descriptor CRC-32 mismatch"},
      {"a signed descriptor with another CRC-32",
       zipbytes({with(a8,
                      [&](ZipEntry* e) {
                        e->Descriptor = kSignedDescriptor;
                        e->Descriptor64 = true;
                        e->DescriptorCRC = crcof(data) + 1;
                      })}),
       "bundle.zip: a: data descriptor CRC-32 mismatch"},
      {"more data than declared, stored",
       zipbytes({with(a, [&](ZipEntry* e) { e->Size = data.size() - 1; })}),
       "bundle.zip: a: data longer than its declared size"},
      {"more data than declared, deflated",
       zipbytes({with(a8, [&](ZipEntry* e) { e->Size = data.size() - 1; })}),
       "bundle.zip: a: data longer than its declared size"},
      {"an empty declared size, deflated", zipbytes({with(a8, [&](ZipEntry* e) { e->Size = 0; })}),
       "bundle.zip: a: data longer than its declared size"},
      {"less data than declared, stored",
       zipbytes({with(a, [&](ZipEntry* e) { e->Size = data.size() + 1; })}),
       "bundle.zip: a: data shorter than its declared size"},
      {"less data than declared, deflated",
       zipbytes({with(a8, [&](ZipEntry* e) { e->Size = data.size() + 1; })}),
       "bundle.zip: a: data shorter than its declared size"},
      {"an unknown method", zipbytes({with(a, [](ZipEntry* e) { e->Method = 12; })}),
       "bundle.zip: a: unsupported method 12"},
      {"encryption", zipbytes({with(a, [](ZipEntry* e) { e->Flags = 1; })}),
       "bundle.zip: a: encrypted"},
      {"a bad local header", patched({a}, [](std::string* s) { (*s)[0] = 'X'; }),
       "bundle.zip: a: bad local header"},
      {"a local header past the end",
       patched({a}, [](std::string* s) { patch32(s, dirat(*s) + 42, s->size() - 10); }),
       "bundle.zip: a: truncated local header"},
      {"a local name longer than the archive",
       patched({a}, [](std::string* s) { patch16(s, 26, 0xFFFF); }),
       "bundle.zip: a: truncated local header"},
      {"data past the end",
       patched({a}, [](std::string* s) { patch32(s, dirat(*s) + 20, s->size()); }),
       "bundle.zip: a: data outside the archive"},
      {"an invalid deflate stream",
       zipbytes({with(a8, [](ZipEntry* e) { e->Packed = "\xff\xff\xff\xff"; })}),
       "bundle.zip: a: invalid deflate data"},
      {"a deflate stream cut short",
       zipbytes({with(file("a", noise(100000, 3), 8),
                      [](ZipEntry* e) { e->Packed = deflated(e->Data).substr(0, 50000); })}),
       "bundle.zip: a: truncated deflate data"},
  };
  // An archive that is read without complaint gives "no error", which matches no expected text and
  // so fails its row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Defect);
    TempDir dir;
    // Errors name the archive by the path it was opened with.
    EXPECT_EQ(dir.Path + "/" + c.Want, readzip(dir, c.Bytes).value_or("no error"));
  }
}

// A small archive touching every record kind: stored, deflated, descriptors, ZIP64.
std::string small(bool zip64end) {
  ZipEntry d = file("Fenly.app/", "");
  d.Attrs = 040755u << 16;
  ZipEntry s = file("Fenly.app/s", "stored text");
  // The stored entry gets a signed descriptor with 32-bit sizes and the next a bare one with
  // 64-bit sizes, so two different forms are covered in few bytes.
  s.Descriptor = kSignedDescriptor;
  ZipEntry z = file("Fenly.app/z", text(300), 8);
  z.Zip64 = 7;
  z.Descriptor = kBareDescriptor;
  z.Descriptor64 = true;
  return zipbytes({d, s, z}, {"comment", zip64end});
}

TEST(Zip, EveryPrefixFails) {
  for (bool zip64end : {false, true}) {
    const std::string whole = small(zip64end);
    TempDir dir;
    // The whole archive has to be readable first, or the failures of its prefixes would prove
    // nothing.
    ASSERT_EQ(std::nullopt, readzip(dir, whole));
    // Even the longest prefix loses the last byte of the archive comment, whose recorded length
    // then no longer fits.
    for (std::size_t n = 0; n < whole.size(); n++) {
      SCOPED_TRACE(n);
      EXPECT_NE(std::nullopt, readzip(dir, whole.substr(0, n)));
    }
  }
}

TEST(Zip, DamagedBytes) {
  // Any byte changed anywhere: an error or a consistent reading, never a read astray
  // (the sanitizer builds watch for that).
  const std::string whole = small(true);
  TempDir dir;
  for (std::size_t i = 0; i < whole.size(); i++) {
    // 0x00 and 0xFF may equal the byte already there, leaving the archive intact; flipping the
    // lowest bit changes it in each case.
    for (int v : {0x00, 0xFF, static_cast<std::uint8_t>(whole[i]) ^ 0x01}) {
      std::string s = whole;
      s[i] = static_cast<char>(v);
      Listed got;
      // An error is a good outcome here. Only archives still accepted go on to the check that each
      // declared size equals the number of bytes delivered.
      if (readzip(dir, s, &got)) continue;
      SCOPED_TRACE(i);
      for (std::size_t k = 0; k < got.Entries.size(); k++) {
        EXPECT_EQ(got.Entries[k].Size, got.Data[k].size());
      }
    }
  }
}

}  // namespace
}  // namespace vorn
