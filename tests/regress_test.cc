// Inputs the fuzz targets found (kept under fuzz/regress/); each must keep failing cleanly.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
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
  EXPECT_EQ("bundle.zip: Fenly.app/a: invalid deflate data", read(&data, buf, &got).value_or(""));
  // Data that failed stays failed: a second read neither decodes from wherever the failed
  // one left its input nor carries on after the corruption.
  EXPECT_TRUE(read(&data, buf, &got).has_value());
}

TEST(Regress, FailedLinkLeavesNoEscape) {
  // Each text is local, and the three links together stay inside the bundle: x leads
  // three levels down, where a's ".." steps end. But a directory holds x's place, and
  // through it a walks via b (the bundle itself, twice) and out of the stage.
  TempDir dir;
  const std::string path = dir.Path + "/bundle.zip";
  const std::string stage = dir.Path + "/stage";
  std::vector<ZipEntry> entries;
  for (const auto& [name, text] :
       {std::pair<std::string, std::string>{"a", "x/../b/b/../.."}, {"b", "."}, {"x", "q/r/s"}}) {
    ZipEntry e;
    e.Name = "Fenly.app/" + name;
    e.Data = text;
    e.Attrs = 0120777u << 16;
    entries.push_back(e);
  }
  ZipEntry x;
  x.Name = "Fenly.app/x/";
  x.Attrs = 040755u << 16;
  entries.push_back(x);
  spit(path, zipbytes(entries));
  ASSERT_EQ(0, ::mkdir(stage.c_str(), 0700));
  File f;
  ASSERT_EQ(none, open(path, &f));
  EXPECT_EQ("symlink " + stage + "/Fenly.app/x: File exists",
            panicof([&] { unpack(f, stage, "Fenly.app"); }));
  // Whatever links the failed run left must still lead into the bundle.
  char app[PATH_MAX], got[PATH_MAX];
  ASSERT_NE(nullptr, ::realpath((stage + "/Fenly.app").c_str(), app));
  if (::realpath((stage + "/Fenly.app/a").c_str(), got)) {
    EXPECT_TRUE(std::string(got).starts_with(app)) << got;
  }
}

}  // namespace
}  // namespace vorn
