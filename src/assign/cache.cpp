#include "assign/cache.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <set>
#include <utility>

#include "assign/first_value.h"
#include "assign/timestamp.h"
#include "base/fd.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace rarada::assign {
namespace {

base::Error Malformed(const base::Error& cause) { return base::Errorf("{}: {}", ErrCacheMalformed(), cause); }

base::Error Want(std::string_view key, std::string_view want, const base::Value& got) {
  return base::Error::New(fmt::format("{}: want {}, got {}", key, want, base::JsonKindOf(got)));
}

base::Expected<std::string> ReadFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::ErrnoError("open " + path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read " + path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The number in a temporary file's name; only has to make a clash unlikely,
// O_EXCL makes one harmless.
std::uint32_t RandomNumber() {
  std::uint32_t n = 0;
  if (::getrandom(&n, sizeof n, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof n)) {
    n = static_cast<std::uint32_t>(::getpid()) * 2654435761u ^
        static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return n;
}

struct TempFile {
  base::UniqueFd fd;
  std::string path;
};

// "<target>.<number>.tmp": beside the target, so the rename stays within one
// file system.
base::Expected<TempFile> CreateTemp(const std::string& target) {
  int err = 0;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = fmt::format("{}.{}.tmp", target, RandomNumber());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{base::UniqueFd(fd), std::move(path)};
    err = errno;
    if (err != EEXIST) break;
  }
  return base::Fail(base::Wrap("create temp file", base::ErrnoError(fmt::format("open {}.*.tmp", target), err)));
}

base::Expected<void> WriteAll(const TempFile& file, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(file.fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write " + file.path, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Expected<void> WriteAndSync(TempFile& file, std::string_view bytes) {
  if (auto ok = WriteAll(file, bytes); !ok) return base::Fail(base::Wrap("write", ok.error()));
  if (::fsync(file.fd.get()) != 0) return base::Fail(base::Wrap("sync", base::ErrnoError("fsync " + file.path, errno)));
  // close's own failure can report a lost write, so it is not left to the
  // handle's destructor.
  if (::close(file.fd.release()) != 0) {
    return base::Fail(base::Wrap("close", base::ErrnoError("close " + file.path, errno)));
  }
  return {};
}

}  // namespace

const base::Error& ErrCacheMalformed() {
  static const base::Error err = base::Error::New("assignment cache malformed");
  return err;
}

CachedSet::RunnableSet CachedSet::Runnable() const {
  if (held.empty()) return {version, assignments};
  std::set<std::string_view> held_ids(held.begin(), held.end());
  RunnableSet out;
  for (const auto& a : assignments) {
    if (!held_ids.contains(a.id)) out.assignments.push_back(a);
  }
  return out;
}

base::Expected<CachedSet> ParseCache(std::string_view bytes) {
  auto first = ParseFirstJsonValue(bytes);
  if (!first) return base::Fail(Malformed(first.error()));
  CachedSet set;
  const base::Value& root = first->value;
  if (root.IsNull()) return set;
  if (!root.IsMap()) return base::Fail(Malformed(base::Error::New(fmt::format("want an object, got {}", base::JsonKindOf(root)))));
  for (const auto& [key, v] : root.AsMap()) {
    if (key == "version") {
      if (v.IsNull()) continue;
      if (!v.IsString()) return base::Fail(Malformed(Want(key, "a string", v)));
      set.version = v.AsString();
    } else if (key == "written_at") {
      if (v.IsNull()) continue;
      if (!v.IsString()) return base::Fail(Malformed(Want(key, "a string", v)));
      auto t = ParseTimestamp(v.AsString());
      if (!t) return base::Fail(Malformed(base::Wrap(key, t.error())));
      set.written_at = *t;
    } else if (key == "assignments") {
      auto list = DecodeValue(v);
      if (!list) return base::Fail(Malformed(base::Wrap("decode assignments", list.error())));
      set.assignments = std::move(*list);
    } else if (key == "held") {
      if (v.IsNull()) continue;
      if (!v.IsList()) return base::Fail(Malformed(Want(key, "an array of strings", v)));
      for (const auto& id : v.AsList()) {
        if (!id.IsString()) return base::Fail(Malformed(Want(key, "an array of strings", v)));
        set.held.push_back(id.AsString());
      }
    } else {
      return base::Fail(Malformed(base::Error::New(fmt::format("unknown key {}", base::Quote(key)))));
    }
  }
  return set;
}

Cache::Cache(std::string path, base::Logger log, base::Clock& clock)
    : path_(std::move(path)), log_(std::move(log)), clock_(&clock) {}

std::optional<CachedSet> Cache::Load() const {
  auto bytes = ReadFile(path_);
  if (!bytes) {
    if (auto* e = base::As<base::SysErrno>(bytes.error()); e && e->value == ENOENT) return std::nullopt;
    log_.Warn("assignment cache unreadable; starting empty", {{"path", path_}, {"err", bytes.error()}});
    return std::nullopt;
  }
  auto set = ParseCache(*bytes);
  if (!set) {
    log_.Warn("assignment cache discarded; starting empty", {{"path", path_}, {"err", set.error()}});
    return std::nullopt;
  }
  return std::move(*set);
}

base::Expected<void> Cache::Write(std::string_view version, const std::vector<Assignment>& list) const {
  std::vector<Assignment> stripped;
  stripped.reserve(list.size());
  std::vector<std::string> held;
  for (const auto& a : list) {
    stripped.push_back(a);
    if (a.with && a.with->contains("env")) {
      stripped.back().with->erase("env");
      held.push_back(a.id);
    }
  }
  auto array = EncodeAssignments(stripped);
  if (!array) return base::Fail(base::Wrap("encode assignments", array.error()));

  base::JsonWriter w;
  w.BeginObject();
  w.Key("version").String(version);
  w.Key("written_at").String(FormatTimestamp(clock_->Now()));
  w.Key("assignments").Raw(*array);
  if (!held.empty()) {
    w.Key("held").BeginArray();
    for (const auto& id : held) w.String(id);
    w.EndArray();
  }
  w.EndObject();
  auto bytes = w.Finish();
  if (!bytes) return base::Fail(base::Wrap("encode cache", bytes.error()));

  auto temp = CreateTemp(path_);
  if (!temp) return base::Fail(temp.error());
  if (auto ok = WriteAndSync(*temp, *bytes); !ok) {
    temp->fd.reset();
    ::unlink(temp->path.c_str());
    return base::Fail(ok.error());
  }
  if (::rename(temp->path.c_str(), path_.c_str()) != 0) {
    base::Error err = base::ErrnoError(fmt::format("rename {} {}", temp->path, path_), errno);
    ::unlink(temp->path.c_str());
    return base::Fail(base::Wrap("rename into place", err));
  }
  return {};
}

}  // namespace rarada::assign
