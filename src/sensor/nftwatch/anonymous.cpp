#include "sensor/nftwatch/anonymous.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/format.h"
#include "base/hash.h"

#include "sensor/nftwatch/attributes.h"
#include "sensor/nftwatch/records.h"

namespace rarada::sensor::nftwatch {
namespace {

// Binding chains written into binding chains deeper than this stay named;
// the kernel refuses jumps deeper than 16 chains, and a made-up nest of
// them must not run the stack out.
constexpr std::size_t kMaxBindingDepth = 16;

JsonNode* Member(JsonNode& node, std::string_view key) { return const_cast<JsonNode*>(node.Find(key)); }

base::Expected<void> AppendRule(std::vector<Object>& out, const RuleRecord& rule, JsonNode value) {
  return AppendObject(out, rule.family, rule.table, "rule", "", rule.chain, kOwnTag, std::move(value),
                      rule.message_size);
}

}  // namespace

void AnonymousObjects::AddSet(const SetName& set, std::vector<Digest> elements) {
  std::sort(elements.begin(), elements.end());
  base::Sha256Hasher hasher;
  for (const Digest& d : elements) hasher.Update(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  Set held{.content = {}, .map = set.map, .used = false};
  held.content = fmt::format(R"({{"Elements":{{"Count":{},"Digest":"{}"}},"Set":{}}})", elements.size(),
                             base::HexEncode(hasher.Finish()), set.record);
  sets_[Key{set.family, set.table, set.name}] = std::move(held);
}

base::Expected<std::optional<JsonNode>> AnonymousObjects::SetContent(std::uint8_t family, const std::string& table,
                                                                     const std::string& name) {
  auto it = sets_.find(Key{family, table, name});
  if (it == sets_.end()) return std::nullopt;
  auto content = ParseJsonNode(it->second.content);
  if (!content) return base::Fail(base::Errorf("anonymous set content: {}", content.error()));
  it->second.used = true;
  return std::optional<JsonNode>(std::move(*content));
}

void AnonymousObjects::AddChain(std::uint8_t family, const std::string& table, const std::string& name,
                                JsonNode record) {
  chains_[Key{family, table, name}] = Chain{.record = std::move(record), .rules = {}, .used = false};
}

bool AnonymousObjects::IsChain(std::uint8_t family, const std::string& table, const std::string& name) const {
  return !name.empty() && chains_.contains(Key{family, table, name});
}

base::Expected<void> AnonymousObjects::AddRule(RuleRecord rule, std::vector<Object>& out) {
  if (auto it = chains_.find(Key{rule.family, rule.table, rule.chain}); it != chains_.end()) {
    it->second.rules.push_back(std::move(rule));
    ++waiting_rules_;
    return {};
  }
  if (!rule.jumps.empty()) {
    jumping_.push_back(std::move(rule));
    ++waiting_rules_;
    return {};
  }
  return AppendRule(out, rule, std::move(rule.value));
}

JsonNode AnonymousObjects::Resolved(const RuleRecord& rule, std::size_t depth) {
  JsonNode value = rule.value;
  if (depth >= kMaxBindingDepth) return value;
  JsonNode* exprs = Member(value, "Exprs");
  for (const auto& [index, name] : rule.jumps) {
    auto it = chains_.find(Key{rule.family, rule.table, name});
    if (it == chains_.end() || exprs == nullptr || index >= exprs->items.size()) continue;
    JsonNode* expr = Member(exprs->items[index], "value");
    JsonNode* verdict = expr != nullptr ? Member(*expr, "Verdict") : nullptr;
    if (verdict == nullptr) continue;
    Chain& chain = it->second;
    chain.used = true;
    JsonNode rules = JsonNode::Array();
    for (const RuleRecord& inner : chain.rules) rules.items.push_back(Resolved(inner, depth + 1));
    JsonNode content = JsonNode::Object();
    content.Set("Chain", chain.record);
    content.Set("Rules", std::move(rules));
    verdict->Set("Chain", std::move(content));
  }
  return value;
}

base::Expected<void> AnonymousObjects::AppendResolved(const std::vector<RuleRecord>& rules,
                                                      std::vector<Object>& out) {
  for (const RuleRecord& rule : rules) {
    if (auto appended = AppendRule(out, rule, Resolved(rule, 0)); !appended) return appended;
  }
  return {};
}

base::Expected<void> AnonymousObjects::Finish(std::vector<Object>& out) {
  if (auto appended = AppendResolved(jumping_, out); !appended) return appended;
  // What no rule used: first the chains no other binding chain jumps to
  // (writing in the ones they do jump to), then any left.
  std::set<Key> jumped_to;
  for (const auto& [key, chain] : chains_) {
    for (const RuleRecord& rule : chain.rules) {
      for (const auto& jump : rule.jumps) jumped_to.insert(Key{rule.family, rule.table, jump.second});
    }
  }
  for (bool roots : {true, false}) {
    for (auto& [key, chain] : chains_) {
      if (chain.used || (roots && jumped_to.contains(key))) continue;
      chain.used = true;
      JsonNode record = chain.record;
      record.Set("Name", JsonNode::String(KernelText(key.name)));
      if (auto appended = AppendObject(out, key.family, key.table, "chain", key.name, "", kChainTag, std::move(record));
          !appended) {
        return appended;
      }
      if (auto appended = AppendResolved(chain.rules, out); !appended) return appended;
    }
  }
  for (const auto& [key, set] : sets_) {
    if (set.used) continue;
    auto content = ParseJsonNode(set.content);
    if (!content) return base::Fail(base::Errorf("anonymous set content: {}", content.error()));
    if (auto appended =
            AppendObject(out, key.family, key.table, set.map ? "map" : "set", key.name, "", kOwnTag, std::move(*content));
        !appended) {
      return appended;
    }
  }
  return {};
}

}  // namespace rarada::sensor::nftwatch
