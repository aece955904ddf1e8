#include "runtime/core/status.h"

#include <gtest/gtest.h>

TEST(StatusTest, OkStatusHasEmptyMessage) {
  zyvo::rt::Status s;
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(&s.message(), &zyvo::rt::Status().message());
}
