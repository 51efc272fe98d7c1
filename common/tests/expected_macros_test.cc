/*
 * Exercises MOSAICOR_ASSIGN_OR_RETURN and MOSAICOR_RETURN_IF_ERROR through small chained
 * functions. parse fails on negatives, boxed wraps its value in a move-only pointer, and
 * difference and check pass errors up. A lambda given as the third argument can rewrite an error
 * on its way out. The caller sees the first error along the chain.
 */
#include "common/expected_macros.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace mosaicor {
namespace {

std::expected<int, std::string> parse(int value) {
  if (value < 0) return std::unexpected("negative " + std::to_string(value));
  return value;
}

std::expected<std::unique_ptr<int>, std::string> boxed(int value) {
  MOSAICOR_ASSIGN_OR_RETURN(int parsed, parse(value));
  return std::make_unique<int>(parsed);
}

std::expected<int, std::string> difference(int a, int b) {
  MOSAICOR_ASSIGN_OR_RETURN(std::unique_ptr<int> first, boxed(a));  // move-only values pass
  MOSAICOR_ASSIGN_OR_RETURN(int second, parse(b), [](std::string e) { return "second: " + e; });
  // The value is discarded and only a negative difference matters. For example, difference(2, 3)
  // fails here with "negative -1" even though both inputs parsed.
  MOSAICOR_RETURN_IF_ERROR(parse(*first - second));
  return *first - second;
}

std::expected<void, std::string> check(int value) {
  MOSAICOR_RETURN_IF_ERROR(parse(value), [](const std::string& e) { return "check: " + e; });
  return {};
}

// The macros refuse operands that are not a std::expected at compile time.
static_assert(expected_internal::kIsExpected<std::expected<int, std::string>>);
static_assert(!expected_internal::kIsExpected<bool>);
static_assert(!expected_internal::kIsExpected<std::optional<int>>);

TEST(ExpectedMacrosTest, PassValuesAndErrorsThrough) {
  EXPECT_EQ(difference(5, 3), 2);
  EXPECT_EQ(difference(-1, 3).error(), "negative -1");
  EXPECT_EQ(difference(1, -7).error(), "second: negative -7");
  EXPECT_EQ(difference(2, 3).error(), "negative -1");
  EXPECT_TRUE(check(4).has_value());
  EXPECT_EQ(check(-4).error(), "check: negative -4");
}

}  // namespace
}  // namespace mosaicor
