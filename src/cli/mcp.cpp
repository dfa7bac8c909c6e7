/*
 * Runs the CLI as a server of tools for AI agents over standard input and output. run_mcp checks
 * the folders, sets up the writer, two worker pools and the server, and then serve feeds it lines
 * until the input ends. A tool call is checked against its schema, turned into a command line by
 * mcp_command_line and run in this process by Tools::call, whose JSON output becomes the result.
 * Concurrent calls share the ledger fold, the session share and a lock around standard error.
 * mcp_tool_list and mcp_command_line must name the same tools.
 */
#include "cli/mcp.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/app.hpp"
#include "cli/root.hpp"
#include "errors/errors.hpp"
#include "ledger/ledger.hpp"
#include "gen/request.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server.hpp"
#include "output/output.hpp"
#include "output/read.hpp"
#include "output/writer.hpp"
#include "refs/resolver.hpp"
#include "upload/uploader.hpp"
#include "util/build_info.hpp"
#include "util/strings.hpp"
#include "util/url.hpp"

namespace velmor::cli {

namespace {

using Value = util::Json;
namespace fs = std::filesystem;

// The limits described here are enforced elsewhere, for instance the refusal of local files in
// reference() and allowed_file(), so a change there has to be repeated in this text.
const char* kMcpLong = R"txt(Serve velmor's commands as tools for AI agents over the Model Context Protocol
(revision 2025-11-25, and 2025-06-18 when the client asks for it): one JSON-RPC
message per line on standard input and standard output. Standard output carries
protocol messages only; every log and progress line goes to standard error.

Register it with an agent host as the command `velmor mcp` (with the flags
below) and the environment the CLI uses: VELMOR_HOME, VELMOR_ENDPOINT,
VELMOR_TOKEN or a `velmor login` done beforehand. Credentials, endpoint and team
come from there only, never from a tool's arguments, and each tool call reads
the stored credentials afresh.

Tools: account, models_list, model_show, quote (prices, never submits),
generate (spends credits; needs a client_request_id, so a repeated call never
submits twice), task_get, task_list, task_resolve.

Local files as references are refused unless their real path lies inside a
directory named with --allow-dir; `quote` refuses them always. Downloads go to
--output-dir.

Every call is answered within 55 seconds of its arrival: a wait still running
answers status processing, a submit still on the wire answers status
submitting (the same client_request_id collects it). A cancelled call is not
answered; a submit it already sent is finished and recorded. The server exits
at the end of its input, or at SIGTERM, after every submit in flight has been
recorded; a second signal abandons such a submit (its outcome is unknown).)txt";

// Where files go and which may be read, as absolute paths.
std::string saved_in(const fs::path& output_dir) { return "Artifacts are saved in " + output_dir.string() + "."; }

std::string folders_text(const std::vector<fs::path>& allowed, const fs::path& output_dir) {
  std::string text = saved_in(output_dir) + " ";
  // With no allowed folder, the text names the remaining ways to pass a reference, so the model
  // does not try a path first.
  if (allowed.empty()) {
    return text +
           "Local files are refused as references (the server was started without --allow-dir): pass an https:// "
           "URL or task:<task_id>.";
  }
  std::vector<std::string> dirs;
  for (const auto& d : allowed) dirs.push_back(d.string());
  return text + "Local files are read only from " + util::join(dirs, ", ") +
         "; anything else is passed as an https:// URL or task:<task_id>.";
}

// The contract, in a few lines, for the model that reads it first.
std::string instructions(const std::vector<fs::path>& allowed, const fs::path& output_dir) {
  // The folder text comes last because it depends on how this server was started; the rest is the
  // same for each run.
  return "velmor makes images, video, audio and text with the Velmor service. quote is free; generate spends "
         "credits. Give generate one client_request_id per intended generation and reuse it on every retry of it, "
         "never a new id for the same request. status submitted or processing means it is still running: call "
         "task_get (wait_seconds up to 50) until it is done. dispatch_unknown: call task_resolve and tell the user, "
         "never generate again with a new id. points_insufficient: stop and ask the user to add credits. " +
         folders_text(allowed, output_dir);
}

Value str(const std::string& description) {
  // The minimum length makes the argument check refuse an empty id, so the command line never
  // receives one from these fields.
  return {{"type", "string"}, {"minLength", 1}, {"description", description}};
}
Value boolean(const std::string& description) { return {{"type", "boolean"}, {"description", description}}; }
Value integer(int min, int max, const std::string& description) {
  return {{"type", "integer"}, {"minimum", min}, {"maximum", max}, {"description", description}};
}

Value object_schema(Value properties, std::vector<std::string> required = {}) {
  // Closing the object to further properties means a misspelt argument is reported instead of
  // being silently ignored. "required" is written only when there is something to list.
  Value s = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (!required.empty()) s["required"] = required;
  return s;
}

// Every result validates: a success and an error document alike.
Value output_schema() {
  // Names only fields that documents have in common, requires none of them and leaves other
  // properties open, which is how one schema can fit the results of different tools.
  return {{"type", "object"},
          {"properties",
           {{"schema_version", {{"type", "string"}}},
            {"status", {{"type", "string"}}},
            {"error", {{"type", "object"}}},
            {"next_step", {{"type", "string"}}}}}};
}

// An argument's schema, from its field of the request.
Value argument_schema(const gen::RequestField& f, bool in_quote = false) {
  using T = gen::FieldType;
  Value v;
  switch (f.type) {
    case T::kText:
      v = {{"type", "string"}};
      // A limit is written only when the field has one: an empty list of choices, a length of 0 or
      // an empty pattern means no such limit.
      if (!f.choices.empty()) v["enum"] = f.choices;
      if (f.argument_min_length > 0) v["minLength"] = f.argument_min_length;
      if (f.argument_max_length > 0) v["maxLength"] = f.argument_max_length;
      if (!f.argument_pattern.empty()) v["pattern"] = f.argument_pattern;
      break;
    case T::kTexts:
      v = {{"type", "array"}, {"items", {{"type", "string"}, {"minLength", 1}}}};
      break;
    case T::kCount:
    case T::kWait:
      v = {{"type", "integer"}, {"minimum", f.min}, {"maximum", f.max}};
      break;
    case T::kSwitch:
      v = {{"type", "boolean"}};
      break;
    case T::kParamsJson:
      v = {{"type", "object"}};
      break;
  }
  // quote has its own wording for some fields; where that is empty the general text is used.
  v["description"] = in_quote && !f.quote_help.empty() ? f.quote_help : f.argument_help;
  return v;
}

// What generate's reference argument takes, with the folders it may read.
std::string reference_help(const gen::RequestField& f, const std::vector<fs::path>& allowed) {
  // The folders are spelled out in the argument's own description, so the model sees the rule
  // where it fills in the value.
  if (allowed.empty()) {
    return f.argument_help + " (local files are refused: this server reads no folder; pass an https:// URL or "
                             "task:<task_id>)";
  }
  std::vector<std::string> dirs;
  for (const auto& d : allowed) dirs.push_back(d.string());
  return f.argument_help + " (local files only from " + util::join(dirs, ", ") + ")";
}

// The input schema of a tool that takes a request: quote takes what prices
// it, generate also what runs it.
Value request_schema(bool generate, const std::vector<fs::path>& allowed = {}) {
  Value properties = Value::object();
  std::vector<std::string> required;
  for (const auto& f : gen::request_fields()) {
    // Fields marked for both tools go into both schemas, those marked for generate only into its
    // own, and others into neither.
    const bool taken =
        f.tools == gen::AgentTools::kQuoteAndGenerate || (generate && f.tools == gen::AgentTools::kGenerate);
    if (!taken) continue;
    properties[f.argument] = argument_schema(f, !generate);
    // Replaces the description set just above, so it has to come after it. quote keeps its own
    // text, because it refuses local files whatever the folders are.
    if (generate && f.reference) properties[f.argument]["description"] = reference_help(f, allowed);
    if (f.argument_required) required.push_back(f.argument);
  }
  return object_schema(std::move(properties), std::move(required));
}

Value tool(const std::string& name, const std::string& title, const std::string& description, Value input,
           Value annotations) {
  // The title is given twice, on the tool and among its annotations, so a client finds it in
  // either place.
  annotations["title"] = title;
  return {{"name", name},
          {"title", title},
          {"description", description},
          {"inputSchema", std::move(input)},
          {"outputSchema", output_schema()},
          {"annotations", std::move(annotations)}};
}

// For tools that change nothing but do ask the service, hence the open world hint.
Value read_only() { return {{"readOnlyHint", true}, {"openWorldHint", true}}; }

// An explicit null counts as not given, the same as a missing key.
bool has(const Value& args, const char* key) { return args.contains(key) && !args[key].is_null(); }
// The conversion throws if the value is not a string; Tools::call checks the arguments against the
// schema before this is reached.
std::string text_of(const Value& args, const char* key) { return has(args, key) ? args[key].get<std::string>() : ""; }

errors::CLIError refusal(const std::string& message, const std::string& next_step) {
  return errors::CLIError(errors::code::kForbidden, message, next_step);
}

// A local reference, checked against the allowed folders by its real path
// (symbolic links resolved), which is what the run is given.
std::string allowed_file(const std::string& ref, const std::vector<fs::path>& allowed) {
  const std::string next =
      "pass an https:// URL or task:<task_id>, or start the server with --allow-dir naming "
      "the folder that holds the file";
  std::error_code ec;
  // Resolves symbolic links and "..", and fails when the path does not exist. Without it, a link
  // inside an allowed folder could lead to a file outside. A folder or a device is refused along
  // with a missing file.
  const fs::path real = fs::canonical(fs::path(ref), ec);
  if (ec || !fs::is_regular_file(real)) {
    throw refusal("local file " + util::quote(ref) + " is not a readable file inside an allowed folder", next);
  }
  for (const fs::path& dir : allowed) {
    // Compares whole path components, not characters: /srv/pics covers /srv/pics/a.png but not
    // /srv/pics2/a.png. The folder matches when its components run out first. Both sides must be
    // canonical, which run_mcp sees to for the folders; a trailing slash there would add an empty
    // last component and match nothing.
    auto [d, r] = std::mismatch(dir.begin(), dir.end(), real.begin(), real.end());
    if (d == dir.end()) return real.string();
  }
  throw refusal("local file " + util::quote(ref) + " lies outside the folders this server may read", next);
}

// The path a file:// URI names on this machine (its own outputs come back
// this way); empty when the text is no such URI. A URI naming another host
// is refused: nothing here can read it.
std::string path_of_file_uri(const std::string& ref) {
  // The scheme is matched in any letter case, and text shorter than seven characters simply does
  // not match.
  if (util::to_lower(ref.substr(0, 7)) != "file://") return {};
  const std::string rest = ref.substr(7);
  const size_t slash = rest.find('/');
  const std::string host = rest.substr(0, slash);
  if (slash == std::string::npos || (!host.empty() && util::to_lower(host) != "localhost")) {
    throw refusal("file URI " + util::quote(ref) + " names another machine",
                  "pass a file:///path on this machine inside an allowed folder, an https:// URL or task:<task_id>");
  }
  return util::unescape(rest.substr(slash));
}

std::string reference(const std::string& tool, const std::string& ref, const std::vector<fs::path>& allowed,
                      const fs::path& home) {
  std::string path = path_of_file_uri(ref);
  // No shell stands between the agent and the command, so "~/" is expanded here. With no home
  // folder known, the text stays as it is and is judged as a path.
  if (path.empty() && ref.starts_with("~/") && !home.empty()) path = (home / ref.substr(2)).string();
  // URLs and task references pass through untouched. From here on the reference is a local file,
  // whether given as a path, a file URI or below the home folder.
  if (path.empty() && refs::classify(ref) != refs::Kind::kLocal) return ref;
  if (tool == "quote") {
    throw refusal("quote does not take local files: pricing one would upload it to a public URL",
                  "quote with an https:// URL or task:<task_id> in its place, or call generate");
  }
  // The result replaces what the agent wrote, so the command line carries the real path.
  return allowed_file(path.empty() ? ref : path, allowed);
}

// The flags of a request's arguments. Every value rides in --flag=value, so
// none can be read as a flag.
void add_request_flags(std::vector<std::string>& a, const std::string& tool, const Value& args,
                       const std::vector<fs::path>& allowed, const fs::path& home) {
  using T = gen::FieldType;
  for (const auto& f : gen::request_fields()) {
    // Covers the fields that both tools take. The request id, the wait and the download choice
    // belong to generate and are added by mcp_command_line.
    if (f.tools != gen::AgentTools::kQuoteAndGenerate || !has(args, f.argument.c_str())) continue;
    const std::string flag = gen::long_flag(f);
    const Value& value = args[f.argument];
    // Sends reference fields through the folder checks and leaves other texts alone.
    auto text = [&](const std::string& v) { return f.reference ? reference(tool, v, allowed, home) : v; };
    switch (f.type) {
      case T::kText:
        // An empty text adds no flag, the same as leaving the argument out.
        if (!value.get<std::string>().empty()) a.push_back(flag + "=" + text(value.get<std::string>()));
        break;
      case T::kTexts:
        // The flag is repeated once per element, in the order given.
        for (const auto& r : value) a.push_back(flag + "=" + text(r.get<std::string>()));
        break;
      case T::kParamsJson:
        for (const auto& [key, v] : value.items()) {
          // The pair travels as key=value and is parted at an equals sign, so a key that contains
          // one would change which parameter is set.
          if (key.empty() || key.find('=') != std::string::npos) {
            throw errors::CLIError(errors::code::kInvalidArgument,
                                   "parameter name " + util::quote(key) + " is not valid",
                                   "model_show lists the model's parameters");
          }
          // The value is written as JSON, which keeps its type: the number 10 gives duration=10,
          // while the string gives duration="10" with its quotes.
          a.push_back(flag + "=" + key + "=" + util::to_json(v, false));
        }
        break;
      case T::kCount:
      case T::kWait:
        a.push_back(flag + "=" + std::to_string(value.get<int>()));
        break;
      case T::kSwitch:
        // A switch can only be turned on by its flag, so false adds nothing.
        if (value.get<bool>()) a.push_back(flag);
        break;
    }
  }
  // A model the agent named is the one it meant: a typo must not spend on
  // another, so naming one refuses substitutes unless it says otherwise.
  if (!text_of(args, "model_id").empty() && !has(args, "strict_model")) a.push_back("--strict-model");
}

void add_wait(std::vector<std::string>& a, const Value& args, int default_seconds) {
  // Read as a floating-point number and cut to whole seconds, so 30 and 30.0 both give --wait=30s.
  // Zero adds no flag, and the command then does not wait.
  const int wait = has(args, "wait_seconds") ? static_cast<int>(args["wait_seconds"].get<double>()) : default_seconds;
  if (wait > 0) a.push_back("--wait=" + std::to_string(wait) + "s");
}

void add_download(std::vector<std::string>& a, const Value& args, const fs::path& output_dir) {
  if (args.value("download", true)) {
    // One of the two flags is passed in either case, so the folder never depends on the command's
    // own default.
    a.push_back("--output=" + output_dir.string());
  } else {
    a.push_back("--no-download");
  }
}

// Writes a run's standard error on to the server's, line by line, and
// hands each line to the call's progress.
class LineSink : public output::Writer {
 public:
  // Keeps references only, so the writer, the lock and the call must outlive the sink. Tools::call
  // creates one sink per run.
  LineSink(output::Writer& to, std::mutex& mu, const mcp::Call& call) : to_(to), mu_(mu), call_(call) {}
  ~LineSink() override {
    // Passes on a last line that came without a line end, which would otherwise be lost when the
    // run is over.
    if (!pending_.empty()) line(pending_);
  }
  bool write(std::string_view bytes) override {
    pending_.append(bytes);
    // Output may arrive in pieces of any size. Whole lines are passed on and the rest waits: after
    // "ab\ncd" the line "ab" is sent and "cd" is kept until its line end comes. The line is taken
    // out of the buffer before it is handed over.
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      std::string l = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      line(l);
    }
    return true;
  }

