#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace velmor::util {

// Starts other programs, always without a shell: the arguments reach the
// program exactly as given. Replaced in tests.
class Spawner {
 public:
  virtual ~Spawner() = default;
  // The standard output of a program (absolute path) that exits 0 within
  // the limit; nothing otherwise (the program is killed at the limit).
  virtual std::optional<std::string> output(const std::vector<std::string>& argv,
                                            std::chrono::milliseconds limit) = 0;
  // Starts a program (looked up on PATH) without waiting for it; its exit is
  // collected in the background. Throws util::Error when it cannot start.
  virtual void start(const std::vector<std::string>& argv) = 0;
};

// The real one; the time limit of output() is measured on `clock`.
std::shared_ptr<Spawner> system_spawner(MonotonicClock clock);

}  // namespace velmor::util
