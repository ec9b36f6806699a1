// For tests only: a UDP socket on a loopback address with an ephemeral port
// that stays silent (the test reads what arrives) or answers every datagram
// from a thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/duration.h"
#include "base/error.h"
#include "base/fd.h"

namespace rarada::testing {

class UdpPeer {
 public:
  // The answer to one datagram; nullopt sends none.
  using Reply = std::function<std::optional<std::string>(std::string_view datagram)>;

  // Bound to 127.0.0.1 (or ::1 when `v6`) on port 0.
  static base::Expected<std::unique_ptr<UdpPeer>> Bind(bool v6 = false);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  // "127.0.0.1:port" or "[::1]:port".
  std::string Address() const;
  int Port() const { return port_; }

  // Waits up to `timeout` of real time for one datagram; nullopt when none came.
  std::optional<std::string> Receive(base::Duration timeout);
  // Answers each datagram with `reply` from now until the peer goes.
  void Serve(Reply reply);

 private:
  UdpPeer(base::UniqueFd socket, base::UniqueFd stop, bool v6, int port)
      : socket_(std::move(socket)), stop_(std::move(stop)), v6_(v6), port_(port) {}
  base::UniqueFd socket_;
  base::UniqueFd stop_;  // an eventfd that ends the serving thread
  bool v6_;
  int port_;
  std::jthread server_;
};

// Answers with the datagram itself.
std::optional<std::string> Echo(std::string_view datagram);

}  // namespace rarada::testing
