// For tests only: an HTTP/1.1 server on 127.0.0.1 (ephemeral port) that
// answers each request with scripted raw bytes and then ends the exchange
// as scripted: closing, resetting, dripping a byte at a time or holding the
// connection open, or never answering at all. It shows how a client copes
// with answers that break off after their head. One connection at a time.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/fd.h"
#include "net/test_listener.h"

namespace rarada::net::testing {

struct RawAnswer {
  enum class End {
    kClose,  // close the connection after `body`
    kReset,  // reset it after `body` (RST instead of FIN)
    kDrip,   // after `body`, one more byte every 20 ms until the peer leaves
    kHold,   // after `body`, nothing more until the peer leaves
    kSilent,  // read the request and never answer; hold until the peer leaves
  };
  std::string head;  // sent as written: a whole head ends in an empty line
  std::string body{};
  End end = End::kClose;
};

// One request as received: its head and the number of body bytes read (as
// its Content-Length declared) with the first `kKeptBodyBytes` of them.
struct RawRequest {
  std::string head;
  std::size_t body_bytes = 0;
  std::string body;
};

inline constexpr std::size_t kKeptBodyBytes = 1u << 20;

class RawHttpServer {
 public:
  RawHttpServer() : stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (listener_.ok() && stop_) thread_ = std::jthread([this] { Serve(); });
  }
  ~RawHttpServer() {
    std::uint64_t one = 1;
    if (stop_) (void)!::write(stop_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  bool ok() const { return listener_.ok() && stop_.valid(); }
  std::string Url(const std::string& path = "/") const { return "http://" + listener_.address() + path; }
  std::string BaseUrl() const { return "http://" + listener_.address(); }

  // The answer to the next request; the last one pushed answers every
  // request after it.
  void Push(RawAnswer answer) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(answer));
  }

  std::vector<RawRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits until `n` requests have been read in full; false after 10 s.
  bool WaitRequests(std::size_t n) {
    std::unique_lock lock(mu_);
    return seen_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
  }
  // Waits until the scripted bytes of `n` answers are written (for a
  // silent one: its request read), so they wait in the client's socket.
  bool WaitAnswered(std::size_t n) {
    std::unique_lock lock(mu_);
    return seen_.wait_for(lock, std::chrono::seconds(10), [&] { return answered_ >= n; });
  }
  // After WaitAnswered: waits until the client of the latest connection
  // has taken every byte written to it out of its socket, so it has seen
  // the answer rather than having it merely queued by the kernel. Read from
  // the client socket's receive queue in /proc/net/tcp; false after 10 s.
  bool WaitClientRead() {
    std::pair<int, int> ports;
    {
      std::lock_guard lock(mu_);
      ports = ports_;
    }
    auto deadline = base::SteadyNow() + std::chrono::seconds(10);
    while (base::SteadyNow() < deadline) {
      if (ClientQueueEmpty(ports.first, ports.second)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

 private:
  // Waits for `fd` to be ready for `events` or for the stop; false on stop.
  bool Wait(int fd, short events, int timeout_ms = -1) {
    pollfd pfds[2] = {{fd, events, 0}, {stop_.get(), POLLIN, 0}};
    for (;;) {
      int n = ::poll(pfds, 2, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      if (pfds[1].revents != 0) return false;
      return n > 0 || timeout_ms >= 0;
    }
  }

  void Serve() {
    for (;;) {
      if (!Wait(listener_.fd(), POLLIN)) return;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      base::UniqueFd conn(::accept4(listener_.fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
      if (!conn) continue;
      sockaddr_in self{};
      len = sizeof self;
      ::getsockname(conn.get(), reinterpret_cast<sockaddr*>(&self), &len);
      {
        std::lock_guard lock(mu_);
        ports_ = {ntohs(peer.sin_port), ntohs(self.sin_port)};
      }
      if (!Exchange(conn.get())) return;
    }
  }

  // One request and its scripted answer; false when the server stops.
  bool Exchange(int fd) {
    RawRequest request;
    std::string data;
    char buf[64 * 1024];
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      if (!Wait(fd, POLLIN)) return false;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
      data.append(buf, static_cast<std::size_t>(n));
      head_end = data.find("\r\n\r\n");
    }
    request.head = data.substr(0, head_end + 4);
    std::size_t want = ContentLength(request.head);
    auto take = [&](std::string_view bytes) {
      request.body_bytes += bytes.size();
      std::size_t room = kKeptBodyBytes - std::min(kKeptBodyBytes, request.body.size());
      request.body.append(bytes.substr(0, room));
    };
    take(std::string_view(data).substr(head_end + 4));
    while (request.body_bytes < want) {
      if (!Wait(fd, POLLIN)) return false;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
      take(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    RawAnswer answer;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      if (!answers_.empty()) {
        answer = answers_.front();
        if (answers_.size() > 1) answers_.pop_front();
      } else {
        answer.head = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      }
    }
    seen_.notify_all();
    if (answer.end != RawAnswer::End::kSilent) {
      std::string out = answer.head + answer.body;
      if (!SendAll(fd, out)) return true;
    }
    {
      std::lock_guard lock(mu_);
      ++answered_;
    }
    seen_.notify_all();
    switch (answer.end) {
      case RawAnswer::End::kClose:
        return true;
      case RawAnswer::End::kReset: {
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        return true;
      }
      case RawAnswer::End::kDrip:
        for (;;) {
          if (!Wait(fd, POLLIN, 20)) return false;
          if (PeerLeft(fd)) return true;
          if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return true;
        }
      case RawAnswer::End::kHold:
      case RawAnswer::End::kSilent:
        for (;;) {
          if (!Wait(fd, POLLIN)) return false;
          if (PeerLeft(fd)) return true;
        }
    }
    return true;
  }

  // True once the peer has closed or reset; bytes it still sends are read
  // and dropped.
  static bool PeerLeft(int fd) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n == 0) return true;
      return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
  }

  bool SendAll(int fd, std::string_view out) {
    while (!out.empty()) {
      if (!Wait(fd, POLLOUT)) return false;
      ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      out.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // True when the socket from local port `client` to port `server` has
  // nothing left in its receive queue (or is gone).
  static bool ClientQueueEmpty(int client, int server) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      auto port = [](const std::string& addr) { return std::stoi(addr.substr(addr.find(':') + 1), nullptr, 16); };
      if (port(local) != client || port(remote) != server) continue;
      return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) == 0;
    }
    return true;
  }

  static std::size_t ContentLength(const std::string& head) {
    std::string lower;
    for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return static_cast<std::size_t>(std::strtoull(lower.c_str() + at + 17, nullptr, 10));
  }

  std::pair<int, int> ports_{};  // the latest connection's client and server ports
  LoopbackSocket listener_;
  base::UniqueFd stop_;
  std::jthread thread_;
  std::mutex mu_;
  std::condition_variable seen_;
  std::deque<RawAnswer> answers_;
  std::vector<RawRequest> requests_;
  std::size_t answered_ = 0;
};

}  // namespace rarada::net::testing