 private:
  void line(const std::string& l) {
    {
      // The lock is shared between calls, so lines of runs going on at the same time do not mix.
      // It is released before the progress call below, which therefore does not hold up the other
      // runs.
      std::lock_guard lk(mu_);
      to_.write(l + "\n");
    }
    // Carriage-return redraws of a bar keep only their last state.
    const std::string shown = l.substr(l.rfind('\r') == std::string::npos ? 0 : l.rfind('\r') + 1);
    // The client gets the text after the last carriage return, so "10%\r50%" is reported as "50%",
    // while the log above gets the line in full. Blank lines are not reported.
    if (!util::trim(shown).empty()) call_.progress(shown);
  }

  output::Writer& to_;
  std::mutex& mu_;
  const mcp::Call& call_;
  std::string pending_;
};

// The media types the uploader knows, and the text kinds a text result may
// be saved as.
std::string mime_of(const fs::path& p) {
  // The uploader's table comes first and the two text kinds only fill its gaps. An empty answer
  // makes the caller leave the media type out.
  if (std::string type = upload::content_type_for(p.string()); !type.empty()) return type;
  const std::string ext = upload::extension_of(p.string());
  if (ext == ".txt") return "text/plain";
  if (ext == ".json") return "application/json";
  return "";
}

std::string file_uri(const fs::path& p) {
  return "file://" + util::percent_escape(p.string(), [](char c) { return c == '/' || util::is_unreserved(c); });
}

