// The ruleset's objects decoded from the kernel's own nftables netlink
// answers: one decoder per message kind, each giving the objects (with
// their specs) that one dump message holds. Every name, comment and user
// datum is bytes from the kernel and reaches the objects in KernelText
// form or as hexadecimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sensor/nftwatch/canonical.h"
#include "sensor/nftwatch/json_node.h"

struct nlmsghdr;

namespace rarada::sensor::nftwatch {

class AnonymousObjects;

// The set a set message named, as the element dump of it asks for it.
struct SetName {
  std::uint8_t family = 0;
  std::string table;  // raw bytes
  std::string name;   // raw bytes
  // Named by the kernel (NFT_SET_ANONYMOUS): the set is not appended, and
  // `record` holds the JSON text of its record for the rule that uses it.
  bool anonymous = false;
  bool map = false;
  std::string record;
};

// The place of each rule among the rules of its chain, counted from 0 in
// the order the dump lists them, which is the order the kernel evaluates
// them in.
class RulePlaces {
 public:
  std::size_t Next(std::uint8_t family, const std::string& table, const std::string& chain) {
    return next_[{family, table, chain}]++;
  }

 private:
  std::map<std::tuple<std::uint8_t, std::string, std::string>, std::size_t> next_;
};

// Each appends the objects of one dump message to `out`; a message whose
// attributes do not fit fails with "malformed <kind> message: ...".
base::Expected<void> DecodeTable(const nlmsghdr* nlh, std::vector<Object>& out);
base::Expected<void> DecodeNamedObject(const nlmsghdr* nlh, std::vector<Object>& out);
// With `anonymous`, a binding chain goes there instead of to `out`.
base::Expected<void> DecodeChain(const nlmsghdr* nlh, std::vector<Object>& out,
                                 AnonymousObjects* anonymous = nullptr);
// With `anonymous`, a rule that names an anonymous set holds the set's
// content in its place, and the rule goes through `anonymous` (which
// holds back the rules of binding chains and the ones that jump to them).
// The rule's record holds its place ("Place") from `places`: the same
// rules in another order are another ruleset.
base::Expected<void> DecodeRule(const nlmsghdr* nlh, std::vector<Object>& out,
                                AnonymousObjects* anonymous = nullptr, RulePlaces* places = nullptr);
base::Expected<void> DecodeFlowtable(const nlmsghdr* nlh, std::vector<Object>& out);
// A "set" or "map" object; `named` gets the set for its element dump.
base::Expected<void> DecodeSet(const nlmsghdr* nlh, std::vector<Object>& out, SetName& named);
// One "element" object for each element the message holds.
base::Expected<void> DecodeElements(const nlmsghdr* nlh, std::vector<Object>& out);
// The JSON text of each element's record, for an anonymous set.
base::Expected<void> DecodeElementRecords(const nlmsghdr* nlh, std::vector<std::string>& out);

// Appends an object; `family`, `table`, `name` and `parent` as the kernel
// gave them. `message_size`: of the message the object alone came in,
// whose payloads its spec spells in hex (0 when it shared the message).
base::Expected<void> AppendObject(std::vector<Object>& out, std::uint8_t family, std::string_view table,
                                  std::string kind, std::string_view name, std::string_view parent,
                                  std::string_view tag, JsonNode value, std::size_t message_size = 0);
// The tags of the records the source makes itself and of chains.
inline constexpr std::string_view kOwnTag = ".";
inline constexpr std::string_view kChainTag = "netlink.chain";

// {"type": tag, "value": value} as JSON text: "marshal %s semantic data: %w".
// `size_hint`: the text's likely size, reserved up front.
base::Expected<std::string> SemanticSpec(std::string_view kind, std::string_view tag, JsonNode value,
                                         std::size_t size_hint = 0);

// The kernel's family number as a name: "inet", "ip", "arp", "netdev",
// "bridge", "ip6", otherwise "family-<n>".
std::string FamilyName(std::uint8_t family);

}  // namespace rarada::sensor::nftwatch
