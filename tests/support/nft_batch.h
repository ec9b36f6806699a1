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

}  // namespace rarada::testing
