// The listener source on Linux: each snapshot dumps TCP listeners and UDP
// sockets of both families over NETLINK_SOCK_DIAG, then finds the
// processes holding them in /proc. The kernel tells nothing of changes as
// they happen, so the source says so once, at open, and leaves the rest to
// the sensor's reconciliation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/fd.h"
#include "sensor/listeningports/diag.h"
#include "sensor/listeningports/source.h"

namespace rarada::sensor::listeningports {

// Bounds on one dump, so that a host with a vast number of sockets (or a
// kernel that never ends its answer) cannot grow a snapshot without end.
inline constexpr std::size_t kMaxDumpSockets = 262144;
inline constexpr std::size_t kMaxDumpDatagrams = 65536;

class LinuxSource final : public Source {
 public:
  // The namespace of `netns_link` and the owners under `proc_root`.
  // Errors: the namespace errors, "open socket diagnostics: %w".
  static base::Expected<std::unique_ptr<LinuxSource>> Open(const base::Context& ctx,
                                                           const std::string& netns_link = "/proc/self/ns/net",
                                                           const std::string& proc_root = "/proc");

  base::Expected<void> Close() override;
  base::Chan<Notification> Notifications() const override { return notifications_; }
  // Errors: "file already closed", the context's, "dump %s family %d: %w".
  base::Expected<std::vector<Listener>> Snapshot(const base::Context& ctx) override;

  std::uint64_t netns() const { return netns_; }

 private:
  LinuxSource(std::uint64_t netns, std::string proc_root);

  base::Expected<std::vector<DiagSocket>> Dump(const base::Context& ctx, std::uint8_t family,
                                               const std::string& protocol, std::uint32_t sequence);

  const std::uint64_t netns_;
  const std::string proc_root_;
  base::Chan<Notification> notifications_{1};
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::uint32_t sequence_ = 0;  // guarded by mu_
};

// A NETLINK_SOCK_DIAG socket bound with a port id the kernel picks.
base::Expected<base::UniqueFd> OpenDiagSocket();

// The OpenSource of the registered sensor.
base::Expected<std::unique_ptr<Source>> OpenPlatformSource(const base::Context& ctx, const Settings& settings);

}  // namespace rarada::sensor::listeningports
