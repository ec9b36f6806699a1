// The assignments.json cache: the last set the zarn handed out, kept so
// that assigned checks resume after a restart before the zarn answers.
// Secrets never reach it: each "env" is stripped and its assignment's id
// listed under "held" instead.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assign/assignment.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"

namespace rarada::assign {

// "assignment cache malformed": wrapped by every parse failure of the file.
const base::Error& ErrCacheMalformed();

// The largest cache file written or read: room for any set an answer can
// carry, written back with its escapes.
inline constexpr std::size_t kMaxCacheBytes = 64u << 20;

struct CachedSet {
  std::string version;
  base::WallTime written_at{};
  std::vector<Assignment> assignments;
  // Ids whose "env" was stripped, in set order.
  std::vector<std::string> held;

  struct RunnableSet {
    std::string version;
    std::vector<Assignment> assignments;
  };
  // What can run from the cache: everything under the stored version when
  // nothing was held; otherwise the assignments that were not held and an
  // empty version, so the first poll asks for the whole set again.
  RunnableSet Runnable() const;
};

// The file's bytes: one JSON object, undeclared keys refused, whatever
// follows it ignored. Failures read "assignment cache malformed: %v".
base::Expected<CachedSet> ParseCache(std::string_view bytes);

class Cache {
 public:
  // `max_bytes` bounds the file both ways: Load reads no more, Write
  // writes no more.
  Cache(std::string path, base::Logger log, base::Clock& clock, std::size_t max_bytes = kMaxCacheBytes);

  const std::string& Path() const { return path_; }

  // The cached set, or nothing: a missing file silently; an unreadable
  // (not a regular file, a link in its place), oversized or malformed one
  // with a Warn line. What a cut-short Write left beside it goes first.
  std::optional<CachedSet> Load() const;

  // Replaces the file whole (mode 0600) through base::ReplaceFile: written
  // under a temporary name in the same directory, synced, renamed into
  // place, the directory synced; on any failure before the rename the
  // temporary file is removed and the old file stays. A file Load would
  // refuse as oversized is not written.
  base::Expected<void> Write(std::string_view version, const std::vector<Assignment>& list) const;

 private:
  std::string path_;
  base::Logger log_;
  base::Clock* clock_;
  std::size_t max_bytes_;
};

}  // namespace rarada::assign
