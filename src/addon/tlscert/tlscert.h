// The TLS certificate check: opens a TLS connection to host:port, judges the
// certificate the server presents (chain, name, validity, days left) and
// closes without sending data. When verification fails, a second handshake
// without verification reads the chain, so the days left and the names are
// reported for a bad certificate too.
#pragma once

#include <memory>
#include <string>

#include "addon/addon.h"
#include "addon/schema.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/value.h"
#include "net/x509.h"

namespace rarada::addon::tlscert {

struct Config {
  std::string host;
  std::string port;         // as written, or "443"
  std::string server_name;  // `server_name`, else the host
  base::Duration warn_before{0};
};

// The parameters of every check of this kind.
const Schema& ParamSchema();

// The settings of a `with:` map, or its first problem.
base::Expected<Config> ParseConfig(const base::ValueMap& params);

// "%dd" from 24 hours up, else "%dh", both truncated.
std::string HumanDays(base::Duration d);

// The words for a failed certificate verification, by its kind: also what
// the other checks that verify a server's certificate show.
std::string VerifyFailureText(const base::Error& err);

// Keeps nothing between runs; one instance serves every check at once.
class Addon final : public addon::AddonOf<Config> {
 public:
  // The system clock and the system's roots.
  Addon();
  // `clock` times the run and gives the time certificates are judged at; it
  // must outlive the addon. Null `root_cas`: the system's roots.
  Addon(base::Clock& clock, std::shared_ptr<const net::CertPool> root_cas);

  Descriptor Describe() const override;
  std::string Name() const override { return "tlscert"; }

 private:
  base::Expected<Config> Read(const Target& target) const override;
  base::Expected<Result> Check(const base::Context& ctx, const Target& target, const Config& settings) override;

  base::Clock* clock_;
  std::shared_ptr<const net::CertPool> root_cas_;
};

}  // namespace rarada::addon::tlscert
