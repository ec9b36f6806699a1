#include "sensor/filewatch/inventory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/hash.h"
#include "base/text.h"
#include "sensor/filewatch/walk.h"

namespace rarada::sensor::filewatch {
namespace {

constexpr std::size_t kMaxPath = 4096;
constexpr std::size_t kReadChunk = 64 * 1024;

bool SameStatus(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool ValidPath(std::string_view path) {
  return !path.empty() && path.size() <= kMaxPath && path.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

// A name as the inventory stores it. A name that is valid UTF-8 without CR
// or LF is kept as it is; any other has each such byte, each byte outside
// valid UTF-8 and each backslash written as "\xHH", so that no two such
// names share a form and the state file keeps it as it was scanned.
bool StorableName(std::string_view name) {
  return base::ValidUtf8(name) && name.find_first_of("\r\n") == std::string_view::npos;
}

std::string EscapedName(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  auto escape = [&](unsigned char c) { out += fmt::format("\\x{:02x}", c); };
  while (i < name.size()) {
    // The longest valid UTF-8 sequence at i (1 to 4 bytes), if any.
    std::size_t len = 0;
    for (std::size_t n = 1; n <= 4 && i + n <= name.size(); ++n) {
      if (base::ValidUtf8(name.substr(i, n))) {
        len = n;
        break;
      }
    }
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (len == 0 || c == '\r' || c == '\n' || c == '\\') {
      escape(c);
      ++i;
      continue;
    }
    out.append(name.substr(i, len));
    i += len;
  }
  return out;
}

// The type of an object that is neither file, directory nor link.
const char* SpecialType(mode_t mode) {
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "char-device";
  if (S_ISBLK(mode)) return "block-device";
  return "other";
}

base::Expected<std::string> ReadLinkAt(int dirfd, const std::string& name, const std::string& full_path) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirfd, name.c_str(), target.data(), target.size());
    if (n < 0) return base::Fail(base::ErrnoError("readlink " + full_path, errno));
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// One bounded walk over the roots, gathering entries in walk order.
class Walker {
 public:
  explicit Walker(const ScanParams& params) : params_(params) {}

  base::Expected<void> Root(const std::string& root) {
    const std::size_t slash = root.rfind('/');
    parent_ = root.substr(0, slash + 1);
    const std::string rel = root.substr(slash + 1);
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return base::Fail(base::ErrnoError("lstat " + root, errno));
    }
    if (Full()) {
      ++omitted_;
      return {};
    }
    auto visited = Examine(AT_FDCWD, root, rel, st);
    if (!visited) return base::Fail(visited.error());
    if (!*visited || !S_ISDIR(st.st_mode)) return {};
    auto dir = OpenDirectory(AT_FDCWD, root, root);
    if (!dir) return Vanished(base::ErrnoOf(dir.error())) ? base::Expected<void>{} : base::Fail(dir.error());
    return Contents(std::move(*dir), rel, 0);
  }

  // The entries; one under an escaped name whose stored form is the path
  // of another entry is left out and counted as omitted, so no name can
  // make a scan fail.
  std::vector<Entry> TakeEntries() {
    std::unordered_set<std::string_view> plain;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (!escaped_[i]) plain.insert(entries_[i].path);
    }
    std::vector<Entry> kept;
    kept.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (escaped_[i] && plain.contains(entries_[i].path)) {
        ++omitted_;
        continue;
      }
      kept.push_back(std::move(entries_[i]));
    }
    return kept;
  }
  std::int64_t omitted() const { return omitted_; }

 private:
  bool Full() const { return static_cast<std::int64_t>(entries_.size()) >= params_.max_objects; }
  std::string FullPath(const std::string& rel) const { return parent_ + rel; }

  // Lists the directory `rel` at `depth` and visits what it holds.
  base::Expected<void> Contents(base::UniqueFd dir, const std::string& rel, int depth) {
    const base::UniqueFd keep = std::move(dir);
    auto items = ListSorted(keep.get(), FullPath(rel));
    if (!items) return base::Fail(items.error());
    const int child_depth = depth + 1;
    for (const DirItem& item : *items) {
      const bool storable = StorableName(item.name);
      std::string child = rel + "/" + (storable ? item.name : EscapedName(item.name));
      if (child_depth > params_.max_depth) {
        auto is_dir = IsDirectory(keep.get(), item, FullPath(child));
        if (!is_dir) return base::Fail(is_dir.error());
        if (!*is_dir) ++omitted_;
        continue;
      }
      if (Full()) {
        ++omitted_;  // a directory is not entered, so its contents go uncounted
        continue;
      }
      struct stat st {};
      if (::fstatat(keep.get(), item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return base::Fail(base::ErrnoError("lstat " + FullPath(child), errno));
      }
      auto visited = Examine(keep.get(), item.name, child, st, !storable || escaped_below_ > 0);
      if (!visited) return base::Fail(visited.error());
      if (!*visited || !S_ISDIR(st.st_mode)) continue;
      auto sub = OpenDirectory(keep.get(), item.name, FullPath(child));
      if (!sub) {
        // Gone (or no longer a directory) since it was listed: only its
        // own subtree is skipped.
        if (Vanished(base::ErrnoOf(sub.error()))) continue;
        return base::Fail(sub.error());
      }
      if (!storable) ++escaped_below_;
      auto walked = Contents(std::move(*sub), child, child_depth);
      if (!storable) --escaped_below_;
      if (!walked) return walked;
    }
    return {};
  }

  // Appends the entry for one object; false when it vanished meanwhile.
  base::Expected<bool> Examine(int dirfd, const std::string& name, const std::string& rel, const struct stat& st,
                               bool escaped = false) {
    Entry e{.path = rel,
            .type = "",
            .mode = static_cast<std::uint32_t>(st.st_mode & 0777),
            .uid = st.st_uid,
            .gid = st.st_gid,
            .hash = ""};
    if (S_ISREG(st.st_mode)) {
      e.type = "file";
      auto hash = HashStable(dirfd, name, st, params_.max_bytes, FullPath(rel));
      if (!hash) {
        if (base::ErrnoOf(hash.error()) == ENOENT) return false;
        return base::Fail(hash.error());
      }
      e.hash = std::move(*hash);
    } else if (S_ISDIR(st.st_mode)) {
      e.type = "directory";
    } else if (S_ISLNK(st.st_mode)) {
      e.type = "symlink";
      auto target = ReadLinkAt(dirfd, name, FullPath(rel));
      if (!target) {
        if (base::ErrnoOf(target.error()) == ENOENT) return false;
        return base::Fail(target.error());
      }
      e.hash = base::Sha256Hex(*target);
    } else {
      // A FIFO, socket or device node is recorded with its metadata and
      // never opened: opening one can block or act.
      e.type = SpecialType(st.st_mode);
    }
    entries_.push_back(std::move(e));
    escaped_.push_back(escaped);
    return true;
  }

  const ScanParams& params_;
  std::string parent_;  // the current root's parent, ending in "/"
  std::vector<Entry> entries_;
  std::int64_t omitted_ = 0;
  std::vector<bool> escaped_;  // of each entry: its path holds an escaped name
  int escaped_below_ = 0;  // escaped directories the walk is inside
};

}  // namespace

