#pragma once

#include <cstdint>
#include <string>

// Points as the service states them. A quote is outside input: a price the
// service never means (negative, or more than any account could hold) or a
// product that overflows must stop the run, never wrap into a small or
// negative estimate that would pass the balance check.
namespace velmor::gen {

// The most one item may be priced at.
inline constexpr int64_t kMaxItemPoints = 1'000'000'000;

// `quantity` items at `per_item` each. Throws "internal_error" ("the service
// priced <model> at an absurd <N> points") when the price is below 0 or above
// kMaxItemPoints, or the product does not fit.
int64_t points_for(const std::string& model_id, int64_t per_item, int64_t quantity);

// `sum` + `points`, where `points` is what `model_id` was priced at; the
// same "internal_error" when it is negative or the sum does not fit.
int64_t add_points(int64_t sum, const std::string& model_id, int64_t points);

}  // namespace velmor::gen
