#include "tests/support/test_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "net/host_port.h"
#include "net/url.h"
#include "tests/support/send_all.h"

namespace rarada::testing {

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;

// Waits until `fd` is readable; false once the proxy is stopping.
bool WaitReadable(int fd, int stop_fd) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    return fds[0].revents != 0;
  }
}

// Reads until the blank line that ends a request head; what came after it
// stays in `buf` behind the head.
bool ReadHead(int fd, int stop_fd, std::string& buf, std::size_t& head_end) {
  char chunk[4096];
  for (;;) {
    if (auto pos = buf.find("\r\n\r\n"); pos != std::string::npos) {
      head_end = pos + 4;
      return true;
    }
    if (buf.size() > kMaxHead || !WaitReadable(fd, stop_fd)) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

bool ParseHead(std::string_view head, TestProxy::Request& req) {
  std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos || end == pos) break;
    std::string_view field = head.substr(pos, end - pos);
    std::size_t colon = field.find(':');
    if (colon != std::string_view::npos) {
      req.headers.emplace_back(std::string(field.substr(0, colon)), Trim(field.substr(colon + 1)));
    }
    pos = end + 2;
  }
  return true;
}

// A connection to a loopback host; an invalid fd for any other host.
base::UniqueFd ConnectLoopback(const std::string& host, const std::string& port_text) {
  int port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return {};
    port = port * 10 + (c - '0');
    if (port > 65535) return {};
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (host == "127.0.0.1" || host == "localhost") {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<std::uint16_t>(port));
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *sin;
  } else if (host == "::1") {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<std::uint16_t>(port));
    sin6->sin6_addr = in6addr_loopback;
    len = sizeof *sin6;
  } else {
    return {};
  }
  base::UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return {};
  return fd;
}

// Copies bytes both ways until either side closes or the proxy stops.
void Relay(int a, int b, int stop_fd) {
  char chunk[16384];
  for (;;) {
    pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      if (!SendAll(fds[1 - i].fd, std::string_view(chunk, static_cast<std::size_t>(n)))) return;
    }
  }
}

bool IsHopByHop(const std::string& name) {
  std::string lower = Lower(name);
  return lower == "connection" || lower == "proxy-connection" || lower == "keep-alive" ||
         lower == "proxy-authorization";
}

constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

}  // namespace

TestProxy::TestProxy() {
  auto stop = base::NewEventFd();
  if (!stop) return;
  stop_ = std::move(*stop);
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), len) != 0 || ::listen(fd.get(), 64) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    return;
  }
  port_ = ntohs(sin.sin_port);
  listen_ = std::move(fd);
  acceptor_ = std::jthread([this] { AcceptLoop(); });
}

TestProxy::~TestProxy() {
  if (stop_) (void)base::SignalEventFd(stop_.get());
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string TestProxy::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<TestProxy::Request> TestProxy::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t TestProxy::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

void TestProxy::AcceptLoop() {
  while (WaitReadable(listen_.get(), stop_.get())) {
    base::UniqueFd client(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    std::lock_guard lock(mu_);
    ++connections_;
    workers_.emplace_back([this, fd = client.release()] { Serve(base::UniqueFd(fd)); });
  }
}

void TestProxy::Serve(base::UniqueFd client) {
  std::string buf;
  std::size_t head_end = 0;
  if (!ReadHead(client.get(), stop_.get(), buf, head_end)) return;
  Request req;
  if (!ParseHead(std::string_view(buf).substr(0, head_end), req)) return;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  std::string rest = buf.substr(head_end);

  if (req.method == "CONNECT") {
    auto split = net::SplitHostPort(req.target);
    base::UniqueFd upstream = split ? ConnectLoopback(split->host, split->port) : base::UniqueFd();
    if (!upstream) {
      (void)SendAll(client.get(), kBadGateway);
      return;
    }
    if (!SendAll(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n")) return;
    if (!rest.empty() && !SendAll(upstream.get(), rest)) return;
    Relay(client.get(), upstream.get(), stop_.get());
    return;
  }

  auto url = net::ParseUrl(req.target);
  base::UniqueFd upstream;
  if (url && url->scheme == "http") {
    std::string port = url->Port().empty() ? "80" : url->Port();
    upstream = ConnectLoopback(url->Hostname(), port);
  }
  if (!upstream) {
    (void)SendAll(client.get(), kBadGateway);
    return;
  }
  // One request per connection: the upstream is asked to close after its
  // answer, and the answer is relayed until it does.
  std::string out = req.method + " " + url->RequestTarget() + " HTTP/1.1\r\n";
  for (const auto& [name, value] : req.headers) {
    if (!IsHopByHop(name)) out += name + ": " + value + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  out += rest;
  if (!SendAll(upstream.get(), out)) return;
  Relay(client.get(), upstream.get(), stop_.get());
}

}  // namespace rarada::testing
