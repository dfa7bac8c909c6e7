/*
 * Builds the table of request fields once and finds entries in it by batch key or agent argument.
 * request_fields creates the table on its first call from the two add functions, and both lookups
 * return pointers into it. Each entry is built as a temporary through chained setters and then
 * moved into the list, tying a name on each surface to a member of GenOptions. The limits are only
 * declared here, not enforced. An argument can run opposite to its member: "download" is declared
 * on no_download, so a value must be inverted when stored.
 */
#include "gen/request.hpp"

#include <algorithm>

namespace velmor::gen {

namespace {

// The agent tools may wait this long in one call: hosts cut calls at about a minute.
constexpr int kMaxAgentWaitSeconds = 50;

// What is asked for: the fields that make the request, and who pays for it.
void add_request_part(std::vector<RequestField>& f) {
  using O = GenOptions;
  using T = FieldType;
  // Quote and generate share the fields that affect the price; the fields of the run part that
  // agents may set are for generate alone.
  constexpr AgentTools kBoth = AgentTools::kQuoteAndGenerate;
  // required() marks the agent argument only; for the flag, the need is stated just in the help
  // text.
  f.push_back(RequestField("--type", T::kText, &O::request_type, "generation type: image|video|audio|text (required)")
                  .in_batch("type")
                  .for_agents("type", "what to make", kBoth)
                  .required()
                  .one_of({"image", "video", "audio", "text"}));
  f.push_back(RequestField("-p,--prompt", T::kText, &O::prompt, "text prompt")
                  .in_batch("prompt")
                  .for_agents("prompt", "the text prompt", kBoth));
  // The minimum length applies to the agent argument: a model is either left out, which selects
  // the default, or named with at least one character.
  f.push_back(RequestField("-m,--model", T::kText, &O::model_id,
                           "model id (defaults to the configured or built-in default for --type)")
                  .in_batch("model")
                  .for_agents("model_id",
                              "the model (models_list); default: the configured or built-in one for the type", kBoth)
                  .min_length(1));
  // in_quote replaces the description for the quote tool, which takes the same argument but no
  // local files. The other reference fields below do the same, and their wording "as images" leans
  // on this entry's description.
  f.push_back(RequestField("--image", T::kTexts, &O::images,
                           "reference image (repeatable): https:// URL, task:<id>, or local path")
                  .in_batch("images")
                  .for_agents("images",
                              "reference images: https:// URL, task:<task_id>[:<i>], or a local file in an allowed "
                              "folder",
                              kBoth)
                  .in_quote("reference images: https:// URL or task:<task_id>[:<i>]; quote never reads a local file")
                  .a_reference());
  f.push_back(RequestField("--end-image", T::kText, &O::end_image, "end-frame reference image")
                  .in_batch("end_image")
                  .for_agents("end_image", "the end-frame image, as images", kBoth)
                  .in_quote("the end-frame image, as images (never a local file)")
                  .min_length(1)
                  .a_reference());
  f.push_back(RequestField("--video", T::kTexts, &O::videos, "reference video (repeatable)")
                  .in_batch("videos")
                  .for_agents("videos", "reference videos, as images", kBoth)
                  .in_quote("reference videos, as images (never a local file)")
                  .a_reference());
  f.push_back(RequestField("--audio", T::kText, &O::audio, "reference audio")
                  .in_batch("audio")
                  .for_agents("audio", "reference audio, as images", kBoth)
                  .in_quote("reference audio, as images (never a local file)")
                  .min_length(1)
                  .a_reference());
  // With no batch key and no argument, this form exists on the command line only. Batch lines and
  // agents pass parameters through the "params" object of the next entry.
  f.push_back(RequestField("--param", T::kTexts, &O::params, "model parameter as key=value (repeatable)"));
  f.push_back(RequestField("--param-json", T::kParamsJson, &O::params_json,
                           "model parameter as key=<json> for arrays and objects (repeatable)")
                  .in_batch("params")
                  .for_agents("params", "model parameters by name (model_show lists them)", kBoth));
  // The help spells the range out as 1-9, so the text has to change together with kMaxQuantity.
  f.push_back(RequestField("-n,--quantity", T::kCount, &O::quantity, "number of items to generate (1-9)")
                  .in_batch("quantity")
                  .for_agents("quantity", "how many items (default 1)", kBoth)
                  .between(1, kMaxQuantity));
  // The default depends on whether model_id is given; this entry only describes that rule and does
  // not apply it.
  f.push_back(RequestField("--strict-model", T::kSwitch, &O::strict_model,
                           "fail instead of falling back when the model is unavailable")
                  .in_batch("strict_model")
                  .for_agents("strict_model",
                              "fail instead of falling back when the model is unavailable (default: true when "
                              "model_id is given, false otherwise)",
                              kBoth));
  // No agent argument is declared, so the list gives agent tools no way to choose who is billed.
  f.push_back(RequestField("--team", T::kText, &O::team,
                           "bill this team; without it the personal account pays, unless `velmor config set-team` set "
                           "one for this endpoint")
                  .in_batch("team"));
}

// How the run goes: its id, the wait, where the results go.
void add_run_part(std::vector<RequestField>& f) {
  using O = GenOptions;
  using T = FieldType;
  // The pattern repeats the length limits as literal numbers, so a change to either constant needs
  // the same change there and in both texts. "run-0001" has eight allowed characters and matches;
  // "run 0001" fails on the space. client_request_id_given tells a chosen id from a generated one:
  // a dry run shows the id, and early errors name it, only when it was chosen.
  f.push_back(RequestField("--client-request-id", T::kText, &O::client_request_id,
                           "your id for this generation (8-64 of A-Z a-z 0-9 . _ : -): a run with an id already on "
                           "record submits nothing and answers from the ledger")
                  .in_batch("id")
                  .for_agents("client_request_id",
                              "your id for this request (8-64 of A-Z a-z 0-9 . _ : -): reuse it on every retry of the "
                              "same request; a repeated call answers from the record and never submits twice",
                              AgentTools::kGenerate)
                  .min_length(kMinRequestIdLength)
                  .max_length(kMaxRequestIdLength)
                  .matching("^[A-Za-z0-9._:-]{8,64}$")
                  .required()
                  .marks(&O::client_request_id_given));
  // The range limits an agent's whole seconds; a command line wait may be longer, as the 300s in
  // the help shows. wait_set carries the real choice: without it the run returns the task ids at
  // once, and with it a zero duration means the default wait, not none.
  f.push_back(RequestField("--wait", T::kWait, &O::wait,
                           "wait for completion, e.g. --wait or --wait=300s (default 600s when set)")
                  .for_agents("wait_seconds", "wait up to this long for the result (default 0)", AgentTools::kGenerate)
                  .between(0, kMaxAgentWaitSeconds)
                  .marks(&O::wait_set));
  // An agent says whether to save; where is the server's choice.
  f.push_back(RequestField("--no-download", T::kSwitch, &O::no_download, "do not download artifacts, return URLs only")
                  .for_agents("download", "save the artifacts in the server's output folder (default true)",
                              AgentTools::kGenerate));
  f.push_back(
      RequestField("--output", T::kText, &O::output_dir, "directory for downloaded artifacts (default ./outputs)"));
  // A dry run returns before the request id is claimed, so it leaves no pending record behind.
  f.push_back(RequestField("--dry-run", T::kSwitch, &O::dry_run, "price the request and exit without submitting"));
  f.push_back(RequestField("--refresh-models", T::kSwitch, &O::refresh, "ignore the cached model catalog"));
  // Only a person overrides the replay guard, never an agent.
  f.push_back(RequestField("--allow-duplicate", T::kSwitch, &O::allow_duplicate,
                           "submit even when the same request's earlier outcome is unknown (check the credit history "
                           "first)")
                  .in_batch("allow_duplicate"));
}

// The order of the two calls is the order in which agent tools list their arguments.
std::vector<RequestField> make_fields() {
  std::vector<RequestField> f;
  add_request_part(f);
  add_run_part(f);
  return f;
}

}  // namespace

const std::vector<RequestField>& request_fields() {
  // A function-local static is initialized once, even with concurrent first calls, and the list is
  // const afterwards, so pointers to its entries stay valid while the program runs.
  static const std::vector<RequestField> fields = make_fields();
  return fields;
}

std::string long_flag(const RequestField& f) {
  // In "-p,--prompt" the comma is at position 2, so the text from position 3, "--prompt", is
  // returned; "--image" has no comma and comes back whole.
  const size_t comma = f.flag.find(',');
  return comma == std::string::npos ? f.flag : f.flag.substr(comma + 1);
}

const RequestField* field_for_batch_key(const std::string& key) {
  const auto& fields = request_fields();
  const auto it = std::find_if(fields.begin(), fields.end(), [&](const RequestField& f) { return f.batch_key == key; });
  // Fields that a batch line lacks hold an empty batch_key, so an empty key would match the first
  // of them, --param; the test turns that match into null.
  return key.empty() || it == fields.end() ? nullptr : &*it;
}

// The match ignores which tools take the field: "client_request_id" is found although quote does
// not accept it, so a caller has to look at tools as well.
const RequestField* field_for_argument(const std::string& name) {
  const auto& fields = request_fields();
  const auto it = std::find_if(fields.begin(), fields.end(), [&](const RequestField& f) { return f.argument == name; });
  return name.empty() || it == fields.end() ? nullptr : &*it;
}

}  // namespace velmor::gen
