#include "assign/cache.h"

#include <cerrno>
#include <set>
#include <utility>

#include "assign/first_value.h"
#include "assign/timestamp.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/regular_file.h"
#include "base/replace_file.h"
#include "base/text.h"

namespace rarada::assign {
namespace {

base::Error Malformed(const base::Error& cause) { return base::Errorf("{}: {}", ErrCacheMalformed(), cause); }

base::Error Want(std::string_view key, std::string_view want, const base::Value& got) {
  return base::Error::New(fmt::format("{}: want {}, got {}", key, want, base::JsonKindOf(got)));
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

// The file holds a set one level below its root object, and beside it at
// most a version, a time and one held id for each assignment.
constexpr base::JsonLimits kCacheLimits{.max_depth = kMaxSetDepth + 1,
                                        .max_values = kMaxSetValues + kMaxAssignments + 8};

base::Expected<CachedSet> ParseCache(std::string_view bytes) {
  auto first = ParseFirstJsonValue(bytes, kCacheLimits);
  if (!first) return base::Fail(Malformed(first.error()));
  CachedSet set;
  base::Value& root = first->value;
  if (root.IsNull()) return set;
  if (!root.IsMap()) return base::Fail(Malformed(base::Error::New(fmt::format("want an object, got {}", base::JsonKindOf(root)))));
  for (auto& [key, v] : root.AsMap()) {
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
      auto list = DecodeValue(std::move(v));
      if (!list) return base::Fail(Malformed(base::Wrap("decode assignments", list.error())));
      set.assignments = std::move(*list);
    } else if (key == "held") {
      if (v.IsNull()) continue;
      if (!v.IsList()) return base::Fail(Malformed(Want(key, "an array of strings", v)));
      if (v.AsList().size() > kMaxAssignments) {
        return base::Fail(Malformed(base::Error::New(fmt::format("{}: more than {} ids", key, kMaxAssignments))));
      }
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

Cache::Cache(std::string path, base::Logger log, base::Clock& clock, std::size_t max_bytes)
    : path_(std::move(path)), log_(std::move(log)), clock_(&clock), max_bytes_(max_bytes) {}

std::optional<CachedSet> Cache::Load() const {
  base::RemoveReplaceLeftovers(path_);
  auto bytes = base::ReadRegularFile(path_, max_bytes_, base::FinalLink::kRefuse);
  if (!bytes) {
    if (base::ErrnoOf(bytes.error()) == ENOENT) return std::nullopt;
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
  if (bytes->size() > max_bytes_) {
    return base::Fail(fmt::format("encode cache: {} bytes, more than the {} a cache may hold", bytes->size(),
                                  max_bytes_));
  }

  return base::ReplaceFile(path_, *bytes);
}

}  // namespace rarada::assign
