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
