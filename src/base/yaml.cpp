#include "base/yaml.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <exception>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>
#include <unordered_map>

#include "base/format.h"
#include "base/text.h"

namespace rarada::base {
namespace {

// A cycle (an alias inside its own anchor) or an alias bomb would otherwise
// recurse or expand without end; real configuration files stay far below.
// The node bound is on what aliases add: a large file written out in full
// costs its own nodes only, and those the input's size already bounds.
constexpr int kMaxDepth = 256;
constexpr std::size_t kMaxAliasNodes = 200'000;
// Few nodes can still be large ones: a long scalar aliased many times.
constexpr std::size_t kMaxBytes = 16 << 20;

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

template <class Pred>
bool AllOf(std::string_view s, Pred pred) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool IsNullText(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Reads `digits` in `base` with an optional leading minus already folded in;
// an overflow marks the node as a big integer.
void SetInteger(YamlNode& node, std::string_view digits, int base) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec == std::errc::result_out_of_range) {
    node.kind = YamlNode::Kind::kBigInt;
    return;
  }
  node.kind = YamlNode::Kind::kInt;
  node.int_value = value;
  (void)end;
}

// [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+ (the YAML 1.2 core integer forms).
bool ResolveInteger(YamlNode& node, std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && AllOf(s.substr(2), IsOctal)) {
    SetInteger(node, s.substr(2), 8);
    return true;
  }
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && AllOf(s.substr(2), IsHex)) {
    SetInteger(node, s.substr(2), 16);
    return true;
  }
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!AllOf(digits, IsDigit)) return false;
  if (negative) {
    SetInteger(node, s, 10);  // from_chars takes the minus itself
  } else {
    SetInteger(node, digits, 10);
  }
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsDecimalFloat(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// The decimal exponent of the first significant digit of a decimal float
// text, saturating; only used to tell an overflow from an underflow.
long long DecimalMagnitude(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  long long magnitude = 0;
  bool seen = false;
  long long int_digits = 0;
  while (i < s.size() && IsDigit(s[i])) {
    if (seen || s[i] != '0') {
      seen = true;
      ++int_digits;
    }
    ++i;
  }
  if (seen) {
    magnitude = int_digits - 1;
  } else if (i < s.size() && s[i] == '.') {
    ++i;
    long long zeros = 0;
    while (i < s.size() && s[i] == '0') ++i, ++zeros;
    magnitude = -(zeros + 1);
  }
  while (i < s.size() && s[i] != 'e' && s[i] != 'E') ++i;
  if (i < s.size()) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    long long exponent = 0;
    while (i < s.size() && IsDigit(s[i])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
      ++i;
    }
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude;
}

bool ResolveFloat(YamlNode& node, std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    node.kind = YamlNode::Kind::kFloat;
    node.float_value = negative ? -std::numeric_limits<double>::infinity()
                                : std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    node.kind = YamlNode::Kind::kFloat;
    node.float_value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (!IsDecimalFloat(s)) return false;
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of a double rounds to infinity, below it to zero, as
    // IEEE rounding of the written number would.
    value = DecimalMagnitude(s) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return false;
  }
  node.kind = YamlNode::Kind::kFloat;
  node.float_value = negative ? -value : value;
  return true;
}

void ResolvePlain(YamlNode& node) {
  const std::string& s = node.text;
  if (IsNullText(s)) {
    node.kind = YamlNode::Kind::kNull;
    return;
  }
  if (s == "true" || s == "True" || s == "TRUE") {
    node.kind = YamlNode::Kind::kBool;
    node.bool_value = true;
    return;
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    node.kind = YamlNode::Kind::kBool;
    node.bool_value = false;
    return;
  }
  if (ResolveInteger(node, s)) return;
  if (ResolveFloat(node, s)) return;
  node.kind = YamlNode::Kind::kString;
}

Error LineError(int line, std::string_view message) {
  return Error::New(fmt::format("yaml: line {}: {}", line, message));
}

Error TooDeep(int line) { return LineError(line, fmt::format("nested deeper than {} levels", kMaxDepth)); }

// The first document's nodes as written (keys included) and its aliases, so
// the walk can tell the nodes aliases add from the ones the text holds.
class NodeCounter : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { ++nodes; }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { ++aliases; }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override { ++nodes; }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    ++nodes;
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    ++nodes;
  }
  void OnMapEnd() override {}

  std::size_t nodes = 0;
  std::size_t aliases = 0;
};

