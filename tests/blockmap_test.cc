#include "blockmap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>

#include <zlib.h>

#include "testing.h"
#include "unpack.h"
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

// flushed is the chunks deflated as one raw stream, each ended with a full flush but
// the last, as pack deflates a large entry.
std::string flushed(const std::vector<std::string>& chunks) {
  z_stream z{};
  EXPECT_EQ(Z_OK, deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY));
  std::string out;
  for (std::size_t i = 0; i < chunks.size(); i++) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunks[i].data()));
    z.avail_in = static_cast<uInt>(chunks[i].size());
    const int flush = i + 1 < chunks.size() ? Z_FULL_FLUSH : Z_FINISH;
    do {
      char buf[4096];
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// words is n bytes of text drawn from a small vocabulary: it deflates well, and no
// stretch of it repeats another.
std::string words(std::size_t n, unsigned seed) {
  static const char* const vocabulary[] = {"const ", "return ", "value", "(", ");\n", "if ",
                                           "state", ".map", "{ ", "} ", "node", "=> "};
  std::mt19937 r(seed);
  std::string s;
  while (s.size() < n) s += vocabulary[r() % std::size(vocabulary)] + std::to_string(r() % 1000);
  s.resize(n);
  return s;
}

// news is the bytes of m's blocks that old holds none of, by digest and length.
std::uint64_t news(const Blockmap& m, const Blockmap& old) {
  std::set<std::pair<std::string, std::uint64_t>> have;
  for (const Block& b : old.Blocks) have.insert({b.SHA256, b.Size});
  std::uint64_t n = 0;
  for (const Block& b : m.Blocks) n += have.count({b.SHA256, b.Size}) ? 0 : b.Size;
  return n;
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
// with the digest of its bytes, local records first, then the directory, and the end
// records last, a block of their own.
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
    if (i == 0 && m.Blocks.size() > 1) {
      EXPECT_EQ("PK\3\4", part.substr(0, 4));
    }
    if (i + 1 == m.Blocks.size()) {
      EXPECT_TRUE(part.starts_with("PK\5\6") || part.starts_with("PK\6\6"));
    }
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
    // The directory entry's record with a's, b's (5000 bytes deflated to a few) with the
    // empty file's, the directory and the end records.
    EXPECT_EQ(c.Name == std::string("no entries") ? 1u : 4u, m.Map.Blocks.size());
  }
}

TEST(Blockmap, FollowsArchiveOrderNotDirectoryOrder) {
  // The directory lists b before a; the map lists the records where they lie.
  std::string z = zipbytes({file("Fenly.app/a", noise(600, 1)), file("Fenly.app/b", noise(700, 2))});
  std::string swapped = z;
  const std::size_t dir = le(z, z.size() - 22 + 16, 4), rec = 46 + 11;
  const std::string a = z.substr(dir, rec), b = z.substr(dir + rec, rec);
  swapped.replace(dir, a.size() + b.size(), b + a);
  Mapped m = mapof(swapped);
  ASSERT_EQ(none, m.Failure);
  tiles(swapped, m.Map);
  ASSERT_EQ(4u, m.Map.Blocks.size());
  EXPECT_EQ(30u + 11 + 600, m.Map.Blocks[0].Size);
  EXPECT_EQ(30u + 11 + 700, m.Map.Blocks[1].Size);
}

