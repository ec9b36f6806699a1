#include "addon/logwatch/scan.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <re2/re2.h>

#include "base/fd.h"
#include "base/hash.h"

namespace rarada::addon::logwatch {

namespace {

// Reads exactly `n` bytes at `offset`; a file that ends first is an error.
base::Expected<void> ReadAt(int fd, char* out, std::int64_t n, std::int64_t offset) {
  std::int64_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out + got, static_cast<std::size_t>(n - got), offset + got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Fail(base::ErrnoError("pread", errno));
    if (r == 0) return base::Fail("unexpected EOF");
    got += r;
  }
  return {};
}

base::Expected<Plan> ResumePlan(int fd, std::int64_t size, const State& state) {
  if (size >= state.head_len) {
    auto hash = HeadHash(fd, state.head_len);
    if (!hash) return base::Fail(base::Wrap("logwatch", hash.error()));
    if (size >= state.offset && *hash == state.head_hash) return Plan{.start = state.offset};
  }
  return Plan{.start = 0, .cold_start = false, .rotated = true};
}

}  // namespace

base::Expected<std::string> HeadHash(int fd, std::int64_t n) {
  std::string head(static_cast<std::size_t>(n), '\0');
  if (auto read = ReadAt(fd, head.data(), n, 0); !read) return base::Fail(base::Wrap("read head", read.error()));
  return base::Sha256Hex(head);
}

base::Expected<Plan> PlanScan(int fd, std::int64_t size, const std::optional<State>& state,
                              std::int64_t initial_tail) {
  if (!state) return Plan{.start = std::max<std::int64_t>(0, size - initial_tail), .cold_start = true};
  return ResumePlan(fd, size, *state);
}

base::Expected<Window> ReadWindow(int fd, const std::string& path, std::int64_t start, std::int64_t size,
                                  std::int64_t max_bytes) {
  const std::int64_t available = std::max<std::int64_t>(0, size - start);
  const std::int64_t n = std::min(available, max_bytes);
  Window window;
  window.bytes.resize(static_cast<std::size_t>(n));
  if (auto read = ReadAt(fd, window.bytes.data(), n, start); !read) {
    return base::Fail(base::Wrap("logwatch: read " + path, read.error()));
  }
  window.skipped = available > max_bytes ? available - max_bytes : 0;
  return window;
}

bool MustForceProgress(bool cut_short, std::int64_t position) { return cut_short && position == 0; }

LineCount CountLines(std::string_view window, const re2::RE2& pattern, bool cut_short) {
  LineCount count;
  const auto size = static_cast<std::int64_t>(window.size());
  auto search = [&](std::string_view line) {
    ++count.lines;
    if (RE2::PartialMatch(line, pattern)) ++count.matches;
  };
  while (count.consumed < size) {
    const char* from = window.data() + count.consumed;
    const auto left = static_cast<std::size_t>(size - count.consumed);
    const void* newline = std::memchr(from, '\n', left);
    if (newline != nullptr) {
      const auto len = static_cast<const char*>(newline) - from;
      search(std::string_view(from, static_cast<std::size_t>(len)));
      count.consumed += len + 1;
      continue;
    }
    const auto rest = static_cast<std::int64_t>(left);
    if (rest < kMaxPiece && !MustForceProgress(cut_short, count.consumed)) break;
    const std::int64_t piece = std::min(rest, kMaxPiece);
    search(std::string_view(from, static_cast<std::size_t>(piece)));
    count.consumed += piece;
    break;
  }
  return count;
}

base::Expected<Outcome> Scan(int fd, std::int64_t size, const std::string& state_path, const Config& cfg) {
  std::optional<State> stored;
  if (!state_path.empty()) stored = LoadState(state_path);
  auto plan = PlanScan(fd, size, stored, cfg.initial_tail);
  if (!plan) return base::Fail(plan.error());

  const std::int64_t head_len = std::min(size, kHeadBytes);
  auto head = HeadHash(fd, head_len);
  if (!head) return base::Fail(base::Wrap("logwatch", head.error()));

  auto window = ReadWindow(fd, cfg.path, plan->start, size, cfg.max_bytes);
  if (!window) return base::Fail(window.error());
  const LineCount count = CountLines(window->bytes, *cfg.pattern, window->skipped > 0);

  if (!state_path.empty()) {
    State next{.offset = plan->start + count.consumed, .size = size, .head_hash = *head, .head_len = head_len};
    if (auto saved = SaveState(state_path, next); !saved) return base::Fail(base::Wrap("logwatch", saved.error()));
  }
  return Outcome{.lines = count.lines,
                 .matches = count.matches,
                 .consumed = count.consumed,
                 .skipped = window->skipped,
                 .rotated = plan->rotated,
                 .cold_start = plan->cold_start};
}

}  // namespace rarada::addon::logwatch
