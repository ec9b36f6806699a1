#include "tests/support/test_unbound.h"

#include <fstream>

namespace rarada::testing {

namespace {

constexpr const char* kUnbound = "/usr/sbin/unbound";

}  // namespace

base::Expected<std::unique_ptr<TestUnbound>> TestUnbound::Start(const std::vector<std::string>& server_lines,
                                                                int port) {
  base::Error last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::unique_ptr<TestUnbound> server(new TestUnbound());
    auto launched = server->Launch(server_lines, port);
    if (launched) return server;
    last = launched.error();
    // unbound binds its own sockets: another process may have taken the
    // free port first.
    if (port != 0 || last.Text().find("can't bind") == std::string::npos) break;
  }
  return base::Fail(last);
}

base::Expected<void> TestUnbound::Launch(const std::vector<std::string>& server_lines, int port) {
  auto chosen = PortOrFree(port);
  if (!chosen) return base::Fail(chosen.error());
  port_ = *chosen;
  const std::string config = dir_.path() + "/unbound.conf";
  {
    std::ofstream out(config);
    out << "server:\n"
        << "  interface: 127.0.0.1\n"
        << "  port: " << port_ << "\n"
        << "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n"
        << "  directory: \"" << dir_.path() << "\"\n"
        << "  use-syslog: no\n  logfile: \"\"\n  verbosity: 1\n"
        << "  do-ip6: no\n  num-threads: 1\n  so-reuseport: no\n  outgoing-range: 16\n"
        << "  access-control: 127.0.0.0/8 allow\n"
        << "  module-config: \"iterator\"\n"
        << "  auto-trust-anchor-file: \"\"\n";
    for (const std::string& line : server_lines) out << "  " << line << "\n";
    if (!out) return base::Fail("write " + config);
  }
  auto daemon = LoggedDaemon::Start({kUnbound, "-d", "-c", config}, "start of service");
  if (!daemon) return base::Fail(daemon.error());
  daemon_ = std::move(*daemon);
  return {};
}

std::string TestUnbound::Log() const { return daemon_ ? daemon_->Log() : ""; }

}  // namespace rarada::testing
