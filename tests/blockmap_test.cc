#include "blockmap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <set>

#include "testing.h"
#include "zipwriter.h"

namespace vorn {
namespace {

std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 r(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(r());
  return s;
}

ZipEntry file(const std::string& name, const std::string& data, std::uint16_t method = 0) {
  ZipEntry e;
  e.Name = name;
  e.Data = data;
  e.Method = method;
  return e;
}

std::uint64_t le(const std::string& s, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

void setle(std::string* s, std::size_t at, int n, std::uint64_t v) {
  for (int i = 0; i < n; i++) (*s)[at + i] = static_cast<char>(v >> (8 * i));
}

// relocate rewrites the local header offsets of a small archive (no ZIP64, no comment)
// and its directory's offset: each is replaced by what move makes of it; the directory
// is record number -1.
void relocate(std::string* zip, const std::function<std::uint64_t(int, std::uint64_t)>& move) {
  const std::size_t end = zip->size() - 22;
  const std::uint64_t count = le(*zip, end + 10, 2);
  std::size_t p = le(*zip, end + 16, 4);
  for (std::uint64_t i = 0; i < count; i++) {
    setle(zip, p + 42, 4, move(static_cast<int>(i), le(*zip, p + 42, 4)));
    p += 46 + le(*zip, p + 28, 2) + le(*zip, p + 30, 2) + le(*zip, p + 32, 2);
  }
  setle(zip, end + 16, 4, move(-1, le(*zip, end + 16, 4)));
}

// spliced inserts junk at offset at and moves every offset behind it accordingly, so
// that the directory still finds every record: the junk is all that is wrong.
std::string spliced(std::string zip, std::size_t at, const std::string& junk) {
  relocate(&zip, [&](int, std::uint64_t off) { return off >= at ? off + junk.size() : off; });
  return zip.insert(at, junk);
}

struct Mapped {
  Error Failure;
  Blockmap Map;
};

Mapped mapof(const std::string& bytes) {
  TempDir dir;
  const std::string path = dir.Path + "/bundle.zip";
  spit(path, bytes);
  Mapped m;
  m.Failure = blocks(path, &m.Map);
  return m;
}

// tiles checks what makes a map usable: blocks end to end over the whole archive, each
// with the digest of its bytes, local records first and the directory last.
void tiles(const std::string& bytes, const Blockmap& m) {
  ASSERT_EQ(bytes.size(), m.Size);
  EXPECT_EQ(sha256hex(bytes), m.SHA256);
  ASSERT_FALSE(m.Blocks.empty());
  std::uint64_t pos = 0;
  for (std::size_t i = 0; i < m.Blocks.size(); i++) {
    const Block& b = m.Blocks[i];
    ASSERT_EQ(pos, b.Offset) << "block " << i;
    ASSERT_GT(b.Size, 0u) << "block " << i;
    ASSERT_LE(b.Size, bytes.size() - pos) << "block " << i;
    const std::string part = bytes.substr(b.Offset, b.Size);
    EXPECT_EQ(sha256hex(part), b.SHA256) << "block " << i;
    // The directory, or the end record when the directory is empty, comes last.
    const bool last = i + 1 == m.Blocks.size();
    const char* want = !last ? "PK\3\4" : m.Blocks.size() > 1 ? "PK\1\2" : "PK\5\6";
    EXPECT_EQ(want, part.substr(0, 4)) << "block " << i;
    pos += b.Size;
  }
  EXPECT_EQ(bytes.size(), pos);
}

TEST(Blockmap, TilesTheArchiveRecordByRecord) {
  const std::string data = noise(3000, 1);
  const std::vector<ZipEntry> entries = {
      file("Fenly.app/", ""),
      file("Fenly.app/a", data),
      file("Fenly.app/b", std::string(5000, 'b'), 8),
      file("Fenly.app/empty", ""),
  };
  struct Case {
    const char* Name;
    std::string Bytes;
  } cases[] = {
      {"plain", zipbytes(entries)},
      {"comment", zipbytes(entries, {"a comment", false})},
      {"zip64 end records", zipbytes(entries, {"", true})},
      {"no entries", zipbytes({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Mapped m = mapof(c.Bytes);
    ASSERT_EQ(none, m.Failure);
    tiles(c.Bytes, m.Map);
    EXPECT_EQ(c.Name == std::string("no entries") ? 1 : entries.size() + 1, m.Map.Blocks.size());
  }
}

TEST(Blockmap, FollowsArchiveOrderNotDirectoryOrder) {
  // The directory lists b before a; the map lists the records where they lie.
  std::string z = zipbytes({file("Fenly.app/a", "first"), file("Fenly.app/b", "second!")});
  std::string swapped = z;
  const std::size_t dir = le(z, z.size() - 22 + 16, 4), rec = 46 + 11;
  const std::string a = z.substr(dir, rec), b = z.substr(dir + rec, rec);
  swapped.replace(dir, a.size() + b.size(), b + a);
  Mapped m = mapof(swapped);
  ASSERT_EQ(none, m.Failure);
  tiles(swapped, m.Map);
  ASSERT_EQ(3u, m.Map.Blocks.size());
  EXPECT_EQ(30u + 11 + 5, m.Map.Blocks[0].Size);
  EXPECT_EQ(30u + 11 + 7, m.Map.Blocks[1].Size);
}

TEST(Blockmap, CountsDataDescriptorsInTheirRecord) {
  struct Case {
    ZipDescriptor Form;
    bool Wide;
    std::uint64_t Length;
  } cases[] = {
      {kBareDescriptor, false, 12},
      {kSignedDescriptor, false, 16},
      {kBareDescriptor, true, 20},
      {kSignedDescriptor, true, 24},
  };
  const std::string data = noise(700, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Length);
    ZipEntry e = file("Fenly.app/x", data, 8);
    e.Descriptor = c.Form;
    e.Descriptor64 = c.Wide;
    const std::string z = zipbytes({e, file("Fenly.app/y", "y")});
    Mapped m = mapof(z);
    ASSERT_EQ(none, m.Failure);
    tiles(z, m.Map);
    EXPECT_EQ(30 + e.Name.size() + deflated(data).size() + c.Length, m.Map.Blocks[0].Size);
  }
}

TEST(Blockmap, RefusesArchivesItCannotTile) {
  const std::vector<ZipEntry> entries = {file("Fenly.app/a", "aaaa"), file("Fenly.app/b", "bb")};
  const std::string z = zipbytes(entries);
  const std::size_t second = 30 + 11 + 4, dir = le(z, z.size() - 22 + 16, 4);
  auto with = [](ZipEntry e, const std::function<void(ZipEntry*)>& f) {
    f(&e);
    return e;
  };
  std::string overlap = z;
  relocate(&overlap, [](int i, std::uint64_t off) { return i == 1 ? 0 : off; });
  std::string outside = z;
  relocate(&outside, [&](int i, std::uint64_t off) { return i == 1 ? z.size() - 30 : off; });
  struct Case {
    const char* Name;
    std::string Bytes;
    std::string Want;  // a part of the message
  } cases[] = {
      {"data before the first record", spliced(z, 0, "MZ\x90"), "bytes before it at offset 0"},
      {"a gap between records", spliced(z, second, "junk"), "bytes before it at offset 45"},
      {"bytes before the directory", spliced(z, dir, "junk"),
       "between the last local record and the directory"},
      {"two entries, one record", overlap, "overlaps"},
      {"a record inside the directory", outside, "not before the directory"},
      {"a descriptor flag and no descriptor",
       zipbytes({with(entries[0], [](ZipEntry* e) { e->Flags = 8; }), entries[1]}),
       "no data descriptor of its own"},
      {"a descriptor of another entry",
       zipbytes({with(entries[0],
                      [](ZipEntry* e) {
                        e->Descriptor = kSignedDescriptor;
                        e->DescriptorCRC = 1;
                      }),
                 entries[1]}),
       "no data descriptor of its own"},
      {"not an archive", "just text, long enough to hold an end record", "no end of central"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Mapped m = mapof(c.Bytes);
    ASSERT_NE(none, m.Failure);
    EXPECT_NE(std::string::npos, m.Failure->find(c.Want)) << *m.Failure;
  }
}

TEST(Blockmap, Text) {
  Blockmap m;
  m.Size = 150;
  m.SHA256 = std::string(64, 'a');
  m.Blocks = {{0, 100, std::string(64, 'b')}, {100, 50, std::string(64, 'c')}};
  EXPECT_EQ("{\"Blockmap\":1,\"Size\":150,\"SHA256\":\"" + m.SHA256 + "\",\"Blocks\":[\n[0,100,\"" +
                m.Blocks[0].SHA256 + "\"],\n[100,50,\"" + m.Blocks[1].SHA256 + "\"]]}\n",
            text(m));
  TempDir dir;
  std::string json;
  Error e = blockmap(dir.Path + "/missing.zip", &json);
  ASSERT_NE(none, e);
  EXPECT_NE(std::string::npos, e->find("missing.zip")) << *e;
}

#ifdef VORN_RELEASE_TOOL
// What the map is for: two packed releases share the bytes of every record whose file
// did not change, wherever that record now lies.
TEST(Blockmap, PackedReleasesShareTheRecordsOfUnchangedFiles) {
  TempDir dir;
  const std::string app = dir.Path + "/Fenly.app";
  auto release = [&](const std::string& version, const std::string& code, const std::string& out) {
    spit(app + "/Contents/MacOS/Electron", "#!/bin/sh\nexit 0\n", 0755);
    spit(app + "/Contents/Frameworks/F.framework/F", noise(20000, 3), 0755);
    spit(app + "/Contents/Resources/app/dist/main.js", code);
    spit(app + "/Contents/Resources/app/package.json", "{\"version\":\"" + version + "\"}");
    spit(app + "/Contents/Resources/app/z.txt", std::string(4000, 'z'));
    Ran r = runprog({VORN_RELEASE_TOOL, "pack", app, out});
    ASSERT_EQ(0, r.Status) << r.Err;
  };
  const std::string one = dir.Path + "/1.zip", two = dir.Path + "/2.zip";
  release("1.0.0", "run(1);\n", one);
  release("1.0.10", "run(2); run(3);\n", two);  // both changed files grow

  Blockmap m1, m2;
  ASSERT_EQ(none, blocks(one, &m1));
  ASSERT_EQ(none, blocks(two, &m2));
  tiles(slurp(one), m1);
  tiles(slurp(two), m2);
  std::set<std::string> old;
  for (const Block& b : m1.Blocks) old.insert(b.SHA256);
  std::size_t shared = 0, moved = 0;
  for (std::size_t i = 0; i + 1 < m2.Blocks.size(); i++) {
    if (!old.count(m2.Blocks[i].SHA256)) continue;
    shared++;
    moved += m2.Blocks[i].Offset != m1.Blocks[i].Offset;
  }
  // Of the 13 directories and files, main.js and package.json changed, and z.txt moved.
  ASSERT_EQ(m1.Blocks.size(), m2.Blocks.size());
  EXPECT_EQ(m2.Blocks.size() - 1 - 2, shared);
  EXPECT_GE(moved, 1u);
  EXPECT_NE(m1.Blocks.back().SHA256, m2.Blocks.back().SHA256);
}
#endif

}  // namespace
}  // namespace vorn
