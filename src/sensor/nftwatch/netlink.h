// The nftables netlink transport: dumps of the ruleset's objects over
// NETLINK_NETFILTER (with libmnl), and the subscription to the ruleset's
// change messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct mnl_socket;
struct nlmsghdr;

namespace rarada::sensor::nftwatch {

// A dump of one nftables message kind, optionally narrowed by string
// attributes (the table and set of an element dump).
struct DumpRequest {
  std::uint16_t msg = 0;   // NFT_MSG_GET...
  std::uint8_t family = 0;  // NFPROTO_UNSPEC: every family
  std::vector<std::pair<std::uint16_t, std::string>> strings;
  // false: a plain request, answered by one message and the kernel's
  // acknowledgement (the ruleset's generation, NFT_MSG_GETGEN).
  bool dump = true;
};

// Bounds on one dump, so that a kernel that never ends its answer cannot
// keep a snapshot going or growing.
inline constexpr std::size_t kMaxDumpDatagrams = 1u << 20;

// Found in the error of a dump, or a listing, that a commit spoilt.
const base::Error& ErrRulesetChanged();

// What a dump does when the kernel marks its answer as interrupted by a
// commit (the answer may then miss or repeat objects).
enum class DumpCommits {
  kSpoil,     // stop at once with ErrRulesetChanged
  kTolerate,  // read on to the end of the answer
};

// Runs the dump on a socket of its own and hands every answer message to
// `each`; nothing is taken again. Errors: the context's, those of `each`
// as they are, ErrRulesetChanged, "dump exceeds %d datagrams", and the
// socket's ("receive netlink answer: ...", "read netlink answer: ...").
base::Expected<void> Dump(const base::Context& ctx, const DumpRequest& request, DumpCommits commits,
                          const std::function<base::Expected<void>(const nlmsghdr*)>& each);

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

}  // namespace rarada::sensor::nftwatch
