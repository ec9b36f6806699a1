// The `with:` settings of an authwatch sensor entry: the trusted provider
// adapters, the account categories and the bounds of the aggregation.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/value.h"

namespace rarada::sensor::authwatch {

inline constexpr std::size_t kMaxAdapters = 8;
inline constexpr const char* kStateFile = "auth.json";

// One authentication provider whose journal entries are trusted: only those
// written by `executable` (compared byte for byte with "_EXE"), read under
// `contract` ("debian13": the provider's own log lines; "structured-v1":
// dedicated journal fields).
struct Adapter {
  std::string provider;  // "openssh" or "sudo"
  std::string executable;
  std::string contract;
};

struct Settings {
  std::string id;
  std::map<std::string, Adapter> adapters;          // by provider; 1 to 8
  std::map<std::string, std::string> categories;    // account -> "service" or "human"
  std::int64_t threshold = 3;                       // failures that make a repeated-failure anomaly
  base::Duration window = std::chrono::minutes(5);  // the failure window
  base::Duration seen_ttl = std::chrono::hours(720);
  base::Duration retry = std::chrono::seconds(30);  // pause before the source is opened again
  base::Duration event_window = std::chrono::minutes(1);
  std::int64_t max_prefixes = 256;
  std::int64_t max_failures = 512;
  std::int64_t max_events = 60;  // observations per event window
  bool new_origin = true;
  std::string state_path;  // the state directory joined with "auth.json"
};

// Decodes an entry's `with:` map; the first problem is returned (see the
// texts in settings.cpp; the parameter readers' own errors unchanged).
base::Expected<Settings> DecodeSettings(const std::string& id, const base::ValueMap& with,
                                        const std::string& state_dir);

// "unsupported provider %q", "adapter executable must be a clean absolute
// path", "unsupported adapter contract %q".
base::Expected<void> ValidateAdapter(std::string_view provider, std::string_view executable,
                                     std::string_view contract);

}  // namespace rarada::sensor::authwatch
