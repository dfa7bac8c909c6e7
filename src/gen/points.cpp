/*
 * Adds and multiplies prices with overflow checks; each refusal goes through one throwing helper,
 * so callers get an exact total or none.
 */
#include "gen/points.hpp"

#include "errors/errors.hpp"
#include "util/strings.hpp"

namespace velmor::gen {

namespace {

[[noreturn]] void absurd(const std::string& model_id, int64_t points) {
  throw errors::internal_error(
      util::format("the service priced %s at an absurd %lld points", model_id, static_cast<long long>(points)),
      "retry once; if it persists, report the message above");
}

}  // namespace

int64_t points_for(const std::string& model_id, int64_t per_item, int64_t quantity) {
  if (per_item < 0 || per_item > kMaxItemPoints) absurd(model_id, per_item);
  int64_t total = 0;
  // A zero quantity gives 0. The error names the price per item, since an overflowed product means
  // nothing.
  if (quantity < 0 || __builtin_mul_overflow(per_item, quantity, &total)) absurd(model_id, per_item);
  return total;
}

int64_t add_points(int64_t sum, const std::string& model_id, int64_t points) {
  int64_t total = 0;
  // Only points is checked for sign; sum is taken as given.
  if (points < 0 || __builtin_add_overflow(sum, points, &total)) absurd(model_id, points);
  return total;
}

}  // namespace velmor::gen