// The artifacts of a document as links: the saved file when there is one,
// else the URL. Text answers stay inline in the document.
Value resource_links(const Value& doc) {
  Value links = Value::array();
  // A document without outputs gives an empty list, so callers need no test of their own.
  for (const auto& o : doc.value("outputs", Value::array())) {
    if (!o.is_object()) continue;
    const std::string local = o.value("local_path", "");
    const std::string url = o.value("url", "");
    Value link = {{"type", "resource_link"}};
    fs::path name;
    if (!local.empty()) {
      const fs::path p = fs::absolute(local);
      link["uri"] = file_uri(p);
      name = p.filename();
      std::error_code ec;
      // The error code form keeps a file that has since vanished from failing the whole result;
      // the link then just has no size.
      const auto size = fs::file_size(p, ec);
      if (!ec) link["size"] = size;
    } else if (refs::classify(url) == refs::Kind::kUrl) {
      link["uri"] = url;
      name = fs::path(url.substr(0, url.find('?'))).filename();
    } else {
      continue;
    }
    // A URL that ends in a slash has no file name, so the task id stands in, or "artifact" when
    // that is missing too.
    link["name"] = name.empty() ? o.value("task_id", "artifact") : name.string();
    if (const std::string mime = mime_of(name); !mime.empty()) link["mimeType"] = mime;
    links.push_back(link);
  }
  return links;
}