// The most nodes a walk of the document may visit: unbounded without an
// alias, else the written ones and what aliases may add.
std::size_t NodeLimit(const std::string& text) {
  // No alias can stand in a text without an asterisk; the count then costs
  // no second parse.
  if (text.find('*') == std::string::npos) return std::numeric_limits<std::size_t>::max();
  std::istringstream in(text);
  YAML::Parser parser(in);
  NodeCounter counter;
  parser.HandleNextDocument(counter);
  if (counter.aliases == 0) return std::numeric_limits<std::size_t>::max();
  return counter.nodes + kMaxAliasNodes;
}

class Walker {
 public:
  explicit Walker(std::size_t max_nodes) : max_nodes_(max_nodes) {}

  Expected<YamlNode> Walk(const YAML::Node& in, int fallback_line, int depth) {
    if (depth > kMaxDepth) return Fail(TooDeep(fallback_line));
    if (++nodes_ > max_nodes_) {
      return Fail(Error::New(fmt::format(
          "yaml: the document holds more than {} nodes once its aliases are expanded", kMaxAliasNodes)));
    }
    YamlNode out;
    if (in.IsScalar() && !Spend(in.Scalar().size())) return Fail(TooLarge());
    const YAML::Mark mark = in.Mark();
    out.line = mark.line >= 0 ? mark.line + 1 : fallback_line;
    const std::string& tag = in.Tag();
    switch (in.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        // A missing value's mark points at the next token; the caller's
        // line (the key's) is the one a reader looks for.
        out.line = fallback_line;
        out.kind = YamlNode::Kind::kNull;
        return out;
      case YAML::NodeType::Scalar:
        out.text = in.Scalar();
        if (auto resolved = ResolveScalar(out, tag); !resolved) return Fail(resolved.error());
        return out;
      case YAML::NodeType::Sequence:
        if (!CollectionTagOk(tag, "seq")) return Fail(UnsupportedTag(out.line, tag));
        out.kind = YamlNode::Kind::kList;
        for (const YAML::Node& item : in) {
          auto walked = Walk(item, out.line, depth + 1);
          if (!walked) return walked;
          out.items.push_back(std::move(*walked));
        }
        return out;
      case YAML::NodeType::Map: {
        if (!CollectionTagOk(tag, "map")) return Fail(UnsupportedTag(out.line, tag));
        out.kind = YamlNode::Kind::kMap;
        std::unordered_map<std::string, int> seen;
        for (auto it = in.begin(); it != in.end(); ++it) {
          // Copies: the iterator's pair is a temporary proxy.
          const YAML::Node key = it->first;
          const YAML::Node value = it->second;
          const YAML::Mark key_mark = key.Mark();
          const int key_line = key_mark.line >= 0 ? key_mark.line + 1 : out.line;
          std::string key_text;
          if (key.IsScalar() && !Spend(key.Scalar().size())) return Fail(TooLarge());
          if (key.IsScalar()) {
            key_text = key.Scalar();
          } else if (!key.IsNull()) {
            return Fail(LineError(key_line, "a mapping key must be a scalar"));
          }
          auto [where, inserted] = seen.emplace(key_text, key_line);
          if (!inserted) {
            return Fail(LineError(key_line, fmt::format("mapping key {} already defined at line {}",
                                                        Quote(key_text), where->second)));
          }
          auto walked = Walk(value, key_line, depth + 1);
          if (!walked) return walked;
          out.entries.push_back(YamlEntry{std::move(key_text), key_line, std::move(*walked)});
        }
        return out;
      }
    }
    return out;
  }

 private:
  bool Spend(std::size_t bytes) {
    if (bytes > kMaxBytes - bytes_) return false;
    bytes_ += bytes;
    return true;
  }

  static Error TooLarge() {
    return Error::New(fmt::format(
        "yaml: the document holds more than {} bytes of text once its aliases are expanded",
        kMaxBytes));
  }

  static bool CollectionTagOk(const std::string& tag, std::string_view core) {
    return tag == "?" || tag == "!" || tag.empty() ||
           (HasPrefix(tag, kTagPrefix) && std::string_view(tag).substr(kTagPrefix.size()) == core);
  }

  static Error UnsupportedTag(int line, const std::string& tag) {
    return LineError(line, fmt::format("unsupported tag {}", Quote(tag)));
  }

