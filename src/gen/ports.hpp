#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "api/client.hpp"
#include "gen/model_choice.hpp"
#include "ledger/ledger.hpp"
#include "output/result.hpp"
#include "refs/resolver.hpp"
#include "transfer/downloader.hpp"
#include "util/context.hpp"
#include "util/env.hpp"
#include "util/notify.hpp"

namespace velmor::gen {

// Everything a generation or a wait works with from outside: the command
// layer makes it once per run (cli::App::gen_ports) and hands the same set to
// every generation and collection of that run. The references and callbacks
// live as long as whoever made them.
struct Ports {
  util::Context ctx;
  std::string endpoint;
  const api::Client& client;
  const ledger::Ledger& ledger;
  // Where the lock files of request ids live.
  std::filesystem::path request_locks;
  transfer::Downloader& downloader;
  // Made by each generation when it starts: it may upload local files.
  std::function<refs::Resolver()> resolver;
  ModelChoice models;
  std::function<std::string()> user_id;                // of the stored sign-in; empty when unknown; may throw
  std::function<std::string()> configured_output_dir;  // from the settings; may throw
  util::WallClock now;
  util::Sleeper sleep;
  util::Notify progress;
  util::Notify warn;
  std::function<void(const output::Result&)> emit;
};

}  // namespace velmor::gen