Value result_of(Value doc, bool is_error) {
  // The document goes out twice, as text for clients that read only content and as structured
  // content. Text and links must be made before the document is moved into the result.
  const std::string text = util::to_json(doc, false);
  Value content = Value::array({{{"type", "text"}, {"text", text}}});
  for (auto& l : resource_links(doc)) content.push_back(l);
  return {{"content", content}, {"structuredContent", std::move(doc)}, {"isError", is_error}};
}

Value error_result(const std::string& code, const std::string& message, const std::string& next_step) {
  // Failures found here take the same error form as those of a command, so the agent meets a
  // single shape.
  return result_of(Value(output::error_json(errors::CLIError(code, message, next_step))), true);
}

// The task list as a model reads it: newest first, as the tool says, and
// unless it asks for whole records, only what tells the tasks apart.
Value listed_for_agents(Value doc, bool full) {
  Value tasks = Value::array();
  const Value& all = doc["tasks"];
  // The command lists tasks in the opposite order, so walking backwards puts the newest first.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    const Value& r = *it;
    if (full) {
      tasks.push_back(r);
      continue;
    }
    Value compact = Value::object();
    // Fields missing from a record are left out instead of being written as null.
    for (const char* key : {"task_id", "client_request_id", "state", "model_id", "request_type", "created_at"}) {
      if (r.contains(key)) compact[key] = r[key];
    }
    // At most 80 characters, the ellipsis of a cut one included.
    if (r.contains("prompt")) compact["prompt"] = util::cut_with_ellipsis(r["prompt"].get<std::string>(), 79);
    if (r.contains("points_estimated")) compact["points_estimated"] = r["points_estimated"];
    tasks.push_back(std::move(compact));
  }
  doc["tasks"] = std::move(tasks);
  return doc;
}

