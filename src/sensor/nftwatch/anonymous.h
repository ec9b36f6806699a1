// The sets and chains the kernel names by itself: anonymous sets and maps
// ("__set<N>", "__map<N>", "__objmap<N>" at the first index free in the
// table) and binding chains ("__chain<N>", from a counter the kernel keeps
// for all tables). Such a name follows what was made and taken away
// before, not the ruleset, so none reaches the canonical form: each set or
// chain is written, as its content, into the rule that uses it, and is no
// object of its own (nor counted as one). One that no rule uses (the dumps
// of one snapshot can straddle a commit) is listed as an object after all,
// so that nothing the kernel holds goes unseen.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sensor/nftwatch/canonical.h"
#include "sensor/nftwatch/json_node.h"

namespace rarada::sensor::nftwatch {

struct SetName;

// A rule as decoded, before it becomes an object.
struct RuleRecord {
  std::uint8_t family = 0;
  std::string table;  // raw bytes
  std::string chain;  // raw bytes
  JsonNode value;     // {"Exprs": [...], "Flags": ..., "UserData": ...}
  // The expressions (by index in "Exprs") whose verdict names a binding
  // chain, with that chain's raw name.
  std::vector<std::pair<std::size_t, std::string>> jumps;
  std::size_t message_size = 0;
};

class AnonymousObjects {
 public:
  // `elements`: the digests of the set's elements' canonical texts, taken
  // in any order (the kernel lists a hashed set in the order of a seed of
  // its own). The content holds their count and one digest of them all,
  // so a large set costs a digest per element while it is listed and
  // nothing once it is.
  void AddSet(const SetName& set, std::vector<Digest> elements);
  // The content that stands for the set's name in a rule:
  // {"Elements": {"Count": n, "Digest": hex}, "Set": <set record>};
  // nothing when no anonymous set of the table has that name.
  base::Expected<std::optional<JsonNode>> SetContent(std::uint8_t family, const std::string& table,
                                                     const std::string& name);

  // A binding chain's record, without its name.
  void AddChain(std::uint8_t family, const std::string& table, const std::string& name, JsonNode record);
  bool IsChain(std::uint8_t family, const std::string& table, const std::string& name) const;

  // A rule of a binding chain, or one that jumps to one, waits for Finish;
  // every other rule is appended to `out` at once.
  base::Expected<void> AddRule(RuleRecord rule, std::vector<Object>& out);
  // The rules that waited, each binding chain written into the verdict
  // that names it as {"Chain": <chain record>, "Rules": [<rule records>,
  // in order]}; then whatever no rule used, as objects of its own (a set
  // as one object whose record is its content).
  base::Expected<void> Finish(std::vector<Object>& out);

  // Chains and rules held, for the bound on one snapshot.
  std::size_t Held() const { return chains_.size() + waiting_rules_; }

 private:
  struct Key {
    std::uint8_t family = 0;
    std::string table;
    std::string name;
    auto operator<=>(const Key&) const = default;
  };
  struct Set {
    std::string content;  // JSON text of the content
    bool map = false;
    bool used = false;
  };
  struct Chain {
    JsonNode record;
    std::vector<RuleRecord> rules;
    bool used = false;
  };

  // The rule's value with the binding chains it jumps to written in,
  // `depth` chains deep.
  JsonNode Resolved(const RuleRecord& rule, std::size_t depth);
  // Each of `rules` as an object, with its binding chains written in.
  base::Expected<void> AppendResolved(const std::vector<RuleRecord>& rules, std::vector<Object>& out);

  std::map<Key, Set> sets_;
  std::map<Key, Chain> chains_;
  std::vector<RuleRecord> jumping_;  // rules outside binding chains that jump into one
  std::size_t waiting_rules_ = 0;
};

}  // namespace rarada::sensor::nftwatch
