// A tiny HTTP proxy on 127.0.0.1 for tests: CONNECT tunnels and plain
// forwarding of absolute-form requests, one thread per connection, with a
// record of every request it was asked. It reaches loopback hosts only
// (127.0.0.1, ::1, localhost); any other target is answered 502 without a
// connection attempt.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"

namespace rarada::testing {

class TestProxy {
 public:
  struct Request {
    std::string method;
    std::string target;  // "host:port" of a CONNECT; the absolute URL of a forwarded request
    std::vector<std::pair<std::string, std::string>> headers;
  };

  TestProxy();
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  bool ok() const { return listen_.valid(); }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string Url() const;

  std::vector<Request> Requests() const;
  // Client connections accepted so far.
  std::size_t Connections() const;

 private:
  void AcceptLoop();
  void Serve(base::UniqueFd client);

  base::UniqueFd listen_;
  base::UniqueFd stop_;  // eventfd: signalled once, ends every loop
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::size_t connections_ = 0;
  std::vector<std::jthread> workers_;
  std::jthread acceptor_;
};

}  // namespace rarada::testing
