// Cost of the file integrity sensor's inventory on a large tree.
//
//   filewatch_bench [dir]   under `dir` (default: a new temporary
//                           directory, removed afterwards): first the
//                           inventory of 2,000 files of 32 bytes and of
//                           2,000 sparse files of 1 MiB each, to show that
//                           memory follows the number of entries, not the
//                           bytes hashed; then 100 directories of 1,000
//                           small files (100,000 files): the first
//                           inventory and its store, and a rescan and diff
//                           after 100 files changed.
// Peak memory is the process's high-water mark (VmHWM), reset before each
// step through /proc/self/clear_refs.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/clock.h"
#include "bench/proc_status.h"
#include "sensor/filewatch/inventory.h"
#include "sensor/filewatch/state.h"
#include "tests/support/temp_dir.h"

namespace {

namespace filewatch = rarada::sensor::filewatch;
using rarada::bench::ResetPeak;
using rarada::bench::StatusKb;

struct Step {
  double seconds;
  long rss_before_kb;
  long peak_kb;
};

template <class F>
Step Measure(F&& f) {
  ResetPeak();
  const long before = StatusKb("VmRSS:");
  const auto start = rarada::base::SteadyNow();
  f();
  const double s = std::chrono::duration<double>(rarada::base::SteadyNow() - start).count();
  return Step{s, before, StatusKb("VmHWM:")};
}

void Print(const char* what, const Step& s, const std::string& extra) {
  std::printf("%-44s %8.3f s   rss before %7ld kB   peak %7ld kB (+%ld)   %s\n", what, s.seconds, s.rss_before_kb,
              s.peak_kb, s.peak_kb - s.rss_before_kb, extra.c_str());
}

void WriteFile(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::perror(path.c_str());
    std::exit(1);
  }
  ::close(fd);
}

filewatch::Snapshot MustScan(const filewatch::ScanParams& params) {
  auto snap = filewatch::Scan(params);
  if (!snap) {
    std::fprintf(stderr, "scan: %s\n", snap.error().Text().c_str());
    std::exit(1);
  }
  return std::move(*snap);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::optional<rarada::testing::TempDir> own;
  std::string base;
  if (argc > 1) {
    base = argv[1];
  } else {
    base = own.emplace("filewatch-bench").path();
  }
  // Equal counts, very different bytes: 32 bytes against 1 MiB per file
  // (sparse, so the disk holds nothing while every byte is read and hashed).
  const std::string small = base + "/small";
  const std::string large = base + "/large";
  std::filesystem::create_directories(small + "/d");
  std::filesystem::create_directories(large + "/d");
  for (int f = 0; f < 2000; ++f) {
    WriteFile(fmt::format("{}/d/f{:04d}", small, f), "0123456789abcdef0123456789abcdef");
    const std::string path = fmt::format("{}/d/f{:04d}", large, f);
    WriteFile(path, "");
    std::filesystem::resize_file(path, 1048576);
  }
  for (const auto& [name, dir] : {std::pair{"2,000 files x 32 bytes", small}, std::pair{"2,000 files x 1 MiB", large}}) {
    filewatch::Snapshot snap;
    Step s = Measure([&] { snap = MustScan(filewatch::ScanParams{{dir}, 2, 200000, 1048576}); });
    std::size_t digests = 0;
    for (const filewatch::Entry& e : snap.entries) digests += e.type == "file" && e.hash.size() == 64;
    Print(name, s, fmt::format("{} entries, {} content digests", snap.entries.size(), digests));
  }
  const std::string root = base + "/tree";
  constexpr int kDirs = 100;
  constexpr int kFiles = 1000;
  const auto build_start = rarada::base::SteadyNow();
  for (int d = 0; d < kDirs; ++d) {
    const std::string dir = fmt::format("{}/d{:03d}", root, d);
    std::filesystem::create_directories(dir);
    for (int f = 0; f < kFiles; ++f) WriteFile(fmt::format("{}/f{:04d}", dir, f), fmt::format("content {} {}\n", d, f));
  }
  std::printf("tree: %d files in %d directories, built in %.1f s\n", kDirs * kFiles, kDirs,
              std::chrono::duration<double>(rarada::base::SteadyNow() - build_start).count());

  const filewatch::ScanParams params{{root}, 2, 200000, 1048576};
  filewatch::Snapshot first;
  const Step scanned = Measure([&] { first = MustScan(params); });
  Print("first inventory (scan)", scanned, fmt::format("{} entries", first.entries.size()));
  const std::string state = base + "/state/files.json";
  const Step stored = Measure([&] {
    if (auto ok = filewatch::StoreState(state, first); !ok) {
      std::fprintf(stderr, "store: %s\n", ok.error().Text().c_str());
      std::exit(1);
    }
  });
  Print("store files.json", stored, fmt::format("{} bytes", std::filesystem::file_size(state)));

  for (int i = 0; i < 100; ++i) {
    std::ofstream(fmt::format("{}/d{:03d}/f{:04d}", root, i, i * 7), std::ios::app) << "changed\n";
  }
  filewatch::Snapshot second;
  std::size_t changes = 0;
  const Step rescanned = Measure([&] {
    second = MustScan(params);
    changes = filewatch::Diff(first, second).size();
  });
  Print("rescan + diff, 100 files changed", rescanned, fmt::format("{} changes", changes));

  return 0;
}
