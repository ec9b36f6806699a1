// The browser check: a scripted browser journey run by the browser runner
// on this box. The check sends one request line to the runner's unix
// socket, reads one answer line, hides the check's secret values in it,
// bounds it, and turns it into per-step metrics and labels; the run record
// (steps, vitals, kept artifacts) rides along for the zarn whenever the
// runner gave the run an id.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "addon/addon.h"
#include "addon/schema.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/value.h"

namespace rarada::addon::browsercheck {

// Where the browser runner listens on a browser box.
inline constexpr std::string_view kDefaultSocket = "/run/rarada-browser/runner.sock";

// "browser runner not configured on this box": no runner listens on the
// socket (no socket file, no access, the connect refused).
const base::Error& ErrRunnerNotConfigured();

// A check's parameters.
struct Config {
  std::string url;
  std::string script;
  std::int64_t max_steps = 20;
  std::int64_t script_version = 0;  // the zarn's version of the script, never negative
};

// The parameters of every check of this kind.
const Schema& ParamSchema();

// The first failure among url, script, max_steps, script_version and
// unknown keys; every error begins with "param".
base::Expected<Config> ParseConfig(const base::ValueMap& params);

// Holds only the socket path; runs of several checks proceed at once.
class Addon final : public addon::AddonOf<Config> {
 public:
  // `clock` times the call's deadline and notes the start; it must outlive
  // the addon.
  Addon(std::string socket, base::Clock& clock);

  Descriptor Describe() const override;
  std::string Name() const override { return "browsercheck"; }

  const std::string& socket() const { return socket_; }

 private:
  base::Expected<Config> Read(const Target& target) const override;
  base::Expected<Result> Check(const base::Context& ctx, const Target& target, const Config& settings) override;

  std::string socket_;
  base::Clock* clock_;
};

// The addon on `socket`, on the system clock.
std::shared_ptr<Addon> NewWithSocket(std::string socket);
// The addon on the default socket.
std::shared_ptr<Addon> New();

}  // namespace rarada::addon::browsercheck
