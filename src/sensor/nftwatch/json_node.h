// A JSON value that keeps every number as the text it was written in, so
// that a ruleset re-encoded from the kernel's listing, or a spec handed to
// the canonical form, never has a number rounded or re-spelled.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rarada::base {
class JsonWriter;
}

namespace rarada::sensor::nftwatch {

struct JsonMember;

struct JsonNode {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;                 // a number's literal, or a string
  std::vector<JsonNode> items;      // an array's elements
  std::vector<JsonMember> members;  // an object's members, in ascending byte order of key, keys unique

  static JsonNode Null() { return {}; }
  static JsonNode Bool(bool b);
  static JsonNode Number(std::string literal);
  static JsonNode String(std::string text);
  static JsonNode Array(std::vector<JsonNode> items = {});
  static JsonNode Object();

  bool IsNull() const { return kind == Kind::kNull; }
  bool IsString() const { return kind == Kind::kString; }
  bool IsObject() const { return kind == Kind::kObject; }
  bool IsArray() const { return kind == Kind::kArray; }

  // The member's value, or null when absent (or this is no object).
  const JsonNode* Find(std::string_view key) const;
  // Adds or replaces a member, keeping the order.
  JsonNode& Set(std::string key, JsonNode value);
  // Removes a member when present.
  void Erase(std::string_view key);
};

struct JsonMember {
  std::string key;
  JsonNode value;
};

// Exactly one JSON value, white space around it allowed; a key repeated in
// one object keeps its last value. Fails with base's "invalid JSON: ..."
// (trailing data included).
base::Expected<JsonNode> ParseJsonNode(std::string_view text);

// Compact, members in their (sorted) order, numbers as written, strings
// escaped as the base writer escapes them.
void WriteJsonNode(base::JsonWriter& w, const JsonNode& node);
// The writer's refusal (a number node that holds no number) is the error.
// `size_hint`: the output's likely size, reserved up front.
base::Expected<std::string> EncodeJsonNode(const JsonNode& node, std::size_t size_hint = 0);

}  // namespace rarada::sensor::nftwatch
