// For tests only: a TCP listener on a loopback address with an ephemeral
// port, and a loopback port that refuses connections. Nothing here ever
// touches an address other than 127.0.0.1 or ::1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "base/fd.h"
#include "net/host_port.h"

namespace rarada::net::testing {

class LoopbackSocket {
 public:
  // `v6` picks ::1 over 127.0.0.1; `listen` false leaves the socket bound
  // but not listening, so a connect to its port is refused.
  explicit LoopbackSocket(bool v6 = false, bool listen = true) : v6_(v6) {
    fd_.reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_) return;
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_addr = in6addr_loopback;
      len = sizeof *sin6;
    } else {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *sin;
    }
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      fd_.reset();
      return;
    }
    if (listen && ::listen(fd_.get(), 16) != 0) {
      fd_.reset();
      return;
    }
    len = sizeof ss;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }

  bool ok() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  std::uint16_t port() const { return port_; }
  std::string host() const { return v6_ ? "::1" : "127.0.0.1"; }
  // "127.0.0.1:port" or "[::1]:port".
  std::string address() const { return JoinHostPort(host(), std::to_string(port_)); }

  // Waits up to `timeout_ms` for one connection; an invalid fd on time-out.
  base::UniqueFd Accept(int timeout_ms = 5000) {
    pollfd pfd{fd_.get(), POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) != 1) return {};
    return base::UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  bool v6_;
  base::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

}  // namespace rarada::net::testing
