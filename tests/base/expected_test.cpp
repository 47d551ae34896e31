#include "base/expected.h"

#include <gtest/gtest.h>

#include <memory>

namespace tavrin {
namespace {

Result<int> half(int n) {
  if (n % 2 != 0) return fail("odd");
  return n / 2;
}

TEST(Expected, CarriesValueOrMessage) {
  auto ok = half(4);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 2);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "odd");
}

TEST(Expected, VoidAndMoveOnlyValues) {
  Result<void> done;
  EXPECT_TRUE(done);
  Result<void> failed = fail("no");
  EXPECT_EQ(failed.error(), "no");
  Result<std::unique_ptr<int>> owned = std::make_unique<int>(7);
  auto taken = std::move(owned).value();
  EXPECT_EQ(*taken, 7);
}

}  // namespace
}  // namespace tavrin
