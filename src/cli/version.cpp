#include "cli/version.hpp"

#include "cli/app.hpp"
#include "output/result.hpp"
#include "util/build_info.hpp"
#include "util/strings.hpp"

namespace velmor::cli {

void add_version(CLI::App& parent, App& app) {
  Command& cmd = app.commands().add(parent, "version", "Print the CLI version", "", ArgsRule::none());
  cmd.run = [&app](const std::vector<std::string>&) { run_version(app); };
}

void run_version(App& app) {
  if (app.out().json()) {
    util::Json doc = util::Json::object();
    doc["built_at"] = build::kBuiltAt;
    doc["commit"] = build::kCommit;
    doc["platform"] = build::kPlatform;
    doc["schema_version"] = output::kSchemaVersion;
    doc["version"] = build::kVersion;
    app.out().emit_json(doc);
    return;
  }
  app.out().emit_line(util::format("velmor %s (%s, built %s, %s)", std::string(build::kVersion),
                                   std::string(build::kCommit), std::string(build::kBuiltAt),
                                   std::string(build::kPlatform)));
}

}  // namespace velmor::cli
