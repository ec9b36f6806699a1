#include "sensor/nftwatch/records.h"

#include <libmnl/libmnl.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <endian.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "base/hash.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "sensor/nftwatch/anonymous.h"
#include "sensor/nftwatch/attributes.h"

namespace rarada::sensor::nftwatch {
namespace {

// Tags of the records decoded here besides the source's own (".") and
// chains': flowtables and rule expressions carry the decoder's type names.
constexpr std::string_view kFlowtableTag = "netlink.flowtable";
constexpr std::string_view kExpressionTagPrefix = "netlink.expr.";

// Type numbers of the user data items the nft command writes into sets
// and elements (type, length, value; one byte each for type and length).
constexpr std::uint8_t kSetKeyByteOrder = 0;
constexpr std::uint8_t kSetMergeElements = 2;
constexpr std::uint8_t kSetComment = 7;
constexpr std::uint8_t kElementComment = 0;
// The byte orders the nft command records for a set's key.
constexpr std::uint32_t kByteOrderHost = 1;
constexpr std::uint32_t kByteOrderBig = 2;

constexpr std::uint32_t kObjectCounter = 1;
constexpr std::uint32_t kObjectQuota = 2;

JsonNode Num(std::int64_t n) { return JsonNode::Number(std::to_string(n)); }
std::int64_t Signed32(std::uint32_t v) { return static_cast<std::int32_t>(v); }
JsonNode Unsigned(std::uint64_t n) { return JsonNode::Number(std::to_string(n)); }
JsonNode Str(std::string_view bytes) { return JsonNode::String(KernelText(bytes)); }
JsonNode Hex(std::string_view bytes) { return JsonNode::String(base::HexEncode(bytes)); }

// Names for the data attributes of counters, quotas and "last": what the
// kernel counts goes under the names the canonical form leaves out
// ("Bytes", "Packets", "Expires"), so that the hash does not follow
// traffic unless counters are asked for.
std::string DataAttributeName(std::string_view kind, std::uint16_t attr) {
  if (kind == "counter" && attr == 1) return "Bytes";
  if (kind == "counter" && attr == 2) return "Packets";
  if (kind == "quota" && attr == 1) return "Quota";
  if (kind == "quota" && attr == 2) return "Flags";
  if (kind == "quota" && attr == 4) return "Bytes";
  // A set's id numbers it within one transaction only; a kernel that wrote
  // it back would give each load of the same rule another one.
  if ((kind == "lookup" && attr == NFTA_LOOKUP_SET_ID) || (kind == "dynset" && attr == NFTA_DYNSET_SET_ID) ||
      (kind == "objref" && attr == NFTA_OBJREF_SET_ID)) {
    return "ID";
  }
  return fmt::format("attr-{}", attr);
}

std::string_view ObjectKind(std::uint32_t type) {
  if (type == kObjectCounter) return "counter";
  if (type == kObjectQuota) return "quota";
  return "";
}

// A quota's flags without the mark the kernel sets once traffic has used
// the quota up: that is what it counts, and the bytes it counts (capped at
// the quota) tell it where counters are asked for.
std::string WithoutDepleted(std::string flags) {
  if (flags.size() != sizeof(std::uint32_t)) return flags;
  std::uint32_t v;
  std::memcpy(&v, flags.data(), sizeof v);
  v = htobe32(be32toh(v) & ~static_cast<std::uint32_t>(NFT_QUOTA_F_DEPLETED));
  std::memcpy(flags.data(), &v, sizeof v);
  return flags;
}

// The data attributes of an expression or a stateful object as hex
// payloads by name. "last" holds only what traffic changes (whether and
// when the rule last matched), all of it under "Expires".
JsonNode DataRecord(std::string_view kind, const std::vector<AttributeReader::Raw>& data) {
  JsonNode record = JsonNode::Object();
  JsonNode* target = &record;
  if (kind == "last") target = &record.Set("Expires", JsonNode::Object());
  for (const AttributeReader::Raw& a : data) {
    target->Set(DataAttributeName(kind, a.type), Hex(kind == "quota" && a.type == NFTA_QUOTA_FLAGS
                                                         ? WithoutDepleted(a.payload)
                                                         : a.payload));
  }
  return record;
}

// The attribute that names a set in the expressions that use one.
std::uint16_t SetNameAttribute(std::string_view expr) {
  if (expr == "lookup") return NFTA_LOOKUP_SET;
  if (expr == "dynset") return NFTA_DYNSET_SET_NAME;
  if (expr == "objref") return NFTA_OBJREF_SET_NAME;
  return 0;
}

JsonNode VerdictRecord(const AttributeReader& verdict) {
  JsonNode record = JsonNode::Object();
  record.Set("Kind", Num(Signed32(verdict.U32(NFTA_VERDICT_CODE))));
  record.Set("Chain", Str(verdict.Text(NFTA_VERDICT_CHAIN)));
  return record;
}

// The rule being decoded, for what its expressions name.
struct RuleContext {
  std::uint8_t family = 0;
  std::string table;
  AnonymousObjects* anonymous = nullptr;
};

// One expression of a rule as a type-tagged record. The verdict of an
// immediate is a record of its own, so that the chain it names can be told
// (and a binding chain written in later); `jump` gets the name of a
// binding chain it names. The name of an anonymous set gives way to the
// set's content.
base::Expected<JsonNode> Expression(const AttributeReader& expr, const RuleContext& rule, std::string& jump) {
  const std::string name = expr.Text(NFTA_EXPR_NAME);
  JsonNode value = DataRecord(name, expr.RawNested(NFTA_EXPR_DATA));
  if (name == "immediate") {
    const AttributeReader data =
        expr.Nested(NFTA_EXPR_DATA, NFTA_IMMEDIATE_MAX).Nested(NFTA_IMMEDIATE_DATA, NFTA_DATA_MAX);
    if (data.Has(NFTA_DATA_VERDICT)) {
      const AttributeReader verdict = data.Nested(NFTA_DATA_VERDICT, NFTA_VERDICT_MAX);
      value.Erase(fmt::format("attr-{}", NFTA_IMMEDIATE_DATA));
      value.Set("Verdict", VerdictRecord(verdict));
      const std::string chain = verdict.Text(NFTA_VERDICT_CHAIN);
      if (rule.anonymous != nullptr && rule.anonymous->IsChain(rule.family, rule.table, chain)) jump = chain;
    }
  }
  if (const std::uint16_t attr = SetNameAttribute(name); attr != 0 && rule.anonymous != nullptr) {
    const std::string set = expr.Nested(NFTA_EXPR_DATA, attr).Text(attr);
    auto content = rule.anonymous->SetContent(rule.family, rule.table, set);
    if (!content) return base::Fail(content.error());
    if (*content) {
      value.Erase(fmt::format("attr-{}", attr));
      value.Set("Set", std::move(**content));
    }
  }
  JsonNode typed = JsonNode::Object();
  typed.Set("type", JsonNode::String(std::string(kExpressionTagPrefix) + KernelText(name)));
  typed.Set("value", std::move(value));
  return typed;
}

// The expressions of an element or a set: one nested expression, or a list.
std::vector<AttributeReader> Expressions(const AttributeReader& r, std::uint16_t one, std::uint16_t list) {
  std::vector<AttributeReader> exprs;
  if (r.Has(one)) exprs.push_back(r.Nested(one, NFTA_EXPR_MAX));
  for (AttributeReader& e : r.List(list, NFTA_EXPR_MAX)) exprs.push_back(std::move(e));
  return exprs;
}

// The user data items of one type, walked with their lengths checked; a
// torn item ends the walk (user data is the writer's, not the kernel's).
std::string UserDataItem(std::string_view udata, std::uint8_t type, bool* found = nullptr) {
  while (udata.size() >= 2) {
    const auto t = static_cast<std::uint8_t>(udata[0]);
    const auto len = static_cast<std::uint8_t>(udata[1]);
    if (udata.size() < 2u + len) break;
    if (t == type) {
      if (found != nullptr) *found = true;
      return std::string(udata.substr(2, len));
    }
    udata.remove_prefix(2u + len);
  }
  if (found != nullptr) *found = false;
  return "";
}

std::string UserDataText(std::string_view udata, std::uint8_t type) {
  std::string s = UserDataItem(udata, type);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// The nft command's names of the data types it stores in a set's key and
// data type numbers; a concatenation stores its parts six bits each.
constexpr std::array<std::string_view, 47> kTypeNames = {
    "invalid",      "verdict",      "nf_proto",      "bitmask",      "integer",      "string",
    "ll_addr",      "ipv4_addr",    "ipv6_addr",     "ether_addr",   "ether_type",   "arp_op",
    "inet_proto",   "inet_service", "icmp_type",     "tcp_flag",     "dccp_pkttype", "mh_type",
    "time",         "mark",         "iface_index",   "iface_type",   "realm",        "classid",
    "uid",          "gid",          "ct_state",      "ct_dir",       "ct_status",    "icmpv6_type",
    "ct_label",     "pkt_type",     "icmp_code",     "icmpv6_code",  "icmpx_code",   "devgroup",
    "dscp",         "ecn",          "fib_addr",      "boolean",      "ct_event",     "ifname",
    "igmp_type",    "day",          "hour",          "time",         "cgroupsv2"};
constexpr unsigned kTypeBits = 6;

std::string TypeName(std::uint32_t magic) {
  if (magic == NFT_DATA_VERDICT) return "verdict";
  std::vector<std::string> parts;
  for (std::uint32_t rest = magic; rest != 0; rest >>= kTypeBits) {
    const std::uint32_t part = rest & ((1u << kTypeBits) - 1);
    parts.insert(parts.begin(), part < kTypeNames.size() ? std::string(kTypeNames[part]) : fmt::format("type-{}", part));
  }
  if (parts.empty()) return std::string(kTypeNames[0]);
  std::string name = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) name += " . " + parts[i];
  return name;
}

JsonNode DataType(bool present, std::uint32_t magic, std::uint32_t bytes) {
  JsonNode t = JsonNode::Object();
  t.Set("Name", JsonNode::String(present ? TypeName(magic) : ""));
  t.Set("Bytes", Unsigned(present ? bytes : 0));
  t.Set("Magic", Unsigned(present ? magic : 0));
  return t;
}

std::uint8_t FamilyOf(const nlmsghdr* nlh) {
  if (nlh->nlmsg_len < MNL_NLMSG_HDRLEN + sizeof(nfgenmsg)) return 0;
  nfgenmsg g;
  std::memcpy(&g, mnl_nlmsg_get_payload(nlh), sizeof g);
  return g.nfgen_family;
}

// Sorted: the hook is per device, so the order a list was written in
// means nothing, and the nft command prints it in an order of its own.
JsonNode Devices(const AttributeReader& hook, std::uint16_t type) {
  std::vector<std::string> names;
  for (const AttributeReader::Raw& d : hook.RawNested(type)) {
    std::string name = d.payload;
    while (!name.empty() && name.back() == '\0') name.pop_back();
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  JsonNode devices = JsonNode::Array();
  for (const std::string& name : names) devices.items.push_back(Str(name));
  return devices;
}

// The record of each element a message holds, in its order, as JSON text
// written straight from the attributes: a set of a million elements makes
// no tree of any of them. The members go in the byte order of their keys,
// as every record's do.
base::Expected<std::vector<std::string>> ElementRecords(const AttributeReader& r) {
  std::vector<std::string> records;
  for (const AttributeReader& e : r.List(NFTA_SET_ELEM_LIST_ELEMENTS, NFTA_SET_ELEM_MAX)) {
    const AttributeReader data = e.Nested(NFTA_SET_ELEM_DATA, NFTA_DATA_MAX);
    // The data of an object map's element is the name of the object.
    const std::string element_data =
        e.Has(NFTA_SET_ELEM_OBJREF) ? e.Text(NFTA_SET_ELEM_OBJREF) : data.Bytes(NFTA_DATA_VALUE);
    base::JsonWriter w;
    w.Reserve(256);
    w.BeginObject().Key("Comment").String(KernelText(UserDataText(e.Bytes(NFTA_SET_ELEM_USERDATA), kElementComment)));
    w.Key("Counter");
    std::optional<AttributeReader> counter;
    for (AttributeReader& x : Expressions(e, NFTA_SET_ELEM_EXPR, NFTA_SET_ELEM_EXPRESSIONS)) {
      if (x.Text(NFTA_EXPR_NAME) == "counter") counter = x.Nested(NFTA_EXPR_DATA, NFTA_COUNTER_MAX);
    }
    if (counter) {
      w.BeginObject().Key("Bytes").Uint(counter->U64(NFTA_COUNTER_BYTES));
      w.Key("Packets").Uint(counter->U64(NFTA_COUNTER_PACKETS)).EndObject();
    } else {
      w.Null();
    }
    w.Key("Expires").Uint(e.U64(NFTA_SET_ELEM_EXPIRATION) * 1000000);
    w.Key("IntervalEnd").Bool((e.U32(NFTA_SET_ELEM_FLAGS) & NFT_SET_ELEM_INTERVAL_END) != 0);
    w.Key("Key").String(base::HexEncode(e.Nested(NFTA_SET_ELEM_KEY, NFTA_DATA_MAX).Bytes(NFTA_DATA_VALUE)));
    w.Key("KeyEnd").String(base::HexEncode(e.Nested(NFTA_SET_ELEM_KEY_END, NFTA_DATA_MAX).Bytes(NFTA_DATA_VALUE)));
    w.Key("Timeout").Uint(e.U64(NFTA_SET_ELEM_TIMEOUT) * 1000000);
    w.Key("Value").String(base::HexEncode(element_data));
    w.Key("Verdict");
    if (data.Has(NFTA_DATA_VERDICT)) {
      const AttributeReader verdict = data.Nested(NFTA_DATA_VERDICT, NFTA_VERDICT_MAX);
      w.BeginObject().Key("Chain").String(KernelText(verdict.Text(NFTA_VERDICT_CHAIN)));
      w.Key("Kind").Int(Signed32(verdict.U32(NFTA_VERDICT_CODE))).EndObject();
    } else {
      w.Null();
    }
    w.EndObject();
    auto text = w.Finish();
    if (!text) return base::Fail(base::Errorf("marshal element semantic data: {}", text.error()));
    records.push_back(std::move(*text));
  }
  if (auto ok = r.Check("element"); !ok) return base::Fail(ok.error());
  return records;
}

}  // namespace

base::Expected<void> AppendObject(std::vector<Object>& out, std::uint8_t family, std::string_view table,
                                  std::string kind, std::string_view name, std::string_view parent,
                                  std::string_view tag, JsonNode value, std::size_t message_size) {
  auto spec = SemanticSpec(kind, tag, std::move(value), message_size == 0 ? 0 : 2 * message_size + 256);
  if (!spec) return base::Fail(spec.error());
  out.push_back(Object{.family = FamilyName(family),
                       .table = KernelText(table),
                       .kind = std::move(kind),
                       .name = KernelText(name),
                       .parent = KernelText(parent),
                       .spec = std::move(*spec)});
  return {};
}

base::Expected<std::string> SemanticSpec(std::string_view kind, std::string_view tag, JsonNode value,
                                         std::size_t size_hint) {
  JsonNode typed = JsonNode::Object();
  typed.Set("type", JsonNode::String(std::string(tag)));
  typed.Set("value", std::move(value));
  auto text = EncodeJsonNode(typed, size_hint);
  if (!text) return base::Fail(base::Errorf("marshal {} semantic data: {}", kind, text.error()));
  return text;
}

base::Expected<void> DecodeTable(const nlmsghdr* nlh, std::vector<Object>& out) {
  const AttributeReader r = AttributeReader::OfMessage(nlh, NFTA_TABLE_MAX);
  const std::string name = r.Text(NFTA_TABLE_NAME);
  JsonNode value = JsonNode::Object();
  value.Set("flags", Unsigned(r.U32(NFTA_TABLE_FLAGS)));
  if (auto ok = r.Check("table"); !ok) return ok;
  return AppendObject(out, FamilyOf(nlh), name, "table", name, "", kOwnTag, std::move(value));
}

base::Expected<void> DecodeNamedObject(const nlmsghdr* nlh, std::vector<Object>& out) {
  const AttributeReader r = AttributeReader::OfMessage(nlh, NFTA_OBJ_MAX);
  const std::uint32_t type = r.U32(NFTA_OBJ_TYPE);
  JsonNode value = JsonNode::Object();
  value.Set("Type", Unsigned(type));
  value.Set("Value", DataRecord(ObjectKind(type), r.RawNested(NFTA_OBJ_DATA)));
  if (r.Has(NFTA_OBJ_USERDATA)) value.Set("UserData", Hex(r.Bytes(NFTA_OBJ_USERDATA)));
  if (auto ok = r.Check("object"); !ok) return ok;
  return AppendObject(out, FamilyOf(nlh), r.Text(NFTA_OBJ_TABLE), "object", r.Text(NFTA_OBJ_NAME), "", kOwnTag,
                std::move(value));
}

base::Expected<void> DecodeChain(const nlmsghdr* nlh, std::vector<Object>& out, AnonymousObjects* anonymous) {
  const AttributeReader r = AttributeReader::OfMessage(nlh, NFTA_CHAIN_MAX);
  const AttributeReader hook = r.Nested(NFTA_CHAIN_HOOK, NFTA_HOOK_MAX);
  const std::uint8_t family = FamilyOf(nlh);
  const std::string table = r.Text(NFTA_CHAIN_TABLE), name = r.Text(NFTA_CHAIN_NAME);
  if (table.empty()) return base::Fail(fmt::format("chain {} has no table", base::Quote(KernelText(name))));
  JsonNode table_record = JsonNode::Object();
  table_record.Set("Name", Str(table));
  JsonNode value = JsonNode::Object();
  value.Set("Name", Str(name));
  value.Set("Table", std::move(table_record));
  value.Set("Use", Unsigned(r.U32(NFTA_CHAIN_USE)));
  value.Set("Handle", Unsigned(r.U64(NFTA_CHAIN_HANDLE)));
  value.Set("Flags", Unsigned(r.U32(NFTA_CHAIN_FLAGS)));
  value.Set("Family", JsonNode::String(FamilyName(family)));
  value.Set("Hooknum", Unsigned(hook.U32(NFTA_HOOK_HOOKNUM)));
  value.Set("Priority", Num(Signed32(hook.U32(NFTA_HOOK_PRIORITY))));
  value.Set("Type", Str(r.Text(NFTA_CHAIN_TYPE)));
  value.Set("Policy", Unsigned(r.U32(NFTA_CHAIN_POLICY)));
  value.Set("Device", Str(hook.Text(NFTA_HOOK_DEV)));
  if (hook.Has(NFTA_HOOK_DEVS)) value.Set("Devices", Devices(hook, NFTA_HOOK_DEVS));
  if (auto ok = r.Check("chain"); !ok) return ok;
  if (anonymous != nullptr && (r.U32(NFTA_CHAIN_FLAGS) & NFT_CHAIN_BINDING) != 0) {
    value.Erase("Name");
    anonymous->AddChain(family, table, name, std::move(value));
    return {};
  }
  return AppendObject(out, family, table, "chain", name, "", kChainTag, std::move(value));
}

base::Expected<void> DecodeRule(const nlmsghdr* nlh, std::vector<Object>& out, AnonymousObjects* anonymous,
                                RulePlaces* places) {
  const AttributeReader r = AttributeReader::OfMessage(nlh, NFTA_RULE_MAX);
  RuleRecord rule{.family = FamilyOf(nlh),
                  .table = r.Text(NFTA_RULE_TABLE),
                  .chain = r.Text(NFTA_RULE_CHAIN),
                  .value = JsonNode::Object(),
                  .jumps = {},
                  .message_size = nlh->nlmsg_len};
  const RuleContext context{.family = rule.family, .table = rule.table, .anonymous = anonymous};
  JsonNode exprs = JsonNode::Array();
  for (const AttributeReader& e : r.List(NFTA_RULE_EXPRESSIONS, NFTA_EXPR_MAX)) {
    std::string jump;
    auto expr = Expression(e, context, jump);
    if (!expr) return base::Fail(expr.error());
    if (!jump.empty()) rule.jumps.emplace_back(exprs.items.size(), std::move(jump));
    exprs.items.push_back(std::move(*expr));
  }
  rule.value.Set("Flags", Unsigned(r.Nested(NFTA_RULE_COMPAT, NFTA_RULE_COMPAT_MAX).U32(NFTA_RULE_COMPAT_FLAGS)));
  rule.value.Set("Exprs", std::move(exprs));
  rule.value.Set("UserData", Hex(r.Bytes(NFTA_RULE_USERDATA)));
  rule.value.Set("Place", Unsigned(places != nullptr ? places->Next(rule.family, rule.table, rule.chain) : 0));
  if (auto ok = r.Check("rule"); !ok) return ok;
  if (anonymous != nullptr) return anonymous->AddRule(std::move(rule), out);
  return AppendObject(out, rule.family, rule.table, "rule", "", rule.chain, kOwnTag, std::move(rule.value),
                      rule.message_size);
}

base::Expected<void> DecodeFlowtable(const nlmsghdr* nlh, std::vector<Object>& out) {
  const AttributeReader r = AttributeReader::OfMessage(nlh, NFTA_FLOWTABLE_MAX);
  const AttributeReader hook = r.Nested(NFTA_FLOWTABLE_HOOK, NFTA_FLOWTABLE_HOOK_MAX);
  const std::string table = r.Text(NFTA_FLOWTABLE_TABLE), name = r.Text(NFTA_FLOWTABLE_NAME);
  JsonNode value = JsonNode::Object();
  value.Set("Table", Str(table));
  value.Set("Name", Str(name));
  value.Set("Hooknum", Unsigned(hook.U32(NFTA_FLOWTABLE_HOOK_NUM)));
  value.Set("Priority", Num(Signed32(hook.U32(NFTA_FLOWTABLE_HOOK_PRIORITY))));
  value.Set("Devices", Devices(hook, NFTA_FLOWTABLE_HOOK_DEVS));
  value.Set("Flags", Unsigned(r.U32(NFTA_FLOWTABLE_FLAGS)));
  value.Set("Use", Unsigned(r.U32(NFTA_FLOWTABLE_USE)));
  value.Set("Handle", Unsigned(r.U64(NFTA_FLOWTABLE_HANDLE)));
  if (auto ok = r.Check("flowtable"); !ok) return ok;
  return AppendObject(out, FamilyOf(nlh), table, "flowtable", name, "", kFlowtableTag, std::move(value));
}

base::Expected<void> DecodeSet(const nlmsghdr* nlh, std::vector<Object>& out, SetName& named) {
  const AttributeReader r = AttributeReader::OfMessage(nlh, NFTA_SET_MAX);
  const std::uint32_t flags = r.U32(NFTA_SET_FLAGS);
  const std::string udata = r.Bytes(NFTA_SET_USERDATA);
  bool has_counter = false;
  for (const AttributeReader& e : Expressions(r, NFTA_SET_EXPR, NFTA_SET_EXPRESSIONS)) {
    has_counter = has_counter || e.Text(NFTA_EXPR_NAME) == "counter";
  }
  bool has_order = false;
  const std::string order = UserDataItem(udata, kSetKeyByteOrder, &has_order);
  std::string byte_order = "<nil>";
  if (has_order && order.size() == sizeof(std::uint32_t)) {
    std::uint32_t v;
    std::memcpy(&v, order.data(), sizeof v);  // written in host order
    if (v == kByteOrderBig) byte_order = "big";
    if (v == kByteOrderHost) byte_order = "native";
  }
  const std::string merge = UserDataItem(udata, kSetMergeElements);
  const bool is_map = (flags & NFT_SET_MAP) != 0;
  JsonNode value = JsonNode::Object();
  value.Set("Anonymous", JsonNode::Bool((flags & NFT_SET_ANONYMOUS) != 0));
  value.Set("Constant", JsonNode::Bool((flags & NFT_SET_CONSTANT) != 0));
  value.Set("Interval", JsonNode::Bool((flags & NFT_SET_INTERVAL) != 0));
  value.Set("AutoMerge", JsonNode::Bool(merge.find_first_not_of('\0') != std::string::npos));
  value.Set("IsMap", JsonNode::Bool(is_map));
  value.Set("HasTimeout", JsonNode::Bool((flags & NFT_SET_TIMEOUT) != 0));
  value.Set("Counter", JsonNode::Bool(has_counter));
  value.Set("Dynamic", JsonNode::Bool((flags & NFT_SET_EVAL) != 0));
  value.Set("Concatenation", JsonNode::Bool((flags & NFT_SET_CONCAT) != 0));
  value.Set("Timeout", Unsigned(r.U64(NFTA_SET_TIMEOUT) * 1000000));
  value.Set("KeyType", DataType(true, r.U32(NFTA_SET_KEY_TYPE), r.U32(NFTA_SET_KEY_LEN)));
  value.Set("DataType", DataType(is_map, r.U32(NFTA_SET_DATA_TYPE), r.U32(NFTA_SET_DATA_LEN)));
  value.Set("KeyByteOrder", JsonNode::String(byte_order));
  value.Set("Comment", Str(UserDataText(udata, kSetComment)));
  value.Set("Size", Unsigned(r.Nested(NFTA_SET_DESC, NFTA_SET_DESC_MAX).U32(NFTA_SET_DESC_SIZE)));
  if (auto ok = r.Check("set"); !ok) return ok;
  named = SetName{.family = FamilyOf(nlh),
                  .table = r.Text(NFTA_SET_TABLE),
                  .name = r.Text(NFTA_SET_NAME),
                  .anonymous = (flags & NFT_SET_ANONYMOUS) != 0,
                  .map = is_map || (flags & NFT_SET_OBJECT) != 0,
                  .record = ""};
  if (named.anonymous) {
    auto record = EncodeJsonNode(value);
    if (!record) return base::Fail(base::Errorf("marshal set semantic data: {}", record.error()));
    named.record = std::move(*record);
    return {};
  }
  return AppendObject(out, named.family, named.table, named.map ? "map" : "set", named.name, "", kOwnTag,
                      std::move(value));
}

base::Expected<void> DecodeElements(const nlmsghdr* nlh, std::vector<Object>& out) {
  const AttributeReader r = AttributeReader::OfMessage(nlh, NFTA_SET_ELEM_LIST_MAX);
  const std::string table = r.Text(NFTA_SET_ELEM_LIST_TABLE), set = r.Text(NFTA_SET_ELEM_LIST_SET);
  auto records = ElementRecords(r);
  if (!records) return base::Fail(records.error());
  const std::string family = FamilyName(FamilyOf(nlh)), table_text = KernelText(table), set_text = KernelText(set);
  for (std::string& record : *records) {
    // {"type": ".", "value": record}, as SemanticSpec writes it.
    std::string spec;
    spec.reserve(record.size() + 24);
    spec.append(R"({"type":".","value":)").append(record).append("}");
    out.push_back(Object{.family = family, .table = table_text, .kind = "element", .name = "", .parent = set_text,
                         .spec = std::move(spec)});
  }
  return {};
}

base::Expected<void> DecodeElementRecords(const nlmsghdr* nlh, std::vector<std::string>& out) {
  auto records = ElementRecords(AttributeReader::OfMessage(nlh, NFTA_SET_ELEM_LIST_MAX));
  if (!records) return base::Fail(records.error());
  for (std::string& record : *records) out.push_back(std::move(record));
  return {};
}

std::string FamilyName(std::uint8_t family) {
  switch (family) {
    case 1: return "inet";
    case 2: return "ip";
    case 3: return "arp";
    case 5: return "netdev";
    case 7: return "bridge";
    case 10: return "ip6";
    default: return fmt::format("family-{}", family);
  }
}

}  // namespace rarada::sensor::nftwatch
