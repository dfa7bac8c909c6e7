/*
 * Registers `gen` and its aliases `generate image`, `video`, `audio` and `text`, and runs them.
 * The flags are not written out here: they come from the table `gen::request_fields()`, whose
 * entries name the member of `GenOptions` each flag fills. Every command owns one options object,
 * which parsing fills and the run lambda then hands to `run_gen`. The aliases differ from `gen`
 * only in where the request type comes from.
 */
#include "cli/gen.hpp"

#include <memory>

#include "cli/app.hpp"
#include "cli/choice.hpp"
#include "gen/params.hpp"
#include "gen/request.hpp"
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

// The flag of one field of the request, writing into `o`.
void add_field_flag(CLI::App& c, gen::GenOptions& o, const gen::RequestField& f) {
  using T = gen::FieldType;
  using O = gen::GenOptions;
  // The field type decides which kind of member pointer `f.member` must hold. If a table entry
  // pairs a type with another kind, std::get throws std::bad_variant_access while the commands are
  // being registered.
  switch (f.type) {
    case T::kText: {
      CLI::Option* opt = add_string_flag(c, f.flag, o.*std::get<std::string O::*>(f.member), f.help);
      // The callback runs for each parsed value, so a flag passed with an empty string still
      // counts as given. The member pointer is copied, but `o` is captured by reference and has to
      // outlive parsing.
      if (f.given) opt->each([&o, given = f.given](const std::string&) { o.*given = true; });
      return;
    }
    case T::kTexts:
    case T::kParamsJson:
      add_string_array_flag(c, f.flag, o.*std::get<std::vector<std::string> O::*>(f.member), f.help);
      return;
    case T::kCount:
      add_int_flag(c, f.flag, o.*std::get<int O::*>(f.member), f.help);
      return;
    case T::kSwitch:
      add_bool_flag(c, f.flag, o.*std::get<bool O::*>(f.member), f.help);
      return;
    case T::kWait:
      // `f.given` is used here without a test, unlike for text fields, so an entry of this type
      // must always name its given member.
      add_optional_duration_flag(c, f.flag, o.*std::get<util::Duration O::*>(f.member), o.*f.given,
                                 gen::kDefaultWait, f.help);
      return;
  }
}

void add_gen_flags(CLI::App& c, gen::GenOptions& o, bool with_type) {
  // Fields without a flag are skipped, as they cannot be set from the command line.
  for (const auto& f : gen::request_fields()) {
    // `generate <type>` names the type itself.
    if (f.flag.empty() || (!with_type && f.batch_key == "type")) continue;
    add_field_flag(c, o, f);
  }
}

}  // namespace

void add_gen(CLI::App& parent, App& app) {
  // Shared with the run lambda, which keeps the flag targets alive after this function has
  // returned.
  auto gen_opts = std::make_shared<gen::GenOptions>();
  Command& g = app.commands().add(parent, "gen", "Generate an image, video or audio clip, or text", kGenLong,
                                  ArgsRule::none());
  add_gen_flags(*g.cli, *gen_opts, true);
  g.run = [&app, gen_opts](const std::vector<std::string>&) { run_gen(app, *gen_opts); };

  Command& group = app.commands().add(parent, "generate", "Alias for `gen --type <image|video|audio|text>`", "",
                                      ArgsRule::none());
  // `type` is a new string in each pass, so the lambda below captures it by value; a reference
  // would dangle once the pass ends.
  for (const std::string type : {"image", "video", "audio", "text"}) {
    auto opts = std::make_shared<gen::GenOptions>();
    Command& sub = app.commands().add(*group.cli, type,
                                      "Generate " + type + " (alias for `gen --type " + type + "`)", kGenLong,
                                      ArgsRule::none());
    add_gen_flags(*sub.cli, *opts, false);
    sub.run = [&app, opts, type](const std::vector<std::string>&) {
      // The aliases have no type flag, so the type has to be set here, before `run_gen` validates
      // the options.
      opts->request_type = type;
      run_gen(app, *opts);
    };
  }
}

void run_gen(App& app, const gen::GenOptions& opts) {
  // Taken before anything else, so the start time passed to `generate` also covers validation and
  // the billing lookup.
  const util::WallTime start = app.now()();
  // The two checks return nothing that is used, so they can stop the run only by throwing. They
  // come before the billing team is resolved and before anything is generated.
  gen::validate(opts);
  gen::check_text_references(opts);
  std::optional<util::Value> params = gen::build_params(opts.params, opts.params_json);

  const BillingTeam billing = resolve_billing_team(app, opts.team, app.endpoint());
  const gen::Generation g{.ports = app.gen_ports(), .team_id = billing.team_id, .team_source = billing.source};
  // `opts` is const, so the duplicate setting goes on a copy. It follows `agent_call` and
  // overrides whatever the caller had put in that field.
  gen::GenOptions o = opts;
  o.refuse_in_flight_duplicate = app.deps().agent_call;
  gen::generate(g, o, std::move(params), start);
}

}  // namespace velmor::cli
