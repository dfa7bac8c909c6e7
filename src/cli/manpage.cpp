/*
 * Renders the command tree as manual pages in the man macros. man_pages walks the tree from its
 * root and calls page for each command, which puts the sections together in a fixed order from the
 * command's help, its flags and the tables below; the root page alone carries the output,
 * environment and file sections. Text from help and tables goes through roff_text, which escapes
 * it, and then, where it starts a line of its own, through guard_lines. That order matters,
 * because roff_text would escape the backslash that guard_lines adds.
 */
#include "cli/manpage.hpp"

#include <algorithm>
#include <functional>

#include "cli/help.hpp"
#include "util/strings.hpp"

namespace velmor::cli {

namespace {

// One exit status with the error codes that lead to it. An empty `codes`, as for status 0, leaves
// out the bracketed list.
struct ExitRow {
  const char* status;
  const char* codes;
  const char* meaning;
};

// Printed in this order on every page by exit_status_section. The texts are plain help text, so
// backticks turn bold and dashes are escaped on the way out.
const ExitRow kExitStatus[] = {
    {"0", "", "The command succeeded. A wait in which only some tasks failed, and a generation submitted "
              "without waiting, count as success; the result document says which."},
    {"1", "internal_error",
     "Anything unforeseen: a usage error (unknown command or flag, wrong number of arguments), an unreadable "
     "settings or ledger file, a file system error, a malformed answer of the service."},
    {"2", "invalid_argument, not_found, forbidden, conflict, not_implemented",
     "A bad flag, value or combination; a model, task or record that does not exist; a model refused for this "
     "account; a local file reference on an endpoint that takes no uploads."},
    {"3", "unauthenticated", "Not signed in, or the token or key was rejected; sign in again."},
    {"4", "points_insufficient", "The account is out of credits. Stop and ask the user."},
    {"5", "generation_failed, content_violation",
     "The generation itself failed or was refused for its content. Change the parameters and try again."},
    {"6", "timeout", "A wait ended with tasks still running. They go on: collect them later with `velmor task get`."},
    {"9", "dispatch_unknown",
     "A submit got no answer, so the task may exist and may have been charged. Never retry it automatically; "
     "reconcile it with `velmor task resolve`."},
    {"10", "network_error, service_unavailable",
     "The endpoint's host name does not exist, an upload failed, or the service stayed unavailable after retries."},
};

// A term and its explanation, shared by the ENVIRONMENT and FILES sections.
struct Entry {
  const char* name;
  const char* text;
};

// Shown on the root page only. Several names may share one entry, as the proxy variables do, since
// the name is printed as one term.
const Entry kEnvironment[] = {
    {"VELMOR_HOME", "The folder velmor keeps its files in (see FILES); default: .velmor in the home folder."},
    {"VELMOR_ENDPOINT",
     "The endpoint when --endpoint is not given: `ai`, `cn` or an absolute URL. It comes before the default "
     "endpoint of the settings file."},
    {"VELMOR_TOKEN",
     "An access token to use as it is, for scripts and agents: it is never renewed and nothing is stored. It "
     "comes before any stored sign-in."},
    {"VELMOR_KEY",
     "A CLI key, exchanged for an access token on first use and again when that token is rejected; nothing is "
     "stored."},
    {"VELMOR_GOOGLE_CLIENT_ID",
     "The Google OAuth client for signing in with Google, over the one `velmor config set-google-client` "
     "recorded."},
    {"VELMOR_GOOGLE_CLIENT_SECRET", "That client's secret, when it has one."},
    {"VELMOR_NO_SYSTEM_PROXY",
     "Set to 1 to ignore the proxy named in the machine's network settings (read on macOS). The proxy variables "
     "below still apply."},
    {"HTTPS_PROXY, HTTP_PROXY, NO_PROXY",
     "The proxy for https and http requests and the hosts reached directly, as for other programs; the "
     "lower-case forms work too."},
    {"HOME", "Where the default home folder .velmor is, when VELMOR_HOME is not set."},
};

// The paths are written for the default folder; page adds the sentence on VELMOR_HOME after this
// table.
const Entry kFiles[] = {
    {"~/.velmor/config", "The settings: the default endpoint, the team billed per endpoint, the Google OAuth client."},
    {"~/.velmor/credentials", "The sign-in of each endpoint. Readable by its owner only, like every file here."},
    {"~/.velmor/tasks.jsonl",
     "The task ledger: one line per generation item and state change, written before each submit, so an "
     "interrupted run can be collected with `velmor task get` and an unknown outcome reconciled with "
     "`velmor task resolve`."},
    {"~/.velmor/uploads.jsonl", "The upload cache: a local file is uploaded once per endpoint and content."},
    {"~/.velmor/models-<slug>.json", "The model catalog of one endpoint, kept for 24 hours."},
};

// Goes through roff_paragraphs, so the empty line starts a new paragraph and the other line ends
// are refilled by the formatter.
const char* kOutputSection =
    "Standard output carries the result of the run: one JSON document with --json, otherwise a few lines.\n"
    "Progress lines, warnings, prompts, help and errors go to standard error, and --quiet drops the progress "
    "lines.\n"
    "\n"
    "When standard error is a terminal and neither --quiet nor --json is given, a download or upload that takes "
    "more than a second shows one line redrawn in place: the file's name, the bytes moved of the total, the rate "
    "and the time left. It is erased before any other line is printed, so what stays on the screen is exactly "
    "what a script reading standard error sees. A batch shows its count of submits the same way (\"submitted "
    "37/100, 2 failed\"): where a script reads one such line per submit, the screen keeps the last one only.";

// Only a "help" directly below the root counts. A deeper command of that name has a grandparent
// and keeps its page.
bool is_help_command(const Command& c) { return c.parent && !c.parent->parent && c.name() == "help"; }

// "velmor-task-get"
std::string page_name(const Command& c) {
  std::string p = c.path();
  std::replace(p.begin(), p.end(), ' ', '-');
  return p;
}

// Folds ASCII letters alone and so does not depend on the locale; bytes of a multi-byte character
// pass through untouched.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Keeps empty fields: "a  b" split at the blank gives "a", "" and "b", and empty text gives one
// empty string. Callers skip the empty ones where they do not want them.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

bool indented(const std::string& line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// Input lines may not start with the control characters "." and "'".
std::string guard_lines(const std::string& text) {
  // Takes text that roff_text has already escaped. The apostrophe has become \(aq by then, which
  // leaves the dot as the one control character to guard: ".velmor holds" becomes "\&.velmor
  // holds", where \& prints nothing but keeps the dot off the start of the line.
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && c == '.') out += "\\&";
    out += c;
    line_start = c == '\n';
  }
  return out;
}

// Help text as paragraphs: its own lines are refilled; indented lines
// (commands, tables) stay as they are, indented.
std::string roff_paragraphs(const std::string& text) {
  std::string out;
  std::string body = util::trim(text);
  std::vector<std::string> lines = split(body, '\n');
  size_t i = 0;
  while (i < lines.size()) {
    if (util::trim(lines[i]).empty()) {
      ++i;
      continue;
    }
    // The first line of a run sets its kind. The run ends at a blank line or where the indentation
    // starts or stops, so a command listed right below a sentence still becomes a block of its
    // own.
    const bool code = indented(lines[i]);
    std::vector<std::string> run;
    while (i < lines.size() && !util::trim(lines[i]).empty() && indented(lines[i]) == code) run.push_back(lines[i++]);
    if (code) {
      // The smallest indentation of the run is removed from each of its lines, so the relative one
      // survives: lines indented by 2 and 6 come out at 0 and 4 inside the .RS block. The search
      // finds a position on each line, since blank lines never enter a run. A tab counts as one
      // character.
      size_t indent = std::string::npos;
      for (const auto& l : run) indent = std::min(indent, l.find_first_not_of(" \t"));
      // .nf turns filling off so that lines stay as typed; .fi and .RE below must undo it, or the
      // rest of the page would stay unfilled and indented.
      out += ".PP\n.RS 4\n.nf\n";
      for (const auto& l : run) out += guard_lines(roff_text(l.substr(indent))) + "\n";
      out += ".fi\n.RE\n";
    } else {
      out += ".PP\n";
      // Each line is escaped by itself, so a backtick span that runs over a line end is not set in
      // bold.
      for (const auto& l : run) out += guard_lines(roff_text(util::trim(l))) + "\n";
    }
  }
  return out;
}

// "-p, --prompt string" as bold names and an italic value word.
std::string flag_term(const FlagDoc& f) {
  std::string left = util::trim(f.left);
  // The search for the blank starts at the long name, which steps over the one after the comma. In
  // "-p, --prompt string" the long name is at 4 and the blank at 12, giving "-p, --prompt" in bold
  // and "string" in italics. Without a long name the search starts at 0, and without a blank the
  // whole text is the name.
  size_t long_at = left.find("--");
  size_t space = left.find(' ', long_at == std::string::npos ? 0 : long_at);
  std::string names = left.substr(0, space);
  std::string out = "\\fB" + roff_text(names) + "\\fR";
  if (space != std::string::npos) out += " \\fI" + roff_text(left.substr(space + 1)) + "\\fR";
  return out;
}

std::string roff_flags(const std::vector<FlagDoc>& flags) {
  std::string out;
  // .TP takes the next line as the term and what follows as its indented body, so the term must
  // stay on one line. It needs no guard, as it starts with \fB.
  for (const auto& f : flags) out += ".TP\n" + flag_term(f) + "\n" + guard_lines(roff_text(f.help)) + "\n";
  return out;
}

// .BR sets its words in bold and roman by turns and joins them without a blank, which prints as
// velmor-task-get(1).
std::string page_ref(const Command& c) { return ".BR " + roff_text(page_name(c)) + " (1)"; }

std::string synopsis(const CommandTree& tree, const Command& c) {
  const std::string prefix = c.parent ? c.parent->path() + " " : "";
  const std::string name = c.name();
  // The first word of `use` is the command's own name, so the arguments start at index 1. Empty
  // words from doubled blanks are skipped.
  std::vector<std::string> words = split(c.use, ' ');
  std::string args;
  for (size_t i = 1; i < words.size(); ++i) {
    if (!words[i].empty()) args += " \\fI" + roff_text(words[i]) + "\\fR";
  }
  std::vector<std::string> lines;
  const bool has_children = !tree.sorted_children(c).empty();
  // A group with subcommands gets only the "command" line, and a plain command only its own. A
  // command that runs by itself and also has subcommands gets both, parted by .br so that they are
  // not filled into one line.
  if (!c.is_group() || !has_children) lines.push_back("\\fB" + roff_text(prefix + name) + "\\fR" + args + " [\\fIflags\\fR]");
  if (has_children) lines.push_back("\\fB" + roff_text(c.path()) + "\\fR \\fIcommand\\fR [\\fIflags\\fR]");
  return util::join(lines, "\n.br\n") + "\n";
}

// The one-line summary of the NAME section; bold cannot show there.
std::string summary(const Command& c) {
  // The backticks go before the escaping, since roff_text would turn a pair of them into font
  // changes.
  std::string s = c.short_help;
  s.erase(std::remove(s.begin(), s.end(), '`'), s.end());
  return roff_text(s);
}

std::string exit_status_section() {
  std::string out = ".SH EXIT STATUS\n";
  for (const ExitRow& r : kExitStatus) {
    out += ".TP\n.B " + std::string(r.status) + "\n";
    std::string text = r.meaning;
    // The codes go in front of the meaning in brackets, as in "(timeout) A wait ended".
    if (*r.codes) text = std::string("(") + r.codes + ") " + text;
    out += guard_lines(roff_text(text)) + "\n";
  }
  return out;
}

// Takes a pointer and a count because the two tables differ in length. The title is written as
// given, without escaping.
std::string entries_section(const char* title, const Entry* entries, size_t n) {
  std::string out = std::string(".SH ") + title + "\n";
  for (size_t i = 0; i < n; ++i) {
    out += ".TP\n.B " + roff_text(entries[i].name) + "\n" + guard_lines(roff_text(entries[i].text)) + "\n";
  }
  return out;
}

std::string examples_section(const Command& c) {
  // Drops the program's name, since examples are filed without it: "velmor task get" becomes "task
  // get", and the root becomes "".
  const std::string path = c.parent ? c.path().substr(c.path().find(' ') + 1) : "";
  std::string out;
  for (const ManExample& e : man_examples()) {
    if (e.path != path) continue;
    // .nf keeps the line ends of an example that holds more than one command, such as the one for
    // config set-team.
    out += ".PP\n" + guard_lines(roff_text(e.what)) + "\n.PP\n.RS 4\n.nf\n" + guard_lines(roff_text(e.line)) +
           "\n.fi\n.RE\n";
  }
  // A command without examples gets no heading either.
  return out.empty() ? out : ".SH EXAMPLES\n" + out;
}

std::string see_also(const CommandTree& tree, const Command& c) {
  std::vector<std::string> refs;
  // The order is the root, the parent, then the subcommands. The parent is added only when it has
  // a parent itself, because for a command directly below the root it is the root already listed.
  if (c.parent) {
    const Command* root = &c;
    while (root->parent) root = root->parent;
    refs.push_back(page_ref(*root));
    if (c.parent->parent) refs.push_back(page_ref(*c.parent));
  }
  for (const Command* k : tree.sorted_children(c)) {
    if (!is_help_command(*k)) refs.push_back(page_ref(*k));
  }
  if (refs.empty()) return "";
  // The comma ends up inside the last word of each .BR line, so it prints right after "(1)" in
  // roman.
  return ".SH SEE ALSO\n" + util::join(refs, ",\n") + "\n";
}

std::string page(const CommandTree& tree, const Command& c, const ManSource& source) {
  const std::string name = page_name(c);
  std::string out;
  // A line starting with .\" is a comment to the formatter and does not show on the page.
  out += ".\\\" Made from velmor's command tree at build time; the same text as --help.\n";
  out += ".TH \"" + roff_text(upper(name)) + "\" 1 \"" + source.date + "\" \"velmor " + source.version +
         "\" \"User Commands\"\n";
  // Names and paths must not be hyphenated or stretched.
  out += ".nh\n.ad l\n";
  // The name, an escaped dash and a one-line summary form the shape that tools indexing manual
  // pages, such as whatis, look for.
  out += ".SH NAME\n" + roff_text(name) + " \\- " + summary(c) + "\n";
  out += ".SH SYNOPSIS\n" + synopsis(tree, c);
  out += ".SH DESCRIPTION\n";
  // A command without long help falls back on its short help, made into a sentence by the added
  // full stop.
  out += roff_paragraphs(!c.long_help.empty() ? c.long_help : c.short_help + ".");

  std::vector<const Command*> kids;
  // The help command has no page, so listing it would point the reader at nothing.
  for (const Command* k : tree.sorted_children(c)) {
    if (!is_help_command(*k)) kids.push_back(k);
  }
  if (!kids.empty()) {
    out += ".SH COMMANDS\n";
    for (const Command* k : kids) {
      out += ".TP\n\\fB" + roff_text(k->name()) + "\\fR \\- see " + "\\fB" + roff_text(page_name(*k)) +
             "\\fR(1)\n" + guard_lines(roff_text(k->short_help)) + "\n";
    }
  }

  // The root's flags are the global ones, so its page shows them under OPTIONS. Other pages list
  // their own flags there and the root's in a section of their own.
  if (!c.parent) {
    out += ".SH OPTIONS\n.PP\nThese flags are accepted by every command, before or after its words.\n";
    out += roff_flags(flag_docs(*c.cli));
    out += ".SH OUTPUT\n" + roff_paragraphs(kOutputSection);
  } else {
    out += ".SH OPTIONS\n" + roff_flags(flag_docs(*c.cli));
    const Command* root = &c;
    while (root->parent) root = root->parent;
    std::vector<FlagDoc> globals;
    for (const FlagDoc& f : flag_docs(*root->cli)) {
      // Left out by its flag text, so --help does not show among the global options of a
      // subcommand.
      if (f.left.find("--help") == std::string::npos) globals.push_back(f);
    }
    out += ".SH GLOBAL OPTIONS\n" + roff_flags(globals);
  }
  out += exit_status_section();
  if (!c.parent) {
    // std::size works because the tables are true arrays here; inside entries_section they are
    // only pointers.
    out += entries_section("ENVIRONMENT", kEnvironment, std::size(kEnvironment));
    out += entries_section("FILES", kFiles, std::size(kFiles));
    out += ".PP\nThe folder is VELMOR_HOME when that is set.\n";
  }
  out += examples_section(c);
  out += see_also(tree, c);
  return out;
}

}  // namespace