// One tool call is one velmor run in this process: its own App, so stored
// credentials are read afresh and the session may renew once, as in a run.
class Tools : public mcp::Tools {
 public:
  // The list is made from the members, not from the parameters, which have been moved from by
  // then. This depends on allowed_ and output_dir_ being declared before list_, since members are
  // initialised in the order of their declaration.
  Tools(App& app, std::vector<fs::path> allowed, fs::path output_dir)
      : app_(app), allowed_(std::move(allowed)), output_dir_(std::move(output_dir)), list_(mcp_tool_list(allowed_, output_dir_)) {}

  // Built once in the constructor, as neither the folders nor the tools change while the server
  // runs.
  Value list() const override { return list_; }

  // Expects a tool that list_ names. The steps are to check the arguments, build the command line,
  // run it with its output captured, and translate the exit code and document for the agent. A
  // document that reports a failure may still become a plain result when the task goes on.
  Value call(const mcp::Call& call) override {
    const Value* schema = nullptr;
    for (const auto& t : list_) {
      // Points into list_ and not at a copy, which is why the loop variable has to be a reference.
      if (t["name"] == call.tool()) schema = &t["inputSchema"];
    }
    // Must come before the command line is built, because the conversions there take the argument
    // types for granted.
    if (auto problem = mcp::check_arguments(*schema, call.arguments())) {
      return error_result(errors::code::kInvalidArgument, *problem, "check the tool's input schema");
    }
    std::vector<std::string> argv = global_flags();
    try {
      auto line = mcp_command_line(call.tool(), call.arguments(), allowed_, output_dir_, app_.env()("HOME"));
      argv.insert(argv.end(), line.begin(), line.end());
    } catch (const errors::CLIError& e) {
      // A refused file or parameter name comes back as a tool result that the model can read and
      // act on.
      return error_result(e.code(), e.message(), e.next_step());
    }
    Deps deps = app_.deps();
    // Standard input carries the protocol, so a run that read from it would swallow the client's
    // messages. It gets an empty input instead, and the next line tells it that nobody can answer.
    deps.input = output::text_input("");
    deps.interactive = [](App&) { return false; };
    // The same two objects go into each run, so separate Apps still share what has been read of
    // the ledger and the session state.
    deps.ledger_fold = ledger_fold_;
    deps.session_share = session_share_;
    // A call hears the client's cancellation and the server's abort, never a signal of its own.
    deps.interrupts = nullptr;
    deps.agent_call = true;
    output::StringWriter out;
    int code;
    {
      // The inner block ends the sink's life before the line below is logged. Its destructor may
      // still write a last line, and it takes err_mu_ to do so; if it were still alive inside the
      // next block, the order of lines would be wrong.
      LineSink err(app_.stderr_writer(), err_mu_, call);
      code = execute_with(call.ctx(), argv, out, err, std::move(deps));
    }
    {
      std::lock_guard lk(err_mu_);
      app_.stderr_writer().write("mcp: " + call.tool() + " ended with exit code " + std::to_string(code) +
                                 (call.ctx().cancelled() ? " (cancelled)\n" : "\n"));
    }
    Value doc;
    try {
      // With --json the run prints one document; anything else, empty output included, is turned
      // into an internal error that tells the exit code.
      doc = Value::parse(out.text());
    } catch (const std::exception&) {
      return error_result(errors::code::kInternal,
                          "the command gave no result document (exit " + std::to_string(code) + ")", "");
    }
    if (code == 0) {
      // A run that is not over says how to go on; here, in the tools' terms.
      if (doc.contains("next_step") && !doc.value("task_id", "").empty()) {
        // The command's own advice names a command line that the agent cannot type, so it is
        // replaced by the matching tool call.
        doc["next_step"] = "call task_get with task_id " + doc["task_id"].get<std::string>() +
                           " and wait_seconds up to 50 to collect it";
      }
      if (call.tool() == "task_list") doc = listed_for_agents(std::move(doc), call.arguments().value("full", false));
      return result_of(std::move(doc), false);
    }
    const std::string cli_code = doc.contains("error") ? doc["error"].value("cli_code", "") : "";
    // Needs a task id, since without one there is nothing for the agent to collect and the timeout
    // stays an error.
    if (cli_code == errors::code::kTimeout && !doc.value("task_id", "").empty()) {
      // A wait that ran out is no failure: the task runs on.
      // Its next step is the error's, worded for the agent.
      const std::string next = doc["error"].value("next_step", "");
      doc.erase("error");
      doc["status"] = "processing";
      doc["next_step"] = next;
      return result_of(std::move(doc), false);
    }
    // Applies only while the other submit is still under way. A dispatch_unknown without
    // in_flight, or one that names an earlier request id, goes out as an error below.
    if (cli_code == errors::code::kDispatchUnknown && doc["error"].value("in_flight", false) &&
        !doc.contains("earlier_client_request_id")) {
      // Another call or run is submitting under this id: it never submits twice.
      return submitting(call);
    }
    return result_of(std::move(doc), true);
  }

