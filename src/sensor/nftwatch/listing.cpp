#include "sensor/nftwatch/listing.h"

#include <nftables/libnftables.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "sensor/nftwatch/netlink.h"

namespace rarada::sensor::nftwatch {
namespace {

using ContextPtr = std::unique_ptr<nft_ctx, decltype(&nft_ctx_free)>;

// Tags of the library's records; the records the source builds itself are
// unnamed and tagged ".".
constexpr std::string_view kOwnTag = ".";
constexpr std::string_view kChainTag = "nftables.chain";
constexpr std::string_view kFlowtableTag = "nftables.flowtable";
constexpr std::string_view kStatementTagPrefix = "nftables.";

// Kernel object type numbers whose data attributes carry names of their
// own: counters count, and a quota counts what it has consumed, so those
// attributes are written under the volatile names "Bytes" and "Packets".
constexpr std::uint32_t kObjectCounter = 1;
constexpr std::uint32_t kObjectQuota = 2;

std::string AttributeName(std::uint32_t object_type, std::uint16_t attr) {
  if (object_type == kObjectCounter && attr == 1) return "Bytes";
  if (object_type == kObjectCounter && attr == 2) return "Packets";
  if (object_type == kObjectQuota && attr == 1) return "Quota";
  if (object_type == kObjectQuota && attr == 2) return "Flags";
  if (object_type == kObjectQuota && attr == 4) return "Bytes";
  return fmt::format("attr-{}", attr);
}

std::uint64_t UnitBytes(std::string_view unit) {
  if (unit == "kbytes") return 1024;
  if (unit == "mbytes") return 1024 * 1024;
  return 1;
}

// The library writes values that the kernel counts under names of its own:
// a quota's consumed bytes as "used" (with a unit that grows as they do)
// and the time since a rule last matched as the "used" of "last". They are
// moved under volatile names, so that the hash does not follow traffic.
void MoveKernelCounts(JsonNode& node) {
  if (node.IsArray()) {
    for (JsonNode& item : node.items) MoveKernelCounts(item);
    return;
  }
  if (!node.IsObject()) return;
  for (JsonMember& m : node.members) {
    JsonNode& inner = m.value;
    if (m.key == "quota" && inner.IsObject()) {
      if (const JsonNode* used = inner.Find("used"); used && used->kind == JsonNode::Kind::kNumber) {
        std::uint64_t n = 0;
        const std::string& text = used->text;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        const JsonNode* unit = inner.Find("used_unit");
        JsonNode counted = ec == std::errc() && end == text.data() + text.size()
                               ? JsonNode::Number(std::to_string(n * UnitBytes(unit ? unit->text : "")))
                               : *used;
        inner.Erase("used");
        inner.Erase("used_unit");
        inner.Set("bytes", std::move(counted));
      }
    } else if (m.key == "last" && inner.IsObject()) {
      if (const JsonNode* used = inner.Find("used")) {
        JsonNode moved = *used;
        inner.Erase("used");
        inner.Set("expires", std::move(moved));
      }
    }
    MoveKernelCounts(inner);
  }
}

std::string TextOf(const JsonNode& record, std::string_view key) {
  const JsonNode* v = record.Find(key);
  return v && v->IsString() ? v->text : "";
}

base::Expected<void> Append(std::vector<Object>& out, const JsonNode& record, std::string kind, std::string name,
                            std::string parent, std::string_view tag, JsonNode value) {
  auto spec = SemanticSpec(kind, tag, std::move(value));
  if (!spec) return base::Fail(spec.error());
  out.push_back(Object{.family = TextOf(record, "family"),
                       .table = TextOf(record, "table"),
                       .kind = std::move(kind),
                       .name = std::move(name),
                       .parent = std::move(parent),
                       .spec = std::move(*spec)});
  return {};
}

base::Expected<void> FlattenRule(const JsonNode& rule, std::vector<Object>& out) {
  JsonNode exprs = JsonNode::Array();
  if (const JsonNode* list = rule.Find("expr"); list && list->IsArray()) {
    for (JsonNode stmt : list->items) {
      MoveKernelCounts(stmt);
      // Each statement is an object of one member: its kind and its record.
      for (JsonMember& m : stmt.members) {
        JsonNode typed = JsonNode::Object();
        typed.Set("type", JsonNode::String(std::string(kStatementTagPrefix) + m.key));
        typed.Set("value", std::move(m.value));
        exprs.items.push_back(std::move(typed));
      }
    }
  }
  JsonNode value = JsonNode::Object();
  value.Set("Comment", JsonNode::String(TextOf(rule, "comment")));
  value.Set("Exprs", std::move(exprs));
  return Append(out, rule, "rule", "", TextOf(rule, "chain"), kOwnTag, std::move(value));
}

base::Expected<void> FlattenSet(const std::string& kind, const JsonNode& set, std::vector<Object>& out) {
  JsonNode value = set;
  value.Erase("elem");
  const std::string name = TextOf(set, "name");
  if (auto appended = Append(out, set, kind, name, "", kOwnTag, std::move(value)); !appended) return appended;
  if (const JsonNode* elems = set.Find("elem"); elems && elems->IsArray()) {
    for (const JsonNode& elem : elems->items) {
      JsonNode e = elem;
      MoveKernelCounts(e);
      if (auto appended = Append(out, set, "element", "", name, kOwnTag, std::move(e)); !appended) return appended;
    }
  }
  return {};
}

base::Expected<void> FlattenItem(const std::string& type, const JsonNode& record, std::vector<Object>& out) {
  if (type == "chain") return Append(out, record, "chain", TextOf(record, "name"), "", kChainTag, record);
  if (type == "flowtable") {
    return Append(out, record, "flowtable", TextOf(record, "name"), "", kFlowtableTag, record);
  }
  if (type == "rule") return FlattenRule(record, out);
  if (type == "set" || type == "map") return FlattenSet(type, record, out);
  return base::Fail(fmt::format("unexpected listing item {}", base::Quote(type)));
}

// A library context of its own, with its output and its errors kept.
class Listing {
 public:
  static base::Expected<Listing> Make() {
    ContextPtr ctx(nft_ctx_new(NFT_CTX_DEFAULT), nft_ctx_free);
    if (!ctx) return base::Fail("make nftables context");
    nft_ctx_output_set_flags(ctx.get(), NFT_CTX_OUTPUT_JSON);
    if (nft_ctx_buffer_output(ctx.get()) != 0 || nft_ctx_buffer_error(ctx.get()) != 0) {
      return base::Fail("buffer nftables output");
    }
    return Listing(std::move(ctx));
  }

