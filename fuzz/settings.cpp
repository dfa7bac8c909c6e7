// The settings file: any content loads or fails with the one error kind.
#include <cstddef>
#include <cstdint>

#include "config/config.hpp"
#include "fuzz_files.hpp"
#include "util/env.hpp"
#include "util/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  write_input("config", data, size);
  const auto env = velmor::util::fixed_env({{"VELMOR_HOME", scratch_home().string()}});
  try {
    velmor::config::Config cfg = velmor::config::load(env);
    (void)cfg.default_model_for("image");
    (void)cfg.auth_method_for("https://api.velmor.ai");
    (void)cfg.default_team_for("https://api.velmor.ai");
  } catch (const velmor::util::Error&) {
  }
  return 0;
}
