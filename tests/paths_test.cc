#include "paths.h"

#include <gtest/gtest.h>

TEST(Paths, Clean) {
  const struct {
    const char* In;
    const char* Want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b", "a/b"},
      {"a/./b/", "a/b"},
      {"a/../../b", "../b"},
      {"/../a", "/a"},
      {"/a/..", "/"},
      {"../../a/..", "../.."},
      {"a/b/../c", "a/c"},
      {"./a", "a"},
      {"a/..", "."},
      {"/a/b/", "/a/b"},
      {"..", ".."},
      {"a/...", "a/..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(c.Want, vorn::clean(c.In));
  }
}

TEST(Paths, JoinParentBase) {
  const struct {
    const char* A;
    const char* B;
    const char* Want;
  } joins[] = {{"/s", "Fenly.app/x", "/s/Fenly.app/x"},
               {"/s", "Fenly.app/..", "/s"},
               {"", "a", "a"},
               {"a", "", "a"},
               {"/", "../x", "/x"},
               {"", "", "."}};
  for (const auto& c : joins) {
    SCOPED_TRACE(std::string(c.A) + " + " + c.B);
    EXPECT_EQ(c.Want, vorn::join(c.A, c.B));
  }
  const struct {
    const char* In;
    const char* Parent;
    const char* Base;
  } cases[] = {{"/x", "/", "x"},      {"/a/Fenly.app/", "/a/Fenly.app", "Fenly.app"},
               {"/a/b", "/a", "b"},   {"b", ".", "b"},
               {"", ".", "."},        {"/", "/", "/"},
               {"a//b//", "a/b", "b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(c.Parent, vorn::parent(c.In));
    EXPECT_EQ(c.Base, vorn::base(c.In));
  }
}

// Canonically equivalent spellings are one name on a macOS volume, whatever their letter
// case, and folding them again changes nothing.
TEST(Paths, FoldAsTheVolumeCompares) {
  const std::vector<std::vector<std::string>> alike = {
      {"caf\u00E9", "cafe\u0301", "CAF\u00C9", "CAFE\u0301"},
      {"\u212B", "\u00C5", "A\u030A", "\u00E5", "a\u030A"},
      {"\u212A", "K", "k"},
      // Alpha with ypogegrammeni (U+0345, which case-folds to iota) and another mark.
      {"\u1FB3\u0302", "\u03B1\u0345\u0302", "\u03B1\u0302\u0345", "\u1FBC\u0302",
       "\u0391\u0345\u0302"},
      {"\u1FB4", "\u03AC\u0345", "\u03B1\u0301\u0345", "\u1F71\u0345"},
      {"\u1F80", "\u1F00\u0345", "\u03B1\u0313\u0345", "\u1F88"},
      {"\u1FB7", "\u1FB6\u0345", "\u03B1\u0342\u0345"},
      {"\u1FB2\u0323", "\u03B1\u0323\u0300\u0345", "\u1F70\u0323\u0345"},
  };
  for (const auto& names : alike) {
    SCOPED_TRACE(names[0]);
    const std::string first = vorn::fold(names[0]);
    for (const std::string& n : names) {
      EXPECT_EQ(first, vorn::fold(n)) << n;
      EXPECT_EQ(vorn::fold(n), vorn::fold(vorn::fold(n))) << n;
    }
  }
  EXPECT_NE(vorn::fold("\u00E9"), vorn::fold("e"));
  EXPECT_NE(vorn::fold("\u1FB3"), vorn::fold("\u03B1"));
  EXPECT_EQ(
      "\xff\xfe"
      "ab",
      vorn::fold("\xff\xfe"
                 "AB"));  // not UTF-8: ASCII letters alone
}
