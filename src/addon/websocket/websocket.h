// The WebSocket check: opens a ws or wss connection, upgrades it, optionally
// sends one text message and waits for the first whole message back, checks
// it holds an expected text, and closes with status 1000. Resolution,
// connect, handshake and reply are timed separately.
#pragma once

#include <memory>
#include <string>

#include "addon/addon.h"
#include "addon/websocket/settings.h"
#include "base/clock.h"
#include "net/x509.h"

namespace rarada::addon::websocket {

// Keeps nothing between runs; one instance serves every check at once.
class Addon final : public addon::AddonOf<Settings> {
 public:
  // The system clock and the system's roots.
  Addon();
  // `clock` times the run and its deadline and must outlive the addon.
  // Null `root_cas`: the system's roots.
  Addon(base::Clock& clock, std::shared_ptr<const net::CertPool> root_cas);

  Descriptor Describe() const override;
  std::string Name() const override { return "websocket"; }

 private:
  base::Expected<Settings> Read(const Target& target) const override;
  base::Expected<Result> Check(const base::Context& ctx, const Target& target, const Settings& settings) override;

  base::Clock* clock_;
  std::shared_ptr<const net::CertPool> root_cas_;
};

}  // namespace rarada::addon::websocket
