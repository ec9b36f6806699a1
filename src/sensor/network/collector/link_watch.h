// The kernel's notifications of network interfaces coming and going, in
// the network namespace the watch was opened in: what the collector needs
// to put its program back on an interface that was deleted and made again
// under the same name (a container restarted, a driver reloaded).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace rarada::sensor::network::collector {

struct LinkNotice {
  bool removed = false;  // the interface is gone; otherwise it is new or changed
  int index = 0;
  std::string name;
};

class LinkWatch {
 public:
  // A NETLINK_ROUTE socket subscribed to link notifications, non-blocking.
  static base::Expected<LinkWatch> Open();

  int fd() const { return socket_.get(); }
  // Every notice pending now, in order. `overrun`: the kernel dropped
  // notices because they were not read in time, so what is known of the
  // interfaces must be looked up again.
  base::Expected<std::vector<LinkNotice>> Read(bool& overrun);

 private:
  explicit LinkWatch(base::UniqueFd socket) : socket_(std::move(socket)) {}
  base::UniqueFd socket_;
};

// The notices in one datagram of the socket.
std::vector<LinkNotice> ParseLinkNotices(const char* data, std::size_t size);

}  // namespace rarada::sensor::network::collector
