#include "cli/app.hpp"

#include "config/endpoint.hpp"
#include "config/paths.hpp"
#include "output/error.hpp"
#include "util/build_info.hpp"

namespace velmor::cli {

App::App(util::Context ctx, output::Writer& out, output::Writer& err)
    : ctx_(std::move(ctx)), stdout_(out), stderr_(err) {}

App::~App() = default;

void App::make_output() {
  if (!out_) out_ = std::make_unique<output::Output>(stdout_, stderr_, flags_.json, flags_.quiet);
}

util::Duration App::request_timeout() const {
  if (flags_.timeout > util::Duration::zero()) return flags_.timeout;
  return std::chrono::seconds(60);
}

}  // namespace velmor::cli

namespace velmor::cli {

config::Config& App::config() {
  if (!config_) config_ = config::load();
  return *config_;
}

const std::string& App::endpoint() {
  if (endpoint_) return *endpoint_;
  config::Config& cfg = config();
  const std::string builtin = config::builtin_default_endpoint();
  config::ResolvedEndpoint resolved;
  try {
    resolved = config::resolve_endpoint_with_source(flags_.endpoint, &cfg, builtin);
  } catch (const util::Error& e) {
    throw output::CLIError(output::code::kInvalidArgument, 2, "invalid endpoint: " + e.message(),
                           std::string("pass an absolute URL, e.g. --endpoint ") + build::kDevExample, e.clone());
  }
  if (resolved.source == "config" && resolved.endpoint != builtin) {
    make_output();
    out().warn("using " + resolved.endpoint + " from config, not the built-in default " + builtin +
               " — pass --endpoint to override for one command, or `velmor profile use " + builtin +
               "` to change it");
  }
  endpoint_ = resolved.endpoint;
  return *endpoint_;
}

}  // namespace velmor::cli
