/*
 * Runs a file of generate requests as one batch. The input is read whole and under a size limit,
 * parsed into lines by gen::read_batch, and handed to gen::run_batch. The batch code gets its
 * access to the App through the callbacks in BatchPorts, which cover workers, billing, interrupts,
 * output and error mapping. They hold the App by reference, so it must outlive the run.
 */
#include "cli/batch.hpp"

#include <filesystem>
#include <memory>
#include <optional>

#include "cli/advice.hpp"
#include "cli/app.hpp"
#include "cli/choice.hpp"
#include "cli/command.hpp"
#include "errors/errors.hpp"
#include "output/read.hpp"
#include "transport/errors.hpp"
#include "util/fs.hpp"
#include "util/strings.hpp"

namespace velmor::cli {

namespace {

// A raw literal: its line breaks reach the help text as typed and have to be kept by hand.
const char* kBatchLong = R"txt(Generate every request of a JSON Lines file: one object per line with
"type" (required), "prompt", "model", "images" (list), "end_image", "videos"
(list), "audio", "params" (object), "quantity", "team", "strict_model" and
"id" (a client request id, as gen --client-request-id takes). Blank lines are
skipped; FILE "-" reads standard input, and a pipe (`<(cmd)`) is read as it
comes. At most 10,000 requests a file: split a longer one.

Nothing is charged until the whole file passed: every line is checked first
(any bad line: exit 2, nothing sent), then priced (lines that ask for the same
thing share one price), and the total is held against the balance, read
first: pricing stops as soon as the lines priced exceed it (exit 4, nothing
sent). Then the lines are submitted, at most --concurrency at a time, each
under its id: a line without "id" gets one made from its request and the
endpoint, so the same line is the same generation on every run, and two
identical lines are one request (give an "id" or a "quantity" for repeats).
Running the same file again never sends a line twice: what is on record is
answered from the ledger, marked "replayed", and counted apart ("4 on record
(nothing sent)").

Each submit adds a count line on stderr ("submitted 37/100, 2 failed"); on a
terminal the count is one line redrawn in place. Past 20 notices of its lines
a phase prints the rest as one summary line per kind.

With --wait every task of every line is followed in one poll loop, then the
artifacts are saved, at most --concurrency lines at a time.

Ctrl-C starts no new submit, ends the wait, and lets the submits in flight
record their outcome; a second Ctrl-C stops at once. Either way the batch
ends with exit 6 and the lines not submitted or not collected: run the same
file again (with --wait) to finish them.)txt";

// The whole file, or standard input, or a pipe (`<(cmd)`): all bounded,
// since a pipe may never end and every line is held until all of them have
// been checked.
std::string read_requests(App& app, const std::string& file) {
  // 256 * 2^20 = 268,435,456 bytes; the shift is done in size_t, not int.
  constexpr size_t kMaxInput = size_t{256} << 20;
  // Builds the error without throwing it, so the check before a file is read and the one after a
  // stream is read give the same message.
  const auto too_large = [&] {
    return errors::invalid_argument(
        (file == "-" ? std::string("standard input") : file) + " holds more than 256 MiB of requests",
        "split the requests into files of at most 256 MiB and run a batch for each");
  };
  std::optional<std::string> text;
  if (file == "-") {
    // Pipes are tried before regular files because a pipe has no file size to check in advance. An
    // empty result from either stream means the limit was passed.
    text = app.input().read_rest(app.ctx(), kMaxInput);
  } else if (std::optional<util::Fd> pipe = util::open_pipe_for_read(file)) {
    // The Fd stays in scope until the read ends, since fd_input is given only the raw descriptor.
    text = output::fd_input(pipe->get())->read_rest(app.ctx(), kMaxInput);
  } else {
    std::error_code ec;
    // Checked first so that a file over the limit is not reported as missing by the test below. A
    // file of exactly 256 MiB passes, and a failed size query is left for the read to deal with.
    if (const auto size = std::filesystem::file_size(file, ec); !ec && size > kMaxInput) throw too_large();
    text = util::read_file(file, kMaxInput);
    if (!text) throw errors::not_found("no such file: " + file, "give the path of a JSON Lines file, or - for stdin");
  }
  // Only standard input and pipes can get here without text; the file branch has already thrown.
  if (!text) throw too_large();
  return std::move(*text);
}

// The parts of one worker, made on its thread from the App's shared collaborators.
gen::Worker worker(App& app, const std::string& endpoint, util::Notify notify) {
  gen::Worker w;
  w.client = app.worker_client();
  w.downloader = app.worker_downloader(std::move(notify));
  // The references are to the client and downloader objects, not to w, so they survive w being
  // moved but not the loss of those objects. Both must therefore be set before this lambda is
  // made. The endpoint is copied because the parameter may be gone when the resolver runs.
  w.resolver = [&app, &client = *w.client, &downloader = *w.downloader, endpoint] {
    return app.resolver(app.ledger(), client, downloader, endpoint);
  };
  return w;
}

}  // namespace

void add_batch(CLI::App& parent, App& app) {
  // Shared with b.run, because the flag readers write into it after this function returns.
  auto o = std::make_shared<BatchCommandOptions>();
  Command& b = app.commands().add(parent, "batch <file>", "Generate every request of a JSON Lines file", kBatchLong,
                                  ArgsRule::exact(1));
  // Only the lower bound is enforced while parsing, so 0 fails there; run_batch checks the upper
  // one.
  add_int_flag(*b.cli, "--concurrency", o->batch.concurrency, "submits in flight at most (1-16, default 4)", 1);
  // The value must be attached, as in --wait=600s. In "--wait 600s" the second word would count as
  // another argument and break the rule of exactly one.
  add_optional_duration_flag(*b.cli, "--wait", o->batch.wait, o->batch.wait_set, gen::kDefaultWait,
                             "follow every task to the end, one deadline for the whole batch (default 600s when set)");
  add_string_flag(*b.cli, "--output", o->batch.output_dir, "directory for downloaded artifacts (default ./outputs)");
  add_bool_flag(*b.cli, "--no-download", o->batch.no_download, "do not download artifacts, return URLs only");
  add_bool_flag(*b.cli, "--dry-run", o->batch.dry_run, "check and price every line, submit nothing");
  add_bool_flag(*b.cli, "--refresh-models", o->batch.refresh, "ignore the cached model catalog");
  b.run = [&app, o](const std::vector<std::string>& args) {
    // The exact(1) rule guarantees this word.
    o->file = args.at(0);
    run_batch(app, *o);
  };
}

void run_batch(App& app, const BatchCommandOptions& o) {
  // Taken before the input is read, so time spent waiting on a slow pipe falls after the start.
  const util::WallTime start = app.now()();
  // Refused before reading, so a bad value does not first consume standard input.
  if (o.batch.concurrency > gen::kMaxConcurrency) {
    throw errors::invalid_argument(util::format("--concurrency must be between 1 and %d", gen::kMaxConcurrency),
                                   util::format("use --concurrency between 1 and %d", gen::kMaxConcurrency));
  }
  const std::string text = read_requests(app, o.file);
  const std::string endpoint = app.endpoint();
  // Designated initializers have to follow the order in which BatchPorts declares its members.
  gen::BatchPorts bp{
      .ports = app.gen_ports(),
      .worker = [&app, endpoint](util::Notify notify) { return worker(app, endpoint, std::move(notify)); },
      .billing_team =
          [&app, endpoint](const std::string& team) {
            // A line's team plays the part of the --team flag: left blank, it falls back to the
            // endpoint's default team, then to the personal account.
            const BillingTeam b = resolve_billing_team(app, team, endpoint);
            return std::make_pair(b.team_id, b.source);
          },
      .stop_requested = [&app] { return app.stop_requested(); },
      .count = [&app](const std::string& line) { app.out().count_progress(line); },
      .count_end = [&app] { app.out().count_end(); },
      .emit_document = [&app](output::Document d) { app.out().emit_document(std::move(d)); },
      // As every run's failure is mapped once it ends.
      .map_error =
          [&app](std::exception_ptr e) {
            // The exception becomes a CLI error first, then gets advice worded for an agent or for
            // a terminal.
            return advised(transport::to_cli_error(std::move(e), app.network_hint()),
                           app.deps().agent_call ? Surface::kAgent : Surface::kTerminal);
          },
  };
  std::vector<gen::BatchLine> lines = gen::read_batch(text, bp);
  // Switched on only once the input has been read and parsed, just ahead of the part that submits.
  app.graceful_interrupts(true);
  // Has to come before run_batch, whose workers use the App from their own threads.
  app.share_with_threads();
  gen::run_batch(bp, std::move(lines), o.batch, start);
}

}  // namespace velmor::cli
