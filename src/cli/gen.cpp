#include "cli/gen.hpp"

#include <memory>

#include "cli/app.hpp"
#include "cli/choice.hpp"
#include "gen/params.hpp"
#include "gen/run.hpp"

namespace velmor::cli {

namespace {

const char* kGenLong = R"txt(Submit one generation request and, with --wait, follow it to a terminal state.

Reference material (--image, --end-image, --video, --audio) accepts:

  https://…            passed through untouched
  task:<task_id>[:<i>] an artifact from an earlier run, no upload needed
  ./local/file         uploaded once, then sent as its public URL. Uploading
                       costs no credits and is cached per (endpoint, md5), so the
                       same file is never uploaded twice. Endpoints without the
                       upload endpoint configured report not_implemented and name
                       the two forms above

The CLI does not guess semantics. Two images are two reference images, not a
first/last frame pair — say so explicitly with --end-image or
--param image_reference_mode=start_end_frames.

Parameters you do not pass are filled in by the server's own per-model defaults.
Run `velmor models show <model_id>` to see them.

Before submitting, the exact request body is priced once. That both tells you the
cost and surfaces "this model is unavailable" before any credits are spent.)txt";

void add_gen_flags(CLI::App& c, gen::GenOptions& o, bool with_type) {
  if (with_type) add_string_flag(c, "--type", o.request_type, "generation type: image|video|audio|text (required)");
  add_string_flag(c, "-m,--model", o.model_id, "model id (defaults to the configured or built-in default for --type)");
  add_string_flag(c, "-p,--prompt", o.prompt, "text prompt");
  add_string_array_flag(c, "--image", o.images,
                        "reference image (repeatable): https:// URL, task:<id>, or local path");
  add_string_flag(c, "--end-image", o.end_image, "end-frame reference image");
  add_string_array_flag(c, "--video", o.videos, "reference video (repeatable)");
  add_string_flag(c, "--audio", o.audio, "reference audio");
  add_string_array_flag(c, "--param", o.params, "model parameter as key=value (repeatable)");
  add_string_array_flag(c, "--param-json", o.params_json,
                        "model parameter as key=<json> for arrays and objects (repeatable)");
  add_int_flag(c, "-n,--quantity", o.quantity, "number of items to generate (1-9)");
  add_string_flag(c, "--team", o.team,
                  "bill this team; without it the personal account pays, unless `velmor config set-team` set one for "
                  "this endpoint");
  add_optional_duration_flag(c, "--wait", o.wait, o.wait_set, gen::kDefaultWait,
                             "wait for completion, e.g. --wait or --wait=300s (default 600s when set)");
  add_string_flag(c, "--output", o.output_dir, "directory for downloaded artifacts (default ./outputs)");
  add_bool_flag(c, "--no-download", o.no_download, "do not download artifacts, return URLs only");
  add_bool_flag(c, "--dry-run", o.dry_run, "price the request and exit without submitting");
  add_bool_flag(c, "--strict-model", o.strict_model, "fail instead of falling back when the model is unavailable");
  add_bool_flag(c, "--refresh-models", o.refresh, "ignore the cached model catalog");
  add_string_flag(c, "--client-request-id", o.client_request_id,
                  "your id for this generation (8-64 of A-Z a-z 0-9 . _ : -): a run with an id already on record "
                  "submits nothing and answers from the ledger")
      ->each([&o](const std::string&) { o.client_request_id_given = true; });
  add_bool_flag(c, "--allow-duplicate", o.allow_duplicate,
                "submit even when the same request's earlier outcome is unknown (check the credit history first)");
}

}  // namespace

void add_gen(CLI::App& parent, App& app) {
  auto gen_opts = std::make_shared<gen::GenOptions>();
  Command& g = app.commands().add(parent, "gen", "Generate an image, video or audio clip, or text", kGenLong,
                                  ArgsRule::none());
  add_gen_flags(*g.cli, *gen_opts, true);
  g.run = [&app, gen_opts](const std::vector<std::string>&) { run_gen(app, *gen_opts); };

  Command& group = app.commands().add(parent, "generate", "Alias for `gen --type <image|video|audio|text>`", "",
                                      ArgsRule::none());
  for (const std::string type : {"image", "video", "audio", "text"}) {
    auto opts = std::make_shared<gen::GenOptions>();
    Command& sub = app.commands().add(*group.cli, type,
                                      "Generate " + type + " (alias for `gen --type " + type + "`)", kGenLong,
                                      ArgsRule::none());
    add_gen_flags(*sub.cli, *opts, false);
    sub.run = [&app, opts, type](const std::vector<std::string>&) {
      opts->request_type = type;
      run_gen(app, *opts);
    };
  }
}

void run_gen(App& app, const gen::GenOptions& opts) {
  const util::WallTime start = app.now()();
  gen::validate(opts);
  gen::check_text_references(opts);
  std::optional<util::Value> params = gen::build_params(opts.params, opts.params_json);

  const BillingTeam billing = resolve_billing_team(app, opts.team, app.endpoint());
  const gen::Generation g{.ports = app.gen_ports(), .team_id = billing.team_id, .team_source = billing.source};
  gen::GenOptions o = opts;
  o.refuse_in_flight_duplicate = app.deps().agent_call;
  gen::generate(g, o, std::move(params), start);
}

}  // namespace velmor::cli
