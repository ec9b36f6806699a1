// A read-only view into JSON that a test reads back (what a stand-in
// recorded, a run record): a missing member or index, or a value of
// another kind, reads as null, empty or -1, so an assertion on it fails
// instead of the test crashing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/value.h"

namespace rarada::testing {

class JsonView {
 public:
  JsonView() = default;
  // Integers read back exactly; an invalid text gives a view that is not valid().
  static JsonView Parse(std::string_view text) {
    auto parsed = base::ParseJsonValueExact(text);
    if (!parsed) return {};
    auto root = std::make_shared<const base::Value>(std::move(*parsed));
    const base::Value* node = root.get();
    return JsonView(std::move(root), node);
  }

  bool valid() const { return node_ != nullptr; }
  bool IsObject() const { return node_ && node_->IsMap(); }
  bool IsNumber() const { return node_ && (node_->IsInt() || node_->IsFloat()); }

  JsonView operator[](std::string_view key) const {
    if (!IsObject()) return {};
    auto it = node_->AsMap().find(std::string(key));
    return it == node_->AsMap().end() ? JsonView() : JsonView(root_, &it->second);
  }
  JsonView operator[](std::size_t i) const {
    if (!node_ || !node_->IsList() || i >= node_->AsList().size()) return {};
    return JsonView(root_, &node_->AsList()[i]);
  }
  std::size_t size() const {
    if (node_ && node_->IsList()) return node_->AsList().size();
    if (IsObject()) return node_->AsMap().size();
    return 0;
  }
  bool Has(std::string_view key) const { return (*this)[key].valid(); }

  std::string Text() const { return node_ && node_->IsString() ? node_->AsString() : ""; }
  std::int64_t Int() const { return node_ && node_->IsInt() ? node_->AsInt() : -1; }
  double Number() const {
    if (node_ && node_->IsInt()) return static_cast<double>(node_->AsInt());
    return node_ && node_->IsFloat() ? node_->AsFloat() : -1;
  }
  // The texts of a list.
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < size(); ++i) texts.push_back((*this)[i].Text());
    return texts;
  }
  // Compact JSON of the value; empty for an invalid view.
  std::string Dump() const {
    if (!node_) return "";
    base::JsonWriter writer;
    writer.Write(*node_);
    auto text = writer.Finish();
    return text ? *text : "";
  }

 private:
  JsonView(std::shared_ptr<const base::Value> root, const base::Value* node) : root_(std::move(root)), node_(node) {}
  std::shared_ptr<const base::Value> root_;
  const base::Value* node_ = nullptr;
};

// `text` as a JSON string, for JSON texts a test assembles around values of its own.
inline std::string JsonQuoted(std::string_view text) {
  base::JsonWriter writer;
  writer.String(text);
  auto quoted = writer.Finish();
  return quoted ? *quoted : "";
}

}  // namespace rarada::testing
