// The TCP connect check: can a connection to host:port be opened, and how
// long do the name lookup and the connect take, each timed by itself. No
// data is exchanged; the connection is closed as soon as it opens.
#pragma once

#include <memory>
#include <string>

#include "addon/addon.h"
#include "addon/schema.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/value.h"

namespace rarada::addon::tcpcheck {

struct Config {
  std::string host;
  std::string port;  // the text as written in `address`
  base::Duration max_connect{0};  // 0: no budget
  std::string literal_address;    // what is dialled when host is an IP literal; empty for a name
};

// The parameters of every check of this kind.
const Schema& ParamSchema();

// The settings of a `with:` map, or its first problem.
base::Expected<Config> ParseConfig(const base::ValueMap& params);

// Keeps nothing between runs, so one instance serves every check at once.
class Addon final : public addon::AddonOf<Config> {
 public:
  // On the system clock.
  Addon();
  // On `clock`, which times the run and its deadline; it must outlive the addon.
  explicit Addon(base::Clock& clock);

  Descriptor Describe() const override;
  std::string Name() const override { return "tcpcheck"; }

 private:
  base::Expected<Config> Read(const Target& target) const override;
  base::Expected<Result> Check(const base::Context& ctx, const Target& target, const Config& cfg) override;

  base::Clock* clock_;
};

}  // namespace rarada::addon::tcpcheck