TEST(Blockmap, SmallRecordsShareABlockButNeverALargeOne) {
  // A small file that changed (a version file, an Info.plist) costs its run of small
  // records, never the large record after it; the directories' records, which change only
  // with their names, go with the record after them.
  auto archive = [](const std::string& version) {
    return zipbytes({file("Fenly.app/", ""), file("Fenly.app/Info.plist", version),
                     file("Fenly.app/PkgInfo", "APPL????"), file("Fenly.app/lib/", ""),
                     file("Fenly.app/lib/big", noise(3000, 7)), file("Fenly.app/z/", "")});
  };
  const std::string z1 = archive("<version>1.0.0</version>"), z2 = archive("<version>1.0.10</version>");
  Mapped m1 = mapof(z1), m2 = mapof(z2);
  ASSERT_EQ(none, m1.Failure);
  ASSERT_EQ(none, m2.Failure);
  tiles(z2, m2.Map);
  // Fenly.app/, Info.plist and PkgInfo; lib/ and big; z/; the directory; the end records.
  ASSERT_EQ(5u, m2.Map.Blocks.size());
  // Each record is 30 bytes of header, its name and its data.
  EXPECT_EQ((30u + 10) + (30 + 20 + 25) + (30 + 17 + 8), m2.Map.Blocks[0].Size);
  EXPECT_EQ((30u + 14) + (30 + 17 + 3000), m2.Map.Blocks[1].Size);
  EXPECT_EQ(0u, news(Blockmap{0, "", {m2.Map.Blocks[1]}}, m1.Map));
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

TEST(Blockmap, CutsARecordAtTheEndsOfItsChunks) {
  // Two entries whose first chunk differs: the chunks after it are the same bytes.
  const std::string a = words(40000, 1), b = words(50000, 2), c = words(30000, 3);
  const std::string x = words(40000, 4);
  struct Case {
    const char* Name;
    ZipDescriptor Form;
  } cases[] = {{"no descriptor", kNoDescriptor}, {"a descriptor", kSignedDescriptor}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    ZipEntry one = file("Fenly.app/one", a + b + c, 8), two = file("Fenly.app/two", x + b + c, 8);
    one.Packed = flushed({a, b, c});
    two.Packed = flushed({x, b, c});
    one.Descriptor = two.Descriptor = k.Form;
    // Stored bytes are never cut, whatever they hold.
    const ZipEntry stored = file("Fenly.app/three", std::string("ab\0\0\xff\xff" "cd", 8));
    const std::string z = zipbytes({one, two, stored});
    Mapped m = mapof(z);
    ASSERT_EQ(none, m.Failure);
    tiles(z, m.Map);
    const std::size_t per = k.Form == kNoDescriptor ? 4 : 5;  // header, 3 chunks, descriptor
    ASSERT_EQ(2 * per + 1 + 2, m.Map.Blocks.size());
    const std::vector<Block>& bl = m.Map.Blocks;
    EXPECT_EQ(30u + one.Name.size(), bl[0].Size);
    for (std::size_t i : {1, 2}) {
      EXPECT_EQ(std::string("\0\0\xff\xff", 4), z.substr(bl[i].Offset + bl[i].Size - 4, 4));
    }
    EXPECT_NE(bl[1].SHA256, bl[per + 1].SHA256);
    EXPECT_EQ(bl[2].SHA256, bl[per + 2].SHA256);
    EXPECT_EQ(bl[3].SHA256, bl[per + 3].SHA256);
    if (k.Form != kNoDescriptor) {
      EXPECT_EQ(16u, bl[4].Size);
    }
    EXPECT_EQ(30u + stored.Name.size() + stored.Data.size(), bl[2 * per].Size);
  }
}

TEST(Blockmap, CutsTheDirectoryByItsNames) {
  // An entry that grows moves the records behind it: the directory's blocks before
  // its record stay as they were.
  auto archive = [](const std::string& grown) {
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 400; i++) {
      char name[32];
      std::snprintf(name, sizeof name, "Fenly.app/f%03d", i);
      entries.push_back(file(name, i == 300 ? grown : noise(600, 6)));
    }
    return zipbytes(entries);
  };
  const std::string z1 = archive(noise(600, 6)), z2 = archive(noise(612, 6));
  Mapped m1 = mapof(z1), m2 = mapof(z2);
  ASSERT_EQ(none, m1.Failure);
  ASSERT_EQ(none, m2.Failure);
  tiles(z2, m2.Map);
  const std::uint64_t dir = le(z2, z2.size() - 22 + 16, 4), moved = dir + 300 * (46 + 14);
  std::size_t blocks = 0, kept = 0;
  for (const Block& b : m2.Map.Blocks) {
    if (b.Offset < dir || b.Offset >= z2.size() - 22) continue;
    EXPECT_EQ("PK\1\2", z2.substr(b.Offset, 4));
    blocks++;
    if (b.Offset + b.Size <= moved) kept += news(Blockmap{0, "", {b}}, m1.Map) == 0;
  }
  EXPECT_GT(blocks, 4u);
  EXPECT_GT(kept, 2u);
  // New are the grown record and, of the directory's 24000 bytes, those from its record's
  // block on: the last 100 records and at most 64 before them; then the end records.
  EXPECT_LE(news(m2.Map, m1.Map), 30u + 14 + 612 + (100 + 64) * 60 + 22);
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
    spit(app + "/Contents/Resources/app/dist/main.js", code + noise(1000, 4));
    spit(app + "/Contents/Resources/app/lib/z.txt", noise(3000, 5));
    spit(app + "/Contents/Resources/app/package.json", "{\"version\":\"" + version + "\"}");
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
  std::map<std::string, std::uint64_t> old;  // digest -> offset
  for (const Block& b : m1.Blocks) old[b.SHA256] = b.Offset;
  std::uint64_t shared = 0, moved = 0;
  for (const Block& b : m2.Blocks) {
    auto it = old.find(b.SHA256);
    if (it == old.end()) continue;
    shared += b.Size;
    moved += it->second != b.Offset;
  }
  // F and z.txt (with the small records before them) are the same bytes, z.txt moved by
  // main.js; what is new is main.js, package.json, the directory and the end records.
  EXPECT_GT(shared, 20000u + 3000);
  EXPECT_GE(moved, 1u);
  EXPECT_LT(news(m2, m1), 20000u / 4);
  EXPECT_NE(m1.Blocks.back().SHA256, m2.Blocks.back().SHA256);
}

