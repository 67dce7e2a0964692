// Inputs the fuzz targets found (kept under fuzz/regress/); each must keep failing cleanly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "inflate.h"
#include "testing.h"
#include "unpack.h"
#include "zip.h"
#include "zipwriter.h"

namespace vorn {
namespace {

// kFarBack is raw deflate data whose copy reaches back before its start. The backend
// rejects it, and then counts more input left (UINT32_MAX) than it was given.
const std::string kFarBack("\x03\x2a\xce\x2d\x2a\x8a\x18\xe9\x19\xe8\x19\x28\xd5\x72\x01\x00", 16);

// inside tells whether part is empty or lies within whole; by address, so that a view
// gone astray is compared without being used.
template <typename A, typename B>
bool inside(std::span<A> part, std::span<B> whole) {
  auto at = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p); };
  if (part.empty()) return true;
  return at(part.data()) >= at(whole.data()) &&
         at(part.data()) + part.size_bytes() <= at(whole.data()) + whole.size_bytes();
}

TEST(Regress, InflateErrorKeepsViewsInside) {
  const std::vector<std::uint8_t> in(kFarBack.begin(), kFarBack.end());
  std::vector<std::uint8_t> out(64);
  Inflater z;
  reset(&z);
  Bytes rest(in);
  std::span<std::uint8_t> room(out);
  bool end = false;
  EXPECT_EQ("invalid deflate data", inflate(&z, &rest, &room, &end).value_or("no error"));
  EXPECT_TRUE(inside(rest, Bytes(in)));
  EXPECT_TRUE(inside(room, std::span<std::uint8_t>(out)));
}

TEST(Regress, DeflateErrorFailsAgain) {
  TempDir dir;
  const std::string path = dir.Path + "/bundle.zip";
  ZipEntry e;
  e.Name = "Fenly.app/a";
  e.Data = std::string(40, 'a');
  e.Method = 8;
  e.Packed = kFarBack;
  spit(path, zipbytes({e}));
  File f;
  ASSERT_EQ(none, open(path, &f));
  std::uint64_t n = 0;
  ASSERT_EQ(none, size(f, &n));
  Zip zip;
  ASSERT_EQ(none, open(f, n, &zip));
  Entry entry;
  bool more = false;
  ASSERT_EQ(none, next(&zip, &entry, &more));
  Data data;
  ASSERT_EQ(none, open(zip, entry, &data));
  std::vector<std::uint8_t> buf(64);
  std::size_t got = 0;
  EXPECT_EQ(path + ": Fenly.app/a: invalid deflate data", read(&data, buf, &got).value_or(""));
  // Data that failed stays failed: a second read neither decodes from wherever the failed
  // one left its input nor carries on after the corruption.
  EXPECT_TRUE(read(&data, buf, &got).has_value());
}

// link is a link entry for the bundle.
ZipEntry link(const std::string& name, const std::string& text) {
  ZipEntry e;
  e.Name = "Fenly.app/" + name;
  e.Data = text;
  e.Attrs = 0120777u << 16;
  return e;
}

bool islink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(Regress, FailedLinkLeavesNoEscape) {
  // Each text is local, and the three links together stay inside the bundle: x leads
  // down, where a's ".." steps end. Without x, a walks through x's place, then via b
  // (the bundle itself, twice) and out of the stage; so a may only stand with x.
  ZipEntry dir;
  dir.Name = "Fenly.app/x/";
  dir.Attrs = 040755u << 16;
  std::string deep;
  for (int i = 0; i < 2048; i++) deep += "q/";  // 4096 bytes: read whole, too long to link
  const struct {
    const char* Defect;
    std::vector<ZipEntry> Entries;
    std::string Want;  // after the stage directory
  } cases[] = {
      {"a directory holds x's place",
       {link("a", "x/../b/b/../.."), link("b", "."), link("x", "q/r/s"), dir},
       "/Fenly.app/x: File exists"},
      {"x's text is too long for a link",
       {link("a", "x/../b/b/../.."), link("b", "."), link("x", deep)},
       "/Fenly.app/x: File name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Defect);
    TempDir tmp;
    const std::string path = tmp.Path + "/bundle.zip";
    const std::string stage = tmp.Path + "/stage";
    const std::string bytes = zipbytes(c.Entries);
    spit(path, bytes);
    ASSERT_EQ(0, ::mkdir(stage.c_str(), 0700));
    File f;
    ASSERT_EQ(none, open(path, &f));
    EXPECT_EQ("symlink " + stage + c.Want,
              panicof([&] { unpack(f, bytes.size(), stage, "Fenly.app"); }));
    EXPECT_TRUE(!islink(stage + "/Fenly.app/a") || islink(stage + "/Fenly.app/x"));
  }
}

}  // namespace
}  // namespace vorn
