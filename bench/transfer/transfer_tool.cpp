// Saves one artifact the way a collection does, for comparing the download
// with other tools on the same URL (see compare.sh):
//   velmor_transfer_tool URL FOLDER
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "transfer/downloader.hpp"
#include "transport/http.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URL FOLDER\n", argv[0]);
    return 2;
  }
  try {
    auto http = std::make_shared<velmor::transport::HttpClient>(velmor::transfer::kTransferTimeout);
    velmor::transfer::Downloader dl(http, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    const auto ctx =
        velmor::util::Context().with_clock(velmor::util::real_monotonic_clock(), velmor::util::real_jitter_source());
    auto path = dl.fetch(ctx, argv[2], "bench", 0, argv[1]);
    std::printf("%s %llu bytes\n", path.c_str(),
                static_cast<unsigned long long>(std::filesystem::file_size(path)));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