// The app's code lies in app.asar, changed in every release: an insertion changes the
// chunks around it and the asar's header, and the rest of the entry is the same bytes,
// which the installer unpacks as it unpacks any deflated entry.
TEST(Blockmap, PackedAsarReleasesShareTheUnchangedChunks) {
  TempDir dir;
  const std::string app = dir.Path + "/Fenly.app", asarfile = app + "/Contents/Resources/app.asar";
  const std::string pkg = "{\"version\":\"1.0.0\"}", code = words(6 << 20, 5);
  auto asar = [&](const std::string& main) {
    return asarbytes(R"({"files":{"package.json":{"size":)" + std::to_string(pkg.size()) +
                         R"(,"offset":"0"},"main.js":{"size":)" + std::to_string(main.size()) +
                         R"(,"offset":")" + std::to_string(pkg.size()) + R"("}}})",
                     pkg + main);
  };
  auto release = [&](const std::string& bytes, const std::string& out) {
    spit(app + "/Contents/MacOS/Electron", "#!/bin/sh\nexit 0\n", 0755);
    spit(asarfile, bytes);
    Ran r = runprog({VORN_RELEASE_TOOL, "pack", app, out});
    ASSERT_EQ(0, r.Status) << r.Err;
  };
  const std::string one = dir.Path + "/1.zip", again = dir.Path + "/again.zip",
                    two = dir.Path + "/2.zip";
  const std::string before = asar(code);
  std::string fixed = code;
  fixed.insert(fixed.size() / 2, "fixed(1);\n");
  const std::string after = asar(fixed);
  release(before, one);
  release(before, again);
  release(after, two);
  EXPECT_EQ(slurp(one), slurp(again));

  for (const auto& [zip, want] : {std::pair{one, before}, std::pair{two, after}}) {
    TempDir stage;
    File f;
    ASSERT_EQ(none, open(zip, &f));
    unpack(f, slurp(zip).size(), stage.Path, "Fenly.app");
    EXPECT_EQ(want, slurp(stage.Path + "/Fenly.app/Contents/Resources/app.asar"));
  }

  Blockmap m1, m2;
  ASSERT_EQ(none, blocks(one, &m1));
  ASSERT_EQ(none, blocks(two, &m2));
  tiles(slurp(two), m2);
  // About 6 MiB in chunks of some 160 KiB: a few of them are new, the rest is not.
  EXPECT_GT(m2.Blocks.size(), 20u);
  EXPECT_LT(news(m2, m1), m2.Size / 8);
}
#endif

}  // namespace
}  // namespace vorn