std::string roff_text(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      // Builds its output in one pass, replacing characters that the formatter would interpret or
      // swap for a typographic form. A dash becomes \- so that flags can be copied from the page
      // as typed. The text must be raw: a second pass would escape the backslashes of the first.
      case '\\': out += "\\e"; break;
      case '-': out += "\\-"; break;
      case '\'': out += "\\(aq"; break;
      case '~': out += "\\(ti"; break;
      case '^': out += "\\(ha"; break;
      // A list of choices may break after any of its bars.
      case '|': out += "|\\:"; break;
      case '`': {
        // A span needs its closing backtick on the same line; otherwise the backtick is printed as
        // itself. The recursion goes one level deep, since the text between two neighbouring
        // backticks holds none. Afterwards `i` stands on the closing one and the loop steps past
        // it.
        const size_t close = text.find('`', i + 1);
        if (close == std::string_view::npos || text.substr(i + 1, close - i - 1).find('\n') != std::string_view::npos) {
          out += "\\(ga";
          break;
        }
        out += "\\fB" + roff_text(text.substr(i + 1, close - i - 1)) + "\\fR";
        i = close;
        break;
      }
      default:
        // The cast matters where char is signed: a byte from 0x80 up would be negative there and
        // pass for ASCII.
        if (static_cast<unsigned char>(c) < 0x80) {
          out += c;
          break;
        }
        char32_t cp = 0;
        // A decoded character becomes a numbered glyph: the em dash U+2014 gives \[u2014]. It
        // takes three bytes, so `i` moves on by two here and by one in the loop. Bytes that do not
        // decode give one "?" each.
        if (size_t len = util::utf8_decode(text, i, cp); len > 0) {
          // The ellipsis has no form on an ASCII terminal; the rest do.
          out += cp == 0x2026 ? "..." : util::format("\\[u%04X]", static_cast<unsigned>(cp));
          i += len - 1;
        } else {
          out += '?';
        }
    }
  }
  return out;
}

