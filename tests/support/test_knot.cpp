#include "tests/support/test_knot.h"

#include <unistd.h>

#include <fstream>

namespace rarada::testing {

namespace {

constexpr const char* kKnotd = "/usr/sbin/knotd";

}  // namespace

base::Expected<std::unique_ptr<TestKnot>> TestKnot::Start(const std::vector<KnotZone>& zones, int port) {
  if (::access(kKnotd, X_OK) != 0) return base::Fail("knot is not installed (scripts/install-deps)");
  base::Error last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::unique_ptr<TestKnot> server(new TestKnot());
    auto launched = server->Launch(zones, port);
    if (launched) return server;
    last = launched.error();
    // knotd binds its own sockets: another process may have taken the free
    // port first.
    if (port != 0 || last.Text().find("cannot bind") == std::string::npos) break;
  }
  return base::Fail(last);
}

base::Expected<void> TestKnot::Launch(const std::vector<KnotZone>& zones, int port) {
  auto chosen = PortOrFree(port);
  if (!chosen) return base::Fail(chosen.error());
  port_ = *chosen;
  const std::string& dir = dir_.path();
  std::string zone_list;
  for (std::size_t i = 0; i < zones.size(); ++i) {
    const std::string zone_file = dir + "/zone" + std::to_string(i);
    std::ofstream zone(zone_file);
    zone << "$ORIGIN " << zones[i].origin << "\n$TTL 60\n"
         << "@ SOA ns1 hostmaster 1 3600 600 86400 60\n"
         << "@ NS ns1\nns1 A 127.0.0.1\n"
         << zones[i].records << "\n";
    if (!zone) return base::Fail("write " + zone_file);
    zone_list += "  - domain: " + zones[i].origin + "\n    file: " + zone_file + "\n";
  }
  const std::string config = dir + "/knot.conf";
  {
    std::ofstream out(config);
    out << "server:\n"
        << "    listen: 127.0.0.1@" << port_ << "\n"
        << "    rundir: " << dir << "\n"
        << "    udp-workers: 1\n    tcp-workers: 1\n    background-workers: 1\n"
        << "log:\n  - target: stderr\n    any: info\n"
        << "database:\n    storage: " << dir << "/db\n"
        << "template:\n  - id: default\n    storage: " << dir << "\n"
        << "zone:\n"
        << zone_list;
    if (!out) return base::Fail("write " + config);
  }
  auto daemon = LoggedDaemon::Start({kKnotd, "-c", config}, "loaded, serial", zones.size());
  if (!daemon) return base::Fail(daemon.error());
  // A bind failure is logged before any zone loads.
  if ((*daemon)->Log().find("cannot bind") != std::string::npos) {
    return base::Fail("knotd did not start: " + (*daemon)->Log());
  }
  daemon_ = std::move(*daemon);
  return {};
}

}  // namespace rarada::testing