 private:
  // Still running at its cap: a generate is most likely waiting for its
  // submit's answer, which it will record; the same id collects it.
  Value late(const mcp::Call& call) override {
    // Reported as a state and not as an error, so the model repeats the id instead of starting a
    // new generation. Other tools get a timeout error that invites a plain repeat.
    if (call.tool() == "generate") return submitting(call);
    return error_result(errors::code::kTimeout, "the call did not finish in time", "call it again");
  }

  // Quick lookups never queue behind generations and long waits.
  int lane(const std::string& tool) const override { return tool == "generate" || tool == "task_get" ? 1 : 0; }

 private:
  static Value submitting(const mcp::Call& call) {
    // Hands the request id back, since repeating the call with it is how the result is collected.
    return result_of({{"schema_version", output::kSchemaVersion},
                      {"status", "submitting"},
                      {"client_request_id", text_of(call.arguments(), "client_request_id")},
                      {"next_step", "call generate again with the same client_request_id; it never submits twice"}},
                     false);
  }

  // The server's own global flags hold for every call.
  std::vector<std::string> global_flags() {
    // --json is needed by call, which parses the output as a document.
    std::vector<std::string> a = {"--json"};
    const GlobalFlags& f = app_.flags();
    if (!f.endpoint.empty()) a.push_back("--endpoint=" + f.endpoint);
    // A count of zero means that no timeout was given. Passing milliseconds keeps fractions of a
    // second: 1.5 seconds travel as 1500ms.
    if (f.timeout.count() > 0) {
      a.push_back("--timeout=" +
                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(f.timeout).count()) + "ms");
    }
    return a;
  }

  App& app_;
  std::vector<fs::path> allowed_;
  fs::path output_dir_;
  Value list_;
  // Guards the server's standard error, which runs on several worker threads write to.
  std::mutex err_mu_;
  // Calls share the ledger's fold, so each reads only what was appended since.
  std::shared_ptr<ledger::LiveFold> ledger_fold_ = std::make_shared<ledger::LiveFold>();
  // Lives as long as the server, so what it holds carries over from one call to the next.
  std::shared_ptr<auth::SessionShare> session_share_ = std::make_shared<auth::SessionShare>();
};

}  // namespace

