#include "sensor/nftwatch/json_node.h"

#include <algorithm>
#include <utility>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace rarada::sensor::nftwatch {
namespace {

// Builds the tree from the parse events; only the innermost open container
// grows, so the pointers to the open ones stay valid.
class Builder final : public base::JsonEventSink {
 public:
  void Null() override { Place(JsonNode::Null()); }
  void Bool(bool b) override { Place(JsonNode::Bool(b)); }
  void Number(std::string_view literal) override { Place(JsonNode::Number(std::string(literal))); }
  void String(std::string text) override { Place(JsonNode::String(std::move(text))); }
  void StartObject() override { open_.push_back(Place(JsonNode::Object())); }
  void Key(std::string key) override { key_ = std::move(key); }
  void EndObject() override { open_.pop_back(); }
  void StartArray() override { open_.push_back(Place(JsonNode::Array())); }
  void EndArray() override { open_.pop_back(); }

  JsonNode Take() { return std::move(root_); }

 private:
  JsonNode* Place(JsonNode node) {
    if (open_.empty()) {
      root_ = std::move(node);
      return &root_;
    }
    JsonNode& parent = *open_.back();
    if (parent.IsArray()) {
      parent.items.push_back(std::move(node));
      return &parent.items.back();
    }
    return &parent.Set(std::move(key_), std::move(node));
  }

  JsonNode root_;
  std::vector<JsonNode*> open_;
  std::string key_;
};

}  // namespace

JsonNode JsonNode::Bool(bool b) {
  JsonNode n;
  n.kind = Kind::kBool;
  n.boolean = b;
  return n;
}

JsonNode JsonNode::Number(std::string literal) {
  JsonNode n;
  n.kind = Kind::kNumber;
  n.text = std::move(literal);
  return n;
}

JsonNode JsonNode::String(std::string text) {
  JsonNode n;
  n.kind = Kind::kString;
  n.text = std::move(text);
  return n;
}

JsonNode JsonNode::Array(std::vector<JsonNode> items) {
  JsonNode n;
  n.kind = Kind::kArray;
  n.items = std::move(items);
  return n;
}

JsonNode JsonNode::Object() {
  JsonNode n;
  n.kind = Kind::kObject;
  return n;
}

namespace {
auto KeyLess = [](const JsonMember& m, std::string_view key) { return m.key < key; };
}

const JsonNode* JsonNode::Find(std::string_view key) const {
  auto it = std::lower_bound(members.begin(), members.end(), key, KeyLess);
  return it != members.end() && it->key == key ? &it->value : nullptr;
}

JsonNode& JsonNode::Set(std::string key, JsonNode value) {
  auto it = std::lower_bound(members.begin(), members.end(), std::string_view(key), KeyLess);
  if (it != members.end() && it->key == key) {
    it->value = std::move(value);
    return it->value;
  }
  return members.insert(it, JsonMember{std::move(key), std::move(value)})->value;
}

void JsonNode::Erase(std::string_view key) {
  auto it = std::lower_bound(members.begin(), members.end(), key, KeyLess);
  if (it != members.end() && it->key == key) members.erase(it);
}

base::Expected<JsonNode> ParseJsonNode(std::string_view text) {
  Builder builder;
  if (auto parsed = base::ParseJsonEvents(text, builder); !parsed) return base::Fail(parsed.error());
  return builder.Take();
}

void WriteJsonNode(base::JsonWriter& w, const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::kNull: w.Null(); return;
    case JsonNode::Kind::kBool: w.Bool(node.boolean); return;
    case JsonNode::Kind::kNumber: w.Raw(node.text); return;
    case JsonNode::Kind::kString: w.String(node.text); return;
    case JsonNode::Kind::kArray:
      w.BeginArray();
      for (const JsonNode& item : node.items) WriteJsonNode(w, item);
      w.EndArray();
      return;
    case JsonNode::Kind::kObject:
      w.BeginObject();
      for (const JsonMember& m : node.members) {
        w.Key(m.key);
        WriteJsonNode(w, m.value);
      }
      w.EndObject();
      return;
  }
}

base::Expected<std::string> EncodeJsonNode(const JsonNode& node, std::size_t size_hint) {
  base::JsonWriter w;
  w.Reserve(size_hint);
  WriteJsonNode(w, node);
  return w.Finish();
}

}  // namespace rarada::sensor::nftwatch
