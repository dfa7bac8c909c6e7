/*
 * Registers the `version` subcommand and answers it from build-time constants, handing the app's
 * output one document that holds both named members and a text line.
 */
#include "cli/version.hpp"

#include "cli/app.hpp"
#include "output/output.hpp"
#include "util/build_info.hpp"
#include "util/strings.hpp"

namespace velmor::cli {

void add_version(CLI::App& parent, App& app) {
  Command& cmd = app.commands().add(parent, "version", "Print the CLI version", "", ArgsRule::none());
  // The command keeps a reference to `app`, so `app` must outlive it.
  cmd.run = [&app](const std::vector<std::string>&) { run_version(app); };
}

void run_version(App& app) {
  output::Document doc;
  // A new document's status is dropped.
  doc.status.clear();
  doc.members = {{"built_at", build::kBuiltAt},
                 {"commit", build::kCommit},
                 {"platform", build::kPlatform},
                 {"version", build::kVersion}};
  doc.lines = {util::format("velmor %s (%s, built %s, %s)", std::string(build::kVersion), std::string(build::kCommit),
                            std::string(build::kBuiltAt), std::string(build::kPlatform))};
  doc.bare = true;
  app.out().emit_document(std::move(doc));
}

}  // namespace velmor::cli
