#include "tests/support/udp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace rarada::testing {

base::Expected<std::unique_ptr<UdpPeer>> UdpPeer::Bind(bool v6) {
  base::UniqueFd socket(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return base::Fail(base::ErrnoError("socket", errno));
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_addr = in6addr_loopback;
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *sa;
  }
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return base::Fail(base::ErrnoError("bind", errno));
  }
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return base::Fail(base::ErrnoError("getsockname", errno));
  }
  const int port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  auto stop = base::NewEventFd();
  if (!stop) return base::Fail(stop.error());
  return std::unique_ptr<UdpPeer>(new UdpPeer(std::move(socket), std::move(*stop), v6, port));
}

UdpPeer::~UdpPeer() {
  if (server_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    server_.join();
  }
}

std::string UdpPeer::Address() const {
  return (v6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

std::optional<std::string> UdpPeer::Receive(base::Duration timeout) {
  pollfd p{.fd = socket_.get(), .events = POLLIN, .revents = 0};
  const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  if (::poll(&p, 1, ms) != 1) return std::nullopt;
  std::string buf(65536, '\0');
  ssize_t got = ::recv(socket_.get(), buf.data(), buf.size(), 0);
  if (got < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(got));
  return buf;
}

void UdpPeer::Serve(Reply reply) {
  server_ = std::jthread([this, reply = std::move(reply)] {
    std::string buf(65536, '\0');
    for (;;) {
      pollfd p[2] = {{.fd = socket_.get(), .events = POLLIN, .revents = 0},
                     {.fd = stop_.get(), .events = POLLIN, .revents = 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t got = ::recvfrom(socket_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (got < 0) continue;
      if (auto answer = reply(std::string_view(buf.data(), static_cast<std::size_t>(got)))) {
        (void)::sendto(socket_.get(), answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  });
}

std::optional<std::string> Echo(std::string_view datagram) { return std::string(datagram); }

}  // namespace rarada::testing
