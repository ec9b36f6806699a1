// The nftables netlink pieces read without the nftables library: the
// tables and the named stateful objects (dumped over NETLINK_NETFILTER
// with libmnl), and the subscription to the ruleset's change messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

struct mnl_socket;

namespace rarada::sensor::nftwatch {

struct TableRecord {
  std::uint8_t family = 0;
  std::string name;
  std::uint32_t flags = 0;
};

// One attribute of a named object's data: its number and payload.
struct ObjectAttribute {
  std::uint16_t type = 0;
  std::string payload;
};

struct ObjectRecord {
  std::uint8_t family = 0;
  std::string table;
  std::string name;
  std::uint32_t type = 0;  // the kernel's object type number
  std::vector<ObjectAttribute> data;
  std::string user_data;
};

// Every table of every family: "dump tables: ...".
base::Expected<std::vector<TableRecord>> DumpTables();
// Every named stateful object of every table: "dump objects: ...".
base::Expected<std::vector<ObjectRecord>> DumpObjects();

// A netlink socket subscribed to the nftables multicast group.
class MonitorSocket {
 public:
  static base::Expected<MonitorSocket> Open();
  MonitorSocket(MonitorSocket&& other) noexcept;
  MonitorSocket& operator=(MonitorSocket&& other) noexcept;
  ~MonitorSocket();

  int fd() const;
  // The close's error, when it had one; the socket is gone either way.
  base::Expected<void> Close();

 private:
  explicit MonitorSocket(mnl_socket* socket) : socket_(socket) {}
  mnl_socket* socket_ = nullptr;
};

// Walks the messages of one datagram. A change message that does not
// parse sets `pending_change_err` unless it already holds an error; each
// closing generation message calls `generation` with that error (then
// cleared) and the closing message's own parse error.
void ReadMonitorMessages(const char* data, std::size_t size, base::Error& pending_change_err,
                         const std::function<void(base::Error change_err, base::Error gen_err)>& generation);

// The kernel's family number as a name: "inet", "ip", "arp", "netdev",
// "bridge", "ip6", otherwise "family-<n>".
std::string FamilyName(std::uint8_t family);

}  // namespace rarada::sensor::nftwatch