Value mcp_tool_list(const std::vector<fs::path>& allowed, const fs::path& output_dir) {
  // An empty folder leaves the sentence out of the descriptions, so the list can also be made
  // without a server's settings.
  const std::string saved = output_dir.empty() ? "" : " " + saved_in(output_dir);
  Value tools = Value::array();
  tools.push_back(tool("account", "Account", "The signed-in account, endpoint and available credits.",
                       object_schema(Value::object()), read_only()));
  // The field is dereferenced without a test, so "type" must remain among the request fields, as
  // must "wait_seconds" further down.
  tools.push_back(tool(
      "models_list", "List models", "The generation models, with their types and prices.",
      object_schema({{"type", argument_schema(*gen::field_for_argument("type"))},
                     {"refresh", boolean("ignore the cached model catalog")}}),
      read_only()));
  tools.push_back(tool("model_show", "Show a model", "One model's parameters, defaults and prices.",
                       object_schema({{"model_id", str("the model id")}}, {"model_id"}), read_only()));
  // The description repeats the ban on local files that reference() enforces, and
  // request_schema(false) leaves out the arguments that only generate takes.
  tools.push_back(tool("quote", "Price a generation",
                       "The price of a generation and whether the balance covers it; submits nothing and spends "
                       "nothing. Takes https:// URLs and task references only, never local files.",
                       request_schema(false), read_only()));
  tools.push_back(
      tool("generate", "Generate",
           "Submits a generation: THIS SPENDS CREDITS (quote first). Needs client_request_id: a call "
           "repeated with the same id submits nothing new; another request under it is a conflict. On "
           "dispatch_unknown call task_resolve, never generate with a new id. Returns once submitted, "
           "or after wait_seconds; status processing means call task_get." +
               saved,
           request_schema(true, allowed),
           // The same id never submits twice; a spend cannot be taken back.
           {{"readOnlyHint", false}, {"destructiveHint", true}, {"idempotentHint", true}, {"openWorldHint", true}}));
  // Not marked read-only because it saves files by default, yet repeating it does no harm. The
  // upper limit of the wait comes from the request field, so the two tools cannot drift apart.
  tools.push_back(
      tool("task_get", "Get a task",
           "A task's state; waits up to wait_seconds (default 30) and saves its artifacts (download, "
           "default true). Status processing: call again." +
               saved,
           object_schema({{"task_id", str("the task id")},
                          {"wait_seconds", integer(0, gen::field_for_argument("wait_seconds")->max,
                                                  "wait up to this long (default 30)")},
                          {"download", boolean("save the artifacts (default true)")}},
                         {"task_id"}),
           {{"readOnlyHint", false}, {"destructiveHint", false}, {"idempotentHint", true}, {"openWorldHint", true}}));
  // The states on offer come from the ledger, so a state added there shows up in this schema by
  // itself.
  tools.push_back(tool(
      "task_list", "List tasks", "The tasks recorded on this machine for this endpoint, newest first.",
      object_schema(
          {{"state",
            {{"type", "string"}, {"enum", ledger::state_filter_names()}, {"description", "only tasks in this state"}}},
           {"limit", integer(1, 1000, "at most this many (default 10)")},
           {"full", boolean("whole records instead of the compact form (default false)")}}),
      // The ledger is on this machine.
      {{"readOnlyHint", true}, {"openWorldHint", false}}));
  tools.push_back(tool("task_resolve", "Resolve an unknown outcome",
                       "Checks with the service what became of a submit whose outcome is unknown, by task id or "
                       "client request id. Read-only: it never submits.",
                       object_schema({{"id", str("a task id or a client_request_id")}}, {"id"}), read_only()));
  return tools;
}

std::vector<std::string> mcp_command_line(const std::string& tool, const Value& args,
                                          const std::vector<fs::path>& allowed, const fs::path& output_dir,
                                          const fs::path& home) {
  std::vector<std::string> a;
  // Maps a tool to the words of the command that does its work, without the global flags, which
  // Tools::call puts in front. Arguments are taken as already checked; what can still be refused
  // here are references, parameter names and an unknown tool.
  if (tool == "account") return {"whoami"};
  if (tool == "models_list") {
    a = {"models"};
    if (has(args, "type")) a.push_back("--type=" + text_of(args, "type"));
    if (args.value("refresh", false)) a.push_back("--refresh-models");
    return a;
  }
  // The "--" ends the flags, so an id that starts with a dash is still read as an id. Flags
  // therefore have to stand before it.
  if (tool == "model_show") return {"models", "show", "--", text_of(args, "model_id")};
  if (tool == "quote") {
    // --dry-run is what keeps quote from submitting, and it does not depend on any argument.
    a = {"gen", "--dry-run"};
    add_request_flags(a, tool, args, allowed, home);
    return a;
  }
  if (tool == "generate") {
    a = {"gen", "--client-request-id=" + text_of(args, "client_request_id")};
    add_request_flags(a, tool, args, allowed, home);
    // The default of 0 makes generate return once the task is submitted, while task_get below
    // waits 30 seconds unless told otherwise.
    add_wait(a, args, 0);
    add_download(a, args, output_dir);
    return a;
  }
  if (tool == "task_get") {
    a = {"task", "get"};
    add_wait(a, args, 30);
    add_download(a, args, output_dir);
    a.insert(a.end(), {"--", text_of(args, "task_id")});
    return a;
  }
  if (tool == "task_list") {
    // The limit is always passed, so the default of 10 promised in the schema holds whatever the
    // command's own default is.
    a = {"task", "list", "--limit=" + std::to_string(args.value("limit", 10))};
    if (has(args, "state")) a.push_back("--state=" + text_of(args, "state"));
    return a;
  }
  if (tool == "task_resolve") return {"task", "resolve", "--", text_of(args, "id")};
  // Reached when a tool is listed but has no branch above, so a new tool needs both.
  throw errors::CLIError(errors::code::kInvalidArgument, "unknown tool " + util::quote(tool));
}