  static Expected<void> ResolveScalar(YamlNode& out, const std::string& tag) {
    if (tag == "?") {
      ResolvePlain(out);
      return {};
    }
    if (tag == "!" || tag == "tag:yaml.org,2002:str") {
      out.kind = YamlNode::Kind::kString;
      return {};
    }
    if (!HasPrefix(tag, kTagPrefix)) return Fail(UnsupportedTag(out.line, tag));
    const std::string_view core = std::string_view(tag).substr(kTagPrefix.size());
    ResolvePlain(out);
    bool ok = false;
    if (core == "null") {
      ok = out.kind == YamlNode::Kind::kNull;
    } else if (core == "bool") {
      ok = out.kind == YamlNode::Kind::kBool;
    } else if (core == "int") {
      ok = out.kind == YamlNode::Kind::kInt || out.kind == YamlNode::Kind::kBigInt;
    } else if (core == "float") {
      if (out.kind == YamlNode::Kind::kInt) {
        out.kind = YamlNode::Kind::kFloat;
        out.float_value = static_cast<double>(out.int_value);
      }
      ok = out.kind == YamlNode::Kind::kFloat;
    } else {
      return Fail(UnsupportedTag(out.line, tag));
    }
    if (!ok) {
      return Fail(LineError(out.line, fmt::format("cannot read {} as !!{}", Quote(out.text), core)));
    }
    return {};
  }

  const std::size_t max_nodes_;
  std::size_t nodes_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace

Expected<YamlNode> ParseYaml(std::string_view text) {
  try {
    const std::string owned(text);
    YAML::Node root = YAML::Load(owned);
    // yaml-cpp gives a node without a position when the input holds no
    // document at all (empty, or only comments).
    if (root.Mark().line < 0) return Fail(Error::New("yaml: no document in the input"));
    Walker walker(NodeLimit(owned));
    return walker.Walk(root, 1, 0);
  } catch (const YAML::DeepRecursion& e) {
    // yaml-cpp's own guard counts several frames a level and so fires only
    // past our bound; the reader says what the walk would have said.
    return Fail(TooDeep(e.mark.line >= 0 ? e.mark.line + 1 : 1));
  } catch (const YAML::Exception& e) {
    if (e.mark.line >= 0) return Fail(LineError(e.mark.line + 1, e.msg));
    return Fail(Error::New(fmt::format("yaml: {}", e.msg)));
  } catch (const std::exception& e) {
    return Fail(Error::New(fmt::format("yaml: {}", e.what())));
  } catch (...) {
    return Fail(Error::New("yaml: the reader failed"));
  }
}

std::string_view YamlKindName(YamlNode::Kind kind) {
  switch (kind) {
    case YamlNode::Kind::kNull: return "null";
    case YamlNode::Kind::kBool: return "bool";
    case YamlNode::Kind::kInt: return "integer";
    case YamlNode::Kind::kBigInt: return "integer out of the signed 64-bit range";
    case YamlNode::Kind::kFloat: return "float";
    case YamlNode::Kind::kString: return "text";
    case YamlNode::Kind::kList: return "list";
    case YamlNode::Kind::kMap: return "mapping";
  }
  return "null";
}

Expected<Value> YamlToValue(const YamlNode& node) {
  switch (node.kind) {
    case YamlNode::Kind::kNull: return Value();
    case YamlNode::Kind::kBool: return Value(node.bool_value);
    case YamlNode::Kind::kInt: return Value(node.int_value);
    case YamlNode::Kind::kFloat: return Value(node.float_value);
    case YamlNode::Kind::kString: return Value(node.text);
    case YamlNode::Kind::kBigInt:
      return Fail(LineError(node.line, fmt::format("integer {} is out of the signed 64-bit range",
                                                   node.text)));
    case YamlNode::Kind::kList: {
      ValueList list;
      list.reserve(node.items.size());
      for (const YamlNode& item : node.items) {
        auto value = YamlToValue(item);
        if (!value) return value;
        list.push_back(std::move(*value));
      }
      return Value(std::move(list));
    }
    case YamlNode::Kind::kMap: {
      ValueMap map;
      for (const YamlEntry& entry : node.entries) {
        auto value = YamlToValue(entry.value);
        if (!value) return value;
        map.insert_or_assign(entry.key, std::move(*value));
      }
      return Value(std::move(map));
    }
  }
  return Value();
}

}  // namespace rarada::base
