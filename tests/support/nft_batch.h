// For tests only: nftables changes sent to the kernel as one raw netlink
// batch (one commit) from the calling thread's network namespace, for the
// names and comments the nft command refuses to write (bytes that are not
// UTF-8), and for many small commits without a process each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace rarada::testing {

struct NftAttr {
  std::uint16_t type = 0;
  std::string payload;           // for a leaf
  std::vector<NftAttr> nested;   // for a nested attribute
  bool is_nest = false;

  // A string as the kernel takes it: the bytes and a terminating NUL.
  static NftAttr Str(std::uint16_t type, const std::string& bytes);
  static NftAttr U32(std::uint16_t type, std::uint32_t host_order);
  static NftAttr Raw(std::uint16_t type, std::string bytes);
  static NftAttr Nest(std::uint16_t type, std::vector<NftAttr> children);
};

struct NftMessage {
  std::uint8_t msg = 0;  // NFT_MSG_NEW...
  std::uint8_t family = 0;
  std::vector<NftAttr> attrs;
};

// Sends the messages between a batch begin and end, each asking for an
// acknowledgement; the first error the kernel answers with fails it
// ("nft batch message %d: <errno text>").
base::Expected<void> SendNftBatch(const std::vector<NftMessage>& messages);

// User data as the nft command writes it: one item (type, length, value).
std::string NftUserData(std::uint8_t type, const std::string& value);

// A chain whose two rules mean something else the other way round (the
// network kept off SSH, or let in), and a netdev chain on a device "v0"
// (which the test makes) and loopback, in the order nft does not print.
inline constexpr const char* kOrderedRuleset = R"(table inet filter {
  chain input {
    type filter hook input priority 0; policy accept;
    ip saddr 203.0.113.0/24 drop
    tcp dport 22 accept
  }
}
table netdev edge {
  chain ingress {
    type filter hook ingress devices = { v0, lo } priority 0; policy accept;
  }
}
)";
// The two rules of kOrderedRuleset swapped, in one commit.
inline constexpr const char* kSwapOrderedRules =
    "flush chain inet filter input\n"
    "add rule inet filter input tcp dport 22 accept\n"
    "add rule inet filter input ip saddr 203.0.113.0/24 drop\n";

}  // namespace rarada::testing
