#include "cli/app.hpp"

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
