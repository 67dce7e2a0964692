// Inputs the fuzz targets found (kept under fuzz/regress/); each must keep failing cleanly.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "inflate.h"
#include "testing.h"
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

}  // namespace
}  // namespace vorn
