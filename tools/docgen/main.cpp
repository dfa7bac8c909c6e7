// Writes velmor's manual pages and shell completion scripts, made from the
// command tree the program itself builds, so they never drift from --help:
//
//   velmor-docgen <man folder> <completion folder>
//
// The man folder gets velmor.1 and velmor-<command words>.1 for every
// command; any other velmor*.1 there is removed, so a dropped command leaves
// no page behind. The completion folder gets velmor (bash), _velmor (zsh)
// and velmor.fish. Run by the build; not installed.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/app.hpp"
#include "cli/completion.hpp"
#include "cli/manpage.hpp"
#include "cli/root.hpp"
#include "output/writer.hpp"
#include "util/build_info.hpp"
#include "util/env.hpp"

namespace fs = std::filesystem;

namespace {

bool write(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::fprintf(stderr, "velmor-docgen: cannot write %s\n", file.c_str());
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: velmor-docgen <man folder> <completion folder>\n");
    return 2;
  }
  const fs::path man_dir = argv[1];
  const fs::path completion_dir = argv[2];
  std::error_code ec;
  fs::create_directories(man_dir, ec);
  fs::create_directories(completion_dir, ec);

  // The tree as a run builds it, without anything of this machine's
  // environment in it.
  velmor::output::StringWriter out, err;
  velmor::cli::Deps deps = velmor::cli::Deps::real();
  deps.env = velmor::util::fixed_env({});
  velmor::cli::App app(velmor::util::Context(), out, err, std::move(deps));
  velmor::cli::build_tree(app);
  const velmor::cli::CommandTree& tree = app.commands();

  const std::string built_at = velmor::build::kBuiltAt;
  const auto pages = velmor::cli::man_pages(tree, {velmor::build::kVersion, built_at.substr(0, 10)});
  std::vector<std::string> names;
  for (const auto& p : pages) names.push_back(p.file);
  for (const auto& entry : fs::directory_iterator(man_dir, ec)) {
    const std::string name = entry.path().filename().string();
    const bool ours = name.rfind("velmor", 0) == 0 && entry.path().extension() == ".1";
    if (ours && std::find(names.begin(), names.end(), name) == names.end()) fs::remove(entry.path(), ec);
  }
  bool ok = true;
  for (const auto& p : pages) ok = write(man_dir / p.file, p.text) && ok;

  const std::pair<const char*, const char*> scripts[] = {{"bash", "velmor"}, {"zsh", "_velmor"}, {"fish", "velmor.fish"}};
  for (const auto& [shell, file] : scripts) {
    ok = write(completion_dir / file, velmor::cli::completion_script(tree, shell, true)) && ok;
  }
  return ok ? 0 : 1;
}
