/*
 * Checks the arithmetic behind a run's price: points_for multiplies an item price by a quantity
 * and add_points adds to a running sum. Both throw an error naming the model and the points
 * instead of returning a wrong number. A helper turns total or error into one string, so each
 * table lists good and bad cases alike.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "errors/errors.hpp"
#include "gen/points.hpp"

namespace velmor::gen {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The total, or the code and message of the error thrown instead.
std::string outcome(const std::function<int64_t()>& f) {
  // Any other exception type passes through and fails the test.
  try {
    return std::to_string(f());
  } catch (const errors::CLIError& e) {
    return e.code() + ": " + e.message();
  }
}

// Prices from 0 to kMaxItemPoints (1000000000) inclusive are accepted. A negative quantity is
// refused too, though the message quotes the price, 4.
TEST(Points, AnItemPriceOutsideItsBoundsStopsTheRun) {
  struct Case {
    int64_t per_item;
    int64_t quantity;
    std::string expected;
  };
  const Case cases[] = {
      {0, 1, "0"},
      {4, 3, "12"},
      {kMaxItemPoints, 9, "9000000000"},
      {kMaxItemPoints, 1000, "1000000000000"},
      {-1, 1, "internal_error: the service priced m/x at an absurd -1 points"},
      {kMaxItemPoints + 1, 1, "internal_error: the service priced m/x at an absurd 1000000001 points"},
      {kMax, 2, "internal_error: the service priced m/x at an absurd 9223372036854775807 points"},
      {std::numeric_limits<int64_t>::min(), 1,
       "internal_error: the service priced m/x at an absurd -9223372036854775808 points"},
      {4, -1, "internal_error: the service priced m/x at an absurd 4 points"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.per_item) + " x " + std::to_string(c.quantity));
    EXPECT_EQ(outcome([&] { return points_for("m/x", c.per_item, c.quantity); }), c.expected);
  }
}

// A sum may reach kMax exactly, as kMax - 1 plus 1 does, but not pass it. The message quotes the
// points being added, not the sum.
TEST(Points, SumsThatWouldOverflowStopTheRun) {
  struct Case {
    int64_t sum;
    int64_t points;
    std::string expected;
  };
  const Case cases[] = {
      {0, 0, "0"},
      {12, 30, "42"},
      {kMax - 1, 1, std::to_string(kMax)},
      {kMax, 1, "internal_error: the service priced m/x at an absurd 1 points"},
      {kMaxItemPoints, kMax, "internal_error: the service priced m/x at an absurd 9223372036854775807 points"},
      {5, -1, "internal_error: the service priced m/x at an absurd -1 points"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sum) + " + " + std::to_string(c.points));
    EXPECT_EQ(outcome([&] { return add_points(c.sum, "m/x", c.points); }), c.expected);
  }
}

}  // namespace
}  // namespace velmor::gen