const Entry* Snapshot::Find(std::string_view path) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), path,
                             [](const Entry& e, std::string_view p) { return std::string_view(e.path) < p; });
  return it != entries.end() && it->path == path ? &*it : nullptr;
}

base::Expected<std::string> HashStable(int dirfd, const std::string& name, const struct stat& seen,
                                       std::int64_t max_bytes, const std::string& full_path) {
  if (seen.st_size > max_bytes) return std::string("omitted-size");
  struct stat previous = seen;
  std::string buffer(kReadChunk, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Non-blocking and not following a link, so that whatever replaced the
    // file since the walk saw it (a FIFO, a link) can neither hang the scan
    // nor lead it elsewhere.
    base::UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
      if (errno == EACCES || errno == EPERM) return std::string("unreadable");
      if (errno == ELOOP) return std::string("unstable");
      return base::Fail(base::ErrnoError("open " + full_path, errno));
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return base::Fail(base::ErrnoError("fstat " + full_path, errno));
    if (!S_ISREG(opened.st_mode)) return std::string("unstable");
    if (opened.st_dev != previous.st_dev || opened.st_ino != previous.st_ino) {
      previous = opened;  // replaced between the walk and the open
      continue;
    }
    base::Sha256Hasher hasher;
    std::int64_t total = 0;
    const std::int64_t limit = max_bytes + 1;
    while (total < limit) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(limit - total, kReadChunk));
      ssize_t n = ::read(fd.get(), buffer.data(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::ErrnoError("read " + full_path, errno));
      }
      if (n == 0) break;
      hasher.Update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      total += n;
    }
    // Grown past the limit while being read: the digest would be of a
    // prefix only.
    if (total > max_bytes) return std::string("omitted-size");
    if (::close(fd.release()) != 0) return base::Fail(base::ErrnoError("close " + full_path, errno));
    struct stat after {};
    if (::fstatat(dirfd, name.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::Fail(base::ErrnoError("lstat " + full_path, errno));
    }
    if (SameStatus(previous, after)) return base::HexEncode(hasher.Finish());
    previous = after;
  }
  return std::string("unstable");
}

base::Expected<Snapshot> Scan(const ScanParams& params) {
  Walker walker(params);
  for (const std::string& root : params.roots) {
    if (auto walked = walker.Root(root); !walked) return base::Fail(walked.error());
  }
  std::vector<Entry> entries = walker.TakeEntries();  // counts what it leaves out
  return Canonicalize(std::move(entries), walker.omitted(), params.max_objects);
}

base::Expected<Snapshot> Canonicalize(std::vector<Entry> entries, std::int64_t omitted, std::int64_t budget) {
  if (budget <= 0 || static_cast<std::int64_t>(entries.size()) > budget) {
    return base::Fail(fmt::format("inventory exceeds budget {}", budget));
  }
  {
    std::unordered_set<std::string_view> seen;
    seen.reserve(entries.size());
    for (const Entry& e : entries) {
      if (!ValidPath(e.path)) return base::Fail("invalid path");
      if (!seen.insert(e.path).second) return base::Fail(fmt::format("duplicate path {}", base::Quote(e.path)));
    }
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  return Snapshot{std::move(entries), omitted};
}

std::vector<Change> Diff(const Snapshot& before, const Snapshot& after) {
  std::vector<Change> changes;
  auto b = before.entries.begin();
  auto a = after.entries.begin();
  while (b != before.entries.end() || a != after.entries.end()) {
    if (a == after.entries.end() || (b != before.entries.end() && b->path < a->path)) {
      changes.push_back(Change{"deleted", &*b, nullptr});
      ++b;
    } else if (b == before.entries.end() || a->path < b->path) {
      changes.push_back(Change{"created", nullptr, &*a});
      ++a;
    } else {
      std::string_view kind;
      if (b->type != a->type) {
        kind = "type-changed";
      } else if (b->hash != a->hash) {
        kind = "content-changed";
      } else if (b->mode != a->mode) {
        kind = "mode-changed";
      } else if (b->uid != a->uid || b->gid != a->gid) {
        kind = "ownership-changed";
      }
      if (!kind.empty()) changes.push_back(Change{kind, &*b, &*a});
      ++b;
      ++a;
    }
  }
  return changes;
}

}  // namespace rarada::sensor::filewatch
