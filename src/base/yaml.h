// The strict YAML reader: the first document of a text as a tree that keeps
// every node's line and types plain scalars by the YAML 1.2 core rules, so
// the configuration decides kinds itself and never meets a parser exception.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace rarada::base {

struct YamlEntry;

struct YamlNode {
  // kBigInt is an integer written in a YAML integer form whose value lies
  // beyond the signed 64-bit range: it is kept apart so that no reader takes
  // it for a number it is not, and no reader takes it for text either.
  enum class Kind { kNull, kBool, kInt, kBigInt, kFloat, kString, kList, kMap };

  Kind kind = Kind::kNull;
  int line = 0;  // 1-based
  // Source text of a scalar as written (after YAML's own unquoting and
  // folding); empty for null, lists and maps.
  std::string text;
  bool bool_value = false;
  std::int64_t int_value = 0;
  double float_value = 0;
  std::vector<YamlNode> items;     // kList
  std::vector<YamlEntry> entries;  // kMap, in document order

  bool IsScalar() const { return kind != Kind::kList && kind != Kind::kMap; }
};

struct YamlEntry {
  std::string key;  // the key scalar's text
  int line = 0;     // the key's line
  YamlNode value;
};

// Reads the first document of `text`; later documents are not read.
// Plain scalars: null for "", "~", "null", "Null", "NULL"; bool for "true",
// "True", "TRUE", "false", "False", "FALSE"; integer for [-+]?[0-9]+,
// 0o[0-7]+ and 0x[0-9a-fA-F]+; float for the decimal and exponent forms and
// [-+]?.inf/.Inf/.INF and .nan/.NaN/.NAN; anything else is text. Quoted
// scalars are always text. Explicit core tags (!!str, !!int, !!float,
// !!bool, !!null, !!seq, !!map) are honoured; other tags are refused.
// Errors: a text without a document ("yaml: no document in the input"),
// syntax errors, a duplicate mapping key, a non-scalar key, and trees
// nested or expanded through aliases beyond fixed bounds; each names the line.
Expected<YamlNode> ParseYaml(std::string_view text);

// "null", "bool", "integer", "integer out of the signed 64-bit range",
// "float", "text", "list", "mapping": for messages.
std::string_view YamlKindName(YamlNode::Kind kind);

// The node as a loosely typed value (a `with:` map and the like). Refuses a
// big integer, naming its line, since no value kind can hold it.
Expected<Value> YamlToValue(const YamlNode& node);

}  // namespace rarada::base
