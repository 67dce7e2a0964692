// The installable build keeps the timing the host application relies on.
#include <gtest/gtest.h>

#include "config.h"

TEST(Product, Timing) {
  EXPECT_EQ(std::chrono::milliseconds(250), vorn::kPoll);
  EXPECT_EQ(80, vorn::kRenameTries);
  EXPECT_EQ(240, vorn::kHostPolls);
  EXPECT_EQ(360, vorn::kTrialPolls);
}
