// The usual prepared forms: the addon's parsed Config, parsed once for a
// check and read by each of its runs; or, for an addon whose settings are
// made of its env and timeout too, what it reads of the whole Target.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "addon/addon.h"
#include "base/error.h"
#include "base/value.h"

namespace rarada::addon {

template <class Config>
struct PreparedConfig final : Prepared {
  explicit PreparedConfig(Config c) : config(std::move(c)) {}
  Config config;
};

// `parse(target.params)` kept as a Prepared; null when it fails.
template <class Config, class Parse>
std::shared_ptr<const Prepared> PrepareConfig(const Target& target, Parse parse) {
  base::Expected<Config> parsed = parse(target.params);
  if (!parsed) return nullptr;
  return std::make_shared<const PreparedConfig<Config>>(std::move(*parsed));
}

// The Config of one run: the Target's prepared one when it carries one of
// this type, else parsed now into `storage`.
template <class Config, class Parse>
base::Expected<const Config*> ConfigFor(const Target& target, std::optional<Config>& storage, Parse parse) {
  if (const auto* prepared = dynamic_cast<const PreparedConfig<Config>*>(target.prepared.get())) {
    return &prepared->config;
  }
  base::Expected<Config> parsed = parse(target.params);
  if (!parsed) return base::Fail(parsed.error());
  return &storage.emplace(std::move(*parsed));
}

// Settings read of the whole Target, kept with the env and timeout they
// were made of: a run whose Target carries others reads its own anew.
template <class Settings>
struct PreparedTarget final : Prepared {
  PreparedTarget(Settings s, const Target& target) : settings(std::move(s)), env(target.env), timeout(target.timeout) {}
  bool MadeOf(const Target& target) const { return env == target.env && timeout == target.timeout; }
  Settings settings;
  Env env;
  base::Duration timeout;
};

// `read(target)` kept as a Prepared; null when it fails.
template <class Settings, class Read>
std::shared_ptr<const Prepared> PrepareTarget(const Target& target, Read read) {
  base::Expected<Settings> made = read(target);
  if (!made) return nullptr;
  return std::make_shared<const PreparedTarget<Settings>>(std::move(*made), target);
}

// The Settings of one run: the Target's prepared ones when they are of this
// type and were made of its env and timeout, else read now into `storage`.
template <class Settings, class Read>
base::Expected<const Settings*> SettingsFor(const Target& target, std::optional<Settings>& storage, Read read) {
  if (const auto* prepared = dynamic_cast<const PreparedTarget<Settings>*>(target.prepared.get());
      prepared != nullptr && prepared->MadeOf(target)) {
    return &prepared->settings;
  }
  base::Expected<Settings> made = read(target);
  if (!made) return base::Fail(made.error());
  return &storage.emplace(std::move(*made));
}

}  // namespace rarada::addon