  // The listing text of one command.
  base::Expected<std::string> Run(const std::string& command) {
    const int rc = nft_run_cmd_from_buffer(ctx_.get(), command.c_str());
    const std::string output = nft_ctx_get_output_buffer(ctx_.get());
    const std::string error = nft_ctx_get_error_buffer(ctx_.get());
    if (rc != 0) {
      std::string_view first = error;
      first = first.substr(0, first.find('\n'));
      if (auto colon = first.find("Error: "); colon != std::string_view::npos) first.remove_prefix(colon + 7);
      return base::Fail(first.empty() ? std::string("command failed") : std::string(first));
    }
    return output;
  }

  // The objects of one command's listing, appended to `out`.
  base::Expected<void> Flatten(const std::string& command, std::vector<Object>& out) {
    auto text = Run(command);
    if (!text) return base::Fail(text.error());
    return FlattenListing(*text, out);
  }

 private:
  explicit Listing(ContextPtr ctx) : ctx_(std::move(ctx)) {}
  ContextPtr ctx_;
};

// The library's JSON command, so that names reach it as JSON strings and
// are never parsed as command words.
std::string ListChainCommand(const std::string& family, const std::string& table, const std::string& chain) {
  base::JsonWriter w;
  w.BeginObject().Key("nftables").BeginArray().BeginObject().Key("list").BeginObject().Key("chain").BeginObject();
  w.Key("family").String(family).Key("table").String(table).Key("name").String(chain);
  w.EndObject().EndObject().EndObject().EndArray().EndObject();
  auto text = w.Finish();
  return text ? *text : "";
}

}  // namespace

base::Expected<std::string> SemanticSpec(std::string_view kind, std::string_view tag, JsonNode value) {
  JsonNode typed = JsonNode::Object();
  typed.Set("type", JsonNode::String(std::string(tag)));
  typed.Set("value", std::move(value));
  auto text = EncodeJsonNode(typed);
  if (!text) return base::Fail(base::Errorf("marshal {} semantic data: {}", kind, text.error()));
  return text;
}

base::Expected<void> FlattenListing(std::string_view listing, std::vector<Object>& out) {
  std::size_t pos = 0;
  while (!base::TrimJsonSpace(listing.substr(pos)).empty()) {
    const std::size_t end = base::JsonValueEnd(listing, pos);
    auto doc = ParseJsonNode(listing.substr(pos, end - pos));
    if (!doc) return base::Fail(doc.error());
    pos = end;
    const JsonNode* items = doc->Find("nftables");
    if (items == nullptr || !items->IsArray()) return base::Fail("listing without \"nftables\" array");
    for (const JsonNode& item : items->items) {
      for (const JsonMember& m : item.members) {
        if (m.key == "metainfo") continue;
        if (auto flat = FlattenItem(m.key, m.value, out); !flat) return flat;
      }
    }
  }
  return {};
}

base::Expected<std::vector<Object>> ListRuleset() {
  std::vector<Object> out;
  // Tables and named objects come from netlink: the library's JSON
  // printers of table flags and of several object types are not safe to
  // call (they read freed memory or abort the process).
  auto tables = DumpTables();
  if (!tables) return base::Fail(base::Errorf("list tables: {}", tables.error()));
  for (const TableRecord& t : *tables) {
    JsonNode value = JsonNode::Object();
    value.Set("flags", JsonNode::Number(std::to_string(t.flags)));
    auto spec = SemanticSpec("table", kOwnTag, std::move(value));
    if (!spec) return base::Fail(spec.error());
    out.push_back(Object{.family = FamilyName(t.family), .table = t.name, .kind = "table", .name = t.name,
                         .parent = "", .spec = std::move(*spec)});
  }
  auto objects = DumpObjects();
  if (!objects) return base::Fail(base::Errorf("list objects: {}", objects.error()));
  for (const ObjectRecord& o : *objects) {
    JsonNode data = JsonNode::Object();
    for (const ObjectAttribute& a : o.data) data.Set(AttributeName(o.type, a.type), JsonNode::String(base::HexEncode(a.payload)));
    JsonNode value = JsonNode::Object();
    value.Set("Type", JsonNode::Number(std::to_string(o.type)));
    value.Set("Value", std::move(data));
    if (!o.user_data.empty()) value.Set("UserData", JsonNode::String(base::HexEncode(o.user_data)));
    auto spec = SemanticSpec("object", kOwnTag, std::move(value));
    if (!spec) return base::Fail(spec.error());
    out.push_back(Object{.family = FamilyName(o.family), .table = o.table, .kind = "object", .name = o.name,
                         .parent = "", .spec = std::move(*spec)});
  }

  auto listing = Listing::Make();
  if (!listing) return base::Fail(listing.error());
  for (auto [command, what] : {std::pair{"list sets", "sets"}, {"list maps", "maps"}, {"list flowtables", "flowtables"}}) {
    if (auto flat = listing->Flatten(command, out); !flat) return base::Fail(base::Errorf("list {}: {}", what, flat.error()));
  }
  std::vector<Object> chains;
  if (auto flat = listing->Flatten("list chains", chains); !flat) {
    return base::Fail(base::Errorf("list chains: {}", flat.error()));
  }
  for (Object& chain : chains) {
    if (chain.table.empty()) return base::Fail(fmt::format("chain {} has no table", base::Quote(chain.name)));
    std::vector<Object> listed;
    if (auto flat = listing->Flatten(ListChainCommand(chain.family, chain.table, chain.name), listed); !flat) {
      return base::Fail(base::Errorf("list rules for {}/{}/{}: {}", chain.family, chain.table, chain.name, flat.error()));
    }
    out.push_back(std::move(chain));
    for (Object& o : listed) {
      if (o.kind == "rule") out.push_back(std::move(o));
    }
  }
  return out;
}

}  // namespace rarada::sensor::nftwatch