namespace {

// A line longer than this is dropped as it comes and answered as unreadable.
constexpr size_t kMaxLine = size_t{16} << 20;

// Reads the client's lines until its input ends. A read that fails ends it
// the same way: the calls in flight are wound down and the server exits.
void serve(App& app, mcp::Server& server) {
  for (;;) {
    output::BoundedLine line;
    try {
      // Bounded by kMaxLine, which is 16 shifted by 20, or 16,777,216 bytes, so one endless line
      // cannot use up the memory.
      line = app.input().read_line(app.ctx(), kMaxLine);
    } catch (const output::EndOfInput&) {
      break;
    } catch (const util::Cancelled&) {
      // Cancellation is an ordinary way to stop, so unlike a failed read it ends the loop without
      // a warning.
      break;
    } catch (const std::exception& e) {
      app.out().warn(std::string("mcp: standard input could not be read: ") + e.what());
      break;
    }
    if (line.too_long) {
      // The connection goes on after such a line. The size in the message is written out by hand
      // and has to follow kMaxLine.
      server.unreadable("Parse error: a line longer than 16 MiB");
      continue;
    }
    server.receive(line.text);
  }
  // Winding down: a signal now means "stop at once", submits in flight included.
  app.next_interrupt_aborts();
}

}  // namespace

void add_mcp(CLI::App& parent, App& app) {
  // Shared because the flags are bound to its fields now but filled in when the command line is
  // parsed, after this function has returned. The copy in the run handler keeps it alive until
  // then.
  auto opts = std::make_shared<McpOptions>();
  Command& cmd = app.commands().add(parent, "mcp", "Serve velmor as tools for AI agents (Model Context Protocol)",
                                    kMcpLong, ArgsRule::none());
  add_string_array_flag(*cmd.cli, "--allow-dir", opts->allow_dirs,
                        "a folder whose files tools may use as references (repeatable; none by default)");
  add_string_flag(*cmd.cli, "--output-dir", opts->output_dir, "folder for downloaded artifacts (default ./outputs)");
  // Holds the App by reference, so the App has to outlive the command tree.
  cmd.run = [&app, opts](const std::vector<std::string>&) { run_mcp(app, *opts); };
}

void run_mcp(App& app, const McpOptions& opts) {
  std::vector<fs::path> allowed;
  for (const auto& d : opts.allow_dirs) {
    std::error_code ec;
    // A folder that is missing or is a plain file stops the server at the start, instead of
    // failing a later call. The canonical form is what allowed_file compares against, so storing
    // the text as given would make folders behind links match nothing.
    fs::path real = fs::canonical(d, ec);
    if (ec || !fs::is_directory(real)) {
      throw errors::CLIError(errors::code::kInvalidArgument, "--allow-dir " + util::quote(d) + " is not a folder");
    }
    allowed.push_back(real);
  }
  // Made absolute once, so the folder told to the agent and the one passed to each run are the
  // same. The tidying works on the text alone, so the folder need not exist yet.
  const fs::path output_dir = fs::absolute(opts.output_dir.empty() ? "outputs" : opts.output_dir).lexically_normal();
  std::unique_ptr<output::Writer> protocol = output::take_for_protocol(app.stdout_writer());

  // A copy, because the original is moved into the tools on the next line and the instructions
  // still need it.
  const std::vector<fs::path> allowed_dirs = allowed;
  Tools tools(app, std::move(allowed), output_dir);
  std::mutex out_mu;
  // Lane 0 goes to the quick pool and any other to the slow one, so generate and task_get calls
  // that fill the slow pool leave lookups free to run.
  mcp::WorkerPool quick(2), slow(4);
  mcp::Server server(
      {"velmor", std::string(build::kVersion), instructions(allowed_dirs, output_dir)}, tools,
      [&](const std::string& line) {
        // Answers and progress come from several threads. The lock keeps each message a whole
        // line, which the protocol needs.
        std::lock_guard lk(out_mu);
        protocol->write(line + "\n");
      },
      [&](int lane, std::function<void()> job) { (lane == 0 ? quick : slow).post(std::move(job)); },
      mcp::Timing{.ctx = app.ctx(), .sleep = app.sleeper(), .jitter = app.deps().jitter});
  // However reading ends, the calls are cancelled and every worker is joined
  // while the server they call into, and what it uses, still live.
  struct Drain {
    // The guard is declared last and is therefore destroyed first, while the pools, the server,
    // the tools and the writer still exist. It also runs when serve throws.
    mcp::Server& server;
    mcp::WorkerPool& quick;
    mcp::WorkerPool& slow;
    ~Drain() {
      // Closing comes before draining, so that the calls have been told to stop by the time their
      // workers are waited for.
      server.close();
      quick.drain();
      slow.drain();
    }
  } drain{server, quick, slow};
  serve(app, server);
}

}  // namespace velmor::cli
