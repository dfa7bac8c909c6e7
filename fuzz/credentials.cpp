// The credentials file: any content reads or fails with the one error kind,
// and a record read is written back and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "auth/store.hpp"
#include "fuzz_files.hpp"
#include "util/context.hpp"
#include "util/env.hpp"
#include "util/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto file = write_input("credentials", data, size);
  velmor::auth::Store store(file, velmor::util::system_wall_clock(), velmor::util::Context());
  try {
    for (const auto& endpoint : store.endpoints()) {
      auto cred = store.get(endpoint);
      if (!cred) std::abort();
      (void)cred->access_expired(std::chrono::system_clock::now());
      (void)cred->refresh_expired(std::chrono::system_clock::now());
      velmor::auth::Credential copy = *cred;
      store.put(copy);
      auto again = store.get(endpoint);
      if (!again || again->token != cred->token || again->refresh_token != cred->refresh_token ||
          again->expires_at != cred->expires_at || again->teams.size() != cred->teams.size()) {
        std::abort();
      }
    }
  } catch (const velmor::util::Error&) {
  }
  return 0;
}
