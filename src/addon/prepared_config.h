// The usual prepared form: the addon's parsed Config, parsed once for a
// check and read by each of its runs.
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

}  // namespace rarada::addon
