#include "sensor/authwatch/settings.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "param/param.h"
#include "base/fs.h"
#include "base/text.h"

namespace rarada::sensor::authwatch {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxCategories = 64;
constexpr std::size_t kMaxAccountBytes = 256;
constexpr std::size_t kMaxExecutableBytes = 4096;

bool HasLineBreakOrNul(std::string_view text) { return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos; }

base::Expected<Adapter> DecodeAdapter(const base::Value& entry) {
  const base::ValueMap& m = entry.AsMap();
  Adapter a;
  for (auto [key, target] : {std::pair<std::string_view, std::string*>{"provider", &a.provider},
                             {"executable", &a.executable},
                             {"contract", &a.contract}}) {
    auto it = m.find(std::string(key));
    if (it == m.end() || !it->second.IsString()) {
      return base::Fail("provider, executable, and contract must be strings");
    }
    *target = it->second.AsString();
  }
  if (auto valid = ValidateAdapter(a.provider, a.executable, a.contract); !valid) return base::Fail(valid.error());
  return a;
}

base::Expected<void> DecodeAdapters(const base::ValueMap& with, Settings& s) {
  const std::string want = fmt::format("param adapters: want 1 through {} entries", kMaxAdapters);
  auto it = with.find("adapters");
  if (it == with.end() || !it->second.IsList() || it->second.AsList().empty() ||
      it->second.AsList().size() > kMaxAdapters) {
    return base::Fail(want);
  }
  const base::ValueList& list = it->second.AsList();
  for (std::size_t n = 0; n < list.size(); ++n) {
    if (!list[n].IsMap()) return base::Fail(fmt::format("adapter {}: want object", n));
    if (auto known = param::RejectUnknown(list[n].AsMap(), {"provider", "executable", "contract"}); !known) {
      return base::Fail(known.error());
    }
    auto adapter = DecodeAdapter(list[n]);
    if (!adapter) return base::Fail(base::Wrap(fmt::format("adapter {}", n), adapter.error()));
    if (s.adapters.contains(adapter->provider)) {
      return base::Fail(fmt::format("adapter {}: duplicate provider {}", n, base::Quote(adapter->provider)));
    }
    for (const auto& [provider, earlier] : s.adapters) {
      if (earlier.executable == adapter->executable) {
        return base::Fail(fmt::format("adapter {}: executable {} already bound to provider {}", n,
                                      base::Quote(adapter->executable), base::Quote(provider)));
      }
    }
    std::string provider = adapter->provider;
    s.adapters.emplace(std::move(provider), std::move(*adapter));
  }
  return {};
}

base::Expected<void> DecodeCategories(const base::ValueMap& with, Settings& s) {
  auto it = with.find("account_categories");
  if (it == with.end()) return {};
  if (!it->second.IsMap() || it->second.AsMap().size() > kMaxCategories) {
    return base::Fail("param account_categories: want object with at most 64 entries");
  }
  for (const auto& [account, category] : it->second.AsMap()) {
    const bool valid_account = !account.empty() && account != "root" && account.size() <= kMaxAccountBytes &&
                               !HasLineBreakOrNul(account);
    const bool valid_category =
        category.IsString() && (category.AsString() == "service" || category.AsString() == "human");
    if (!valid_account || !valid_category) {
      return base::Fail(fmt::format("param account_categories: invalid mapping for {}", base::Quote(account)));
    }
    s.categories.emplace(account, category.AsString());
  }
  return {};
}

base::Expected<void> ReadInto(const base::ValueMap& with, std::string_view key, std::int64_t& target) {
  auto read = param::Int(with, key);
  if (read.err) return base::Fail(read.err);
  if (read.present) target = read.value;
  return {};
}
base::Expected<void> ReadInto(const base::ValueMap& with, std::string_view key, base::Duration& target) {
  auto read = param::Duration(with, key);
  if (read.err) return base::Fail(read.err);
  if (read.present) target = read.value;
  return {};
}
base::Expected<void> ReadInto(const base::ValueMap& with, std::string_view key, bool& target) {
  auto read = param::Bool(with, key);
  if (read.err) return base::Fail(read.err);
  if (read.present) target = read.value;
  return {};
}

// The reading order decides which error a map with several bad values
// reports.
base::Expected<void> DecodeScalars(const base::ValueMap& with, Settings& s) {
  base::Expected<void> read;
  (read = ReadInto(with, "failure_threshold", s.threshold)) && (read = ReadInto(with, "failure_window", s.window)) &&
      (read = ReadInto(with, "seen_ttl", s.seen_ttl)) && (read = ReadInto(with, "max_prefixes", s.max_prefixes)) &&
      (read = ReadInto(with, "max_failure_groups", s.max_failures)) &&
      (read = ReadInto(with, "retry_every", s.retry)) &&
      (read = ReadInto(with, "max_events_per_window", s.max_events)) &&
      (read = ReadInto(with, "event_window", s.event_window)) && (read = ReadInto(with, "new_origin", s.new_origin));
  return read;
}

bool WithinBounds(const Settings& s) {
  auto in = [](auto v, auto lo, auto hi) { return v >= lo && v <= hi; };
  return in(s.threshold, 2, 100) && in(s.window, base::Duration(1s), base::Duration(1h)) &&
         in(s.seen_ttl, base::Duration(1min), base::Duration(8760h)) && in(s.max_prefixes, 1, 4096) &&
         in(s.max_failures, 1, 4096) && in(s.retry, base::Duration(1s), base::Duration(1h)) &&
         in(s.max_events, 2, 1000) && in(s.event_window, base::Duration(1s), base::Duration(1h));
}

}  // namespace

base::Expected<void> ValidateAdapter(std::string_view provider, std::string_view executable,
                                     std::string_view contract) {
  if (provider != "openssh" && provider != "sudo") {
    return base::Fail(fmt::format("unsupported provider {}", base::Quote(provider)));
  }
  if (executable.empty() || executable.front() != '/' || !base::IsCleanPath(executable) ||
      executable.size() > kMaxExecutableBytes || HasLineBreakOrNul(executable)) {
    return base::Fail("adapter executable must be a clean absolute path");
  }
  if (contract != "debian13" && contract != "structured-v1") {
    return base::Fail(fmt::format("unsupported adapter contract {}", base::Quote(contract)));
  }
  return {};
}

base::Expected<Settings> DecodeSettings(const std::string& id, const base::ValueMap& with,
                                        const std::string& state_dir) {
  static constexpr std::array<std::string_view, 11> kKeys = {
      "adapters",     "account_categories", "failure_threshold", "failure_window",        "new_origin",
      "seen_ttl",     "max_prefixes",       "max_failure_groups", "retry_every", "max_events_per_window",
      "event_window"};
  if (auto known = param::RejectUnknown(with, kKeys); !known) return base::Fail(known.error());
  if (id.empty()) return base::Fail("sensor id is required");

  Settings s;
  s.id = id;
  s.state_path = state_dir.empty() ? std::string(kStateFile) : state_dir + "/" + kStateFile;
  if (auto adapters = DecodeAdapters(with, s); !adapters) return base::Fail(adapters.error());
  if (auto categories = DecodeCategories(with, s); !categories) return base::Fail(categories.error());
  if (auto scalars = DecodeScalars(with, s); !scalars) return base::Fail(scalars.error());
  if (!WithinBounds(s)) return base::Fail("authwatch bounds outside supported limits");
  return s;
}

}  // namespace rarada::sensor::authwatch
