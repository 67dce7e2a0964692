/*
 * Checks vorn::alive against ids whose answer is known beforehand: the test's own process, zero
 * and negative ids that name groups, a child already collected, and 64-bit values that would pass
 * for live ids if narrowed to 32 bits.
 */
#include "alive.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>

TEST(Alive, Probe) {
  // A child we have collected: its id names no process now.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Until waitpid returns, the exited child is a zombie that still holds its id, so the collected
  // child case depends on this step.
  ASSERT_EQ(child, ::waitpid(child, nullptr, 0));

  const std::int64_t self = ::getpid();
  const std::int64_t wrap = std::int64_t{1} << 32;  // ids that a 32-bit cut would change
  const struct {
    const char* Name;
    std::int64_t Pid;
    bool Want;
  } cases[] = {
      {"own process", self, true},
      {"own process group", 0, true},
      {"own process group by number", -std::int64_t{::getpgrp()}, true},
      {"every process", -1, true},
      {"collected child", child, false},
      {"own id plus 2^32", self + wrap, false},
      {"2^32 - 1, cut to -1", wrap - 1, false},
      {"-2^32, cut to 0", -wrap, false},
      {"largest 64-bit id", std::numeric_limits<std::int64_t>::max(), false},
      {"smallest 64-bit id", std::numeric_limits<std::int64_t>::min(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Want, vorn::alive(c.Pid));
  }
}