const std::vector<ManExample>& man_examples() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. Examples appear on a page in the order given here. A path has to match the command's
  // words exactly, because examples_section compares whole strings and an entry that matches no
  // command shows up nowhere.
  static const std::vector<ManExample> kExamples = {
      {"", "Generate an image, wait for it and save it under ./outputs:",
       "velmor gen --type image -p 'a lighthouse at dusk' --wait"},
      {"", "The same for a script or an agent: one JSON document on standard output, and the exit status to act on:",
       "velmor --json gen --type image -p 'a lighthouse at dusk' --wait"},
      {"", "Collect a task later, after a wait ran out or a connection dropped:", "velmor task get <task_id> --wait"},
      {"gen", "Price a video request without submitting it:",
       "velmor gen --type video -p 'waves at night' --dry-run"},
      {"gen", "Animate a local picture (uploaded once, then reused) into a ten-second clip, waiting up to 15 minutes:",
       "velmor gen --type video -p 'the sea comes alive' --image ./still.png --param duration=10 --wait=15m"},
      {"gen", "Two images of a chosen model, billed to a team, with the links only:",
       "velmor --json gen --type image -p 'a red kite' -n 2 -m bytedance/seedream-v5.0-lite --team <team_id> "
       "--wait --no-download"},
      {"generate image", "The short form of gen --type image:", "velmor generate image -p 'a red kite' --wait"},
      {"generate video", "The short form of gen --type video:", "velmor generate video -p 'waves at night' --wait"},
      {"generate audio", "The short form of gen --type audio:", "velmor generate audio -p 'a calm piano' --wait"},
      {"generate text", "The short form of gen --type text:", "velmor generate text -p 'a haiku about rain' --wait"},
      {"task get", "Wait for a task and save its artifacts into ./clips:",
       "velmor task get <task_id> --wait --output ./clips"},
      {"task list", "The submits whose outcome is unknown:", "velmor task list --state dispatch_unknown"},
      {"task resolve", "Find out, without submitting again, what became of a submit that got no answer:",
       "velmor --json task resolve <client_request_id>"},
      {"models", "The video models of this endpoint, fetched afresh:", "velmor models --type video --refresh-models"},
      {"models show", "A model's parameters, defaults and price:", "velmor models show bytedance/seedream-v5.0-lite"},
      {"profile use", "Use the China site from now on:", "velmor profile use cn"},
      {"config set-team", "Bill a team on this endpoint, then the personal account again:",
       "velmor config set-team <team_id>\nvelmor config set-team --clear"},
      {"config show", "The settings in force for the China site:", "velmor --endpoint cn config show"},
      {"login", "Sign in with a CLI key kept in a file (it is read from standard input, never from a flag):",
       "velmor login --method key < key.txt"},
      {"login", "Sign in to the China site with e-mail and password (the password is asked for without echo):",
       "velmor --endpoint cn login --method email --email you@example.com"},
      {"logout", "Forget every stored sign-in:", "velmor logout --all"},
      {"whoami", "The account and its credits, as JSON:", "velmor --json whoami"},
      {"version", "The version, commit and build time, as JSON:", "velmor --json version"},
  };
  return kExamples;
}

std::vector<ManPage> man_pages(const CommandTree& tree, const ManSource& source) {
  std::vector<ManPage> pages;
  // Visits a command before its subcommands, so velmor.1 comes first. Returning at the help
  // command also skips whatever lies below it. A std::function is used because the lambda calls
  // itself by name.
  std::function<void(const Command&)> visit = [&](const Command& c) {
    if (is_help_command(c)) return;
    pages.push_back({page_name(c) + ".1", page(tree, c, source)});
    for (const Command* k : tree.sorted_children(c)) visit(*k);
  };
  // Relies on the tree holding at least one node, with the root at the front.
  visit(*tree.nodes().front());
  return pages;
}

}  // namespace velmor::cli
