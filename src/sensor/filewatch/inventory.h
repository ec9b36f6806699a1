// What the file integrity sensor knows of the objects under its roots: the
// inventory entry, the bounded walk that takes an inventory, the check that
// indexes one, and the comparison of two.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rarada::sensor::filewatch {

// One inventoried object.
struct Entry {
  // Relative to the root's parent: "ssh", "ssh/sshd_config"; a name that is
  // not valid UTF-8 or holds CR or LF with those bytes (and backslashes)
  // as "\xHH".
  std::string path;
  // "file", "directory", "symlink", or for what is never opened "fifo",
  // "socket", "char-device", "block-device".
  std::string type;
  std::uint32_t mode = 0;  // the nine permission bits
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  // file: content SHA-256 or "omitted-size", "unreadable", "unstable";
  // symlink: SHA-256 of the target text; directory and the rest: empty.
  std::string hash;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// One inventory, indexed by path: the entries sorted ascending by path
// bytes, each path once (Canonicalize makes it so).
struct Snapshot {
  std::vector<Entry> entries;
  std::int64_t omitted = 0;  // objects met but not inventoried (depth, budget)

  const Entry* Find(std::string_view path) const;
};

struct ScanParams {
  std::vector<std::string> roots;  // absolute, clean, sorted, none inside another
  int max_depth = 2;
  std::int64_t max_objects = 256;
  std::int64_t max_bytes = 1048576;
};

// Walks every root in pre-order (names in byte order, links never
// followed). A missing root contributes nothing; a directory that vanishes
// skips only its own subtree; an object under an escaped name whose path
// is another's is counted as omitted; any other failure ends the scan with
// its cause: a directory that cannot be listed, a status that cannot be
// read, or the failures of Canonicalize.
base::Expected<Snapshot> Scan(const ScanParams& params);

// The Hash of the regular file `name` under `dirfd` (AT_FDCWD with a full
// path) that the walk saw with status `seen`: larger than `max_bytes` (also
// when it grew so while being read): "omitted-size"; refused for lack of
// permission: "unreadable"; changed during two attempts: "unstable"; else
// the content's SHA-256. It is opened without following a link and without
// blocking, and hashed only when it is the regular file the walk saw.
// `full_path` names it in errors.
base::Expected<std::string> HashStable(int dirfd, const std::string& name, const struct stat& seen,
                                       std::int64_t max_bytes, const std::string& full_path);

// Checks an inventory and indexes it: "inventory exceeds budget %d" (more
// entries than a positive budget allows), "invalid path" (empty, over 4096
// bytes, or holding NUL, CR or LF), "duplicate path %q"; both checked in
// list order.
base::Expected<Snapshot> Canonicalize(std::vector<Entry> entries, std::int64_t omitted, std::int64_t budget);

// One difference; `before` is null for "created", `after` for "deleted".
// The pointers lead into the two compared snapshots.
struct Change {
  std::string_view kind;  // "created", "deleted", "type-changed", "content-changed", "mode-changed",
                          // "ownership-changed"
  const Entry* before = nullptr;
  const Entry* after = nullptr;

  const std::string& Path() const { return after ? after->path : before->path; }
};

// The changes from `before` to `after`, sorted by path, one per path; for a
// path in both the first of type, hash, mode, owner that differs. Omitted
// counts are not compared.
std::vector<Change> Diff(const Snapshot& before, const Snapshot& after);

}  // namespace rarada::sensor::filewatch
