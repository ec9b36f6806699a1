#include "config/decode.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/format.h"
#include "base/strconv.h"
#include "base/text.h"

namespace rarada::config {
namespace {

using base::Expected;
using base::Fail;
using base::YamlNode;
using Kind = YamlNode::Kind;

std::string Where(const std::string& path) { return path.empty() ? "the top level" : path; }

std::string Child(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// What was found instead, for "want ..., got ..." messages.
std::string Got(const YamlNode& node) {
  switch (node.kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return fmt::format("bool {}", base::Quote(node.text));
    case Kind::kInt:
    case Kind::kBigInt: return fmt::format("integer {}", base::Quote(node.text));
    case Kind::kFloat: return fmt::format("float {}", base::Quote(node.text));
    case Kind::kString: return fmt::format("text {}", base::Quote(node.text));
    case Kind::kList: return "a list";
    case Kind::kMap: return "a mapping";
  }
  return "null";
}

base::Error At(const YamlNode& node, const std::string& path, std::string_view message) {
  return base::Error::New(fmt::format("line {}: {}: {}", node.line, Where(path), message));
}

base::Error Want(const YamlNode& node, const std::string& path, std::string_view want) {
  return At(node, path, fmt::format("want {}, got {}", want, Got(node)));
}

// A missing value (null) leaves every field at its zero value, so that
// applyDefaults can fill it in.

Expected<void> ReadText(const YamlNode& node, const std::string& path, std::string& out) {
  if (node.kind == Kind::kNull) return {};
  // Any scalar is taken as written: an id of 123 is the text "123".
  if (!node.IsScalar()) return Fail(Want(node, path, "a text"));
  out = node.text;
  return {};
}

Expected<void> ReadInt(const YamlNode& node, const std::string& path, std::int64_t& out) {
  if (node.kind == Kind::kNull) return {};
  if (node.kind == Kind::kBigInt) {
    return Fail(At(node, path,
                   fmt::format("integer {} is out of the signed 64-bit range", node.text)));
  }
  if (node.kind != Kind::kInt) return Fail(Want(node, path, "an integer"));
  out = node.int_value;
  return {};
}

Expected<void> ReadFloat(const YamlNode& node, const std::string& path, double& out) {
  switch (node.kind) {
    case Kind::kNull: return {};
    case Kind::kInt: out = static_cast<double>(node.int_value); return {};
    case Kind::kFloat: out = node.float_value; return {};
    case Kind::kBigInt:
      // A decimal integer beyond int64 is still a number a double holds.
      if (auto value = base::ParseFloat64(node.text)) {
        out = *value;
        return {};
      }
      return Fail(At(node, path, fmt::format("number {} is out of range", node.text)));
    default: return Fail(Want(node, path, "a number"));
  }
}

Expected<void> ReadDuration(const YamlNode& node, const std::string& path, base::Duration& out) {
  if (node.kind == Kind::kNull) return {};
  // A bare number is refused: its unit would be a guess.
  if (node.kind != Kind::kString) return Fail(Want(node, path, "a duration such as 90s or 1m30s"));
  auto parsed = base::ParseDuration(node.text);
  if (!parsed) return Fail(At(node, path, parsed.error().Text()));
  out = *parsed;
  return {};
}

Expected<void> ReadTexts(const YamlNode& node, const std::string& path,
                         std::vector<std::string>& out) {
  if (node.kind == Kind::kNull) return {};
  if (node.kind != Kind::kList) return Fail(Want(node, path, "a list"));
  out.clear();
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    std::string item;
    if (auto read = ReadText(node.items[i], fmt::format("{}[{}]", path, i), item); !read) {
      return read;
    }
    out.push_back(std::move(item));
  }
  return {};
}

Expected<void> ReadParams(const YamlNode& node, const std::string& path, base::ValueMap& out) {
  if (node.kind == Kind::kNull) return {};
  if (node.kind != Kind::kMap) return Fail(Want(node, path, "a mapping"));
  auto value = base::YamlToValue(node);
  if (!value) return Fail(value.error());
  out = std::move(value->AsMap());
  return {};
}

using Field = std::function<Expected<void>(const YamlNode& value, const std::string& path)>;
using Fields = std::vector<std::pair<std::string_view, Field>>;

// Walks a mapping in document order, handing each declared key to its field
// and refusing the first key that is not declared.
Expected<void> ReadSection(const YamlNode& node, const std::string& path, const Fields& fields) {
  if (node.kind == Kind::kNull) return {};
  if (node.kind != Kind::kMap) return Fail(Want(node, path, "a mapping"));
  for (const base::YamlEntry& entry : node.entries) {
    const Field* field = nullptr;
    for (const auto& [key, handler] : fields) {
      if (key == entry.key) {
        field = &handler;
        break;
      }
    }
    if (field == nullptr) {
      const std::string where = path.empty() ? std::string("at the top level") : "in " + path;
      return Fail(base::Error::New(
          fmt::format("line {}: unknown key {} {}", entry.line, base::Quote(entry.key), where)));
    }
    if (auto read = (*field)(entry.value, Child(path, entry.key)); !read) return read;
  }
  return {};
}

template <class T>
Field Bind(Expected<void> (*reader)(const YamlNode&, const std::string&, T&), T& out) {
  return [reader, &out](const YamlNode& value, const std::string& path) {
    return reader(value, path, out);
  };
}

Expected<void> ReadZarn(const YamlNode& node, const std::string& path, Zarn& zarn) {
  return ReadSection(node, path,
                     {
                         {"url", Bind(ReadText, zarn.url)},
                         {"channel", Bind(ReadText, zarn.channel)},
                         {"token_env", Bind(ReadText, zarn.token_env)},
                         {"agent_token_env", Bind(ReadText, zarn.agent_token_env)},
                         {"fleet_token_env", Bind(ReadText, zarn.fleet_token_env)},
                         {"max_rps", Bind(ReadFloat, zarn.max_rps)},
                         {"spool_dir", Bind(ReadText, zarn.spool_dir)},
                         {"spool_max_bytes", Bind(ReadInt, zarn.spool_max_bytes)},
                     });
}

Expected<void> ReadAgent(const YamlNode& node, const std::string& path, Agent& agent) {
  return ReadSection(node, path,
                     {
                         {"id", Bind(ReadText, agent.id)},
                         {"region", Bind(ReadText, agent.region)},
                         {"zarn", Bind(ReadZarn, agent.zarn)},
                         {"heartbeat", Bind(ReadDuration, agent.heartbeat)},
                         {"max_concurrent", Bind(ReadInt, agent.max_concurrent)},
                         {"enable_rarada", Bind(ReadTexts, agent.enable_rarada)},
                         {"enable_sensors", Bind(ReadTexts, agent.enable_sensors)},
                         {"state_dir", Bind(ReadText, agent.state_dir)},
                     });
}

Expected<void> ReadDefaults(const YamlNode& node, const std::string& path, Defaults& defaults) {
  return ReadSection(node, path,
                     {
                         {"interval", Bind(ReadDuration, defaults.interval)},
                         {"sample_interval", Bind(ReadDuration, defaults.sample_interval)},
                         {"timeout", Bind(ReadDuration, defaults.timeout)},
                         {"report", Bind(ReadText, defaults.report)},
                     });
}

Expected<void> ReadCheck(const YamlNode& node, const std::string& path, Check& check) {
  // `env` and `assigned` are deliberately not keys: secrets never stand in
  // the file, and only the server assigns.
  return ReadSection(node, path,
                     {
                         {"id", Bind(ReadText, check.id)},
                         {"addon", Bind(ReadText, check.addon)},
                         {"interval", Bind(ReadDuration, check.interval)},
                         {"sample_interval", Bind(ReadDuration, check.sample_interval)},
                         {"timeout", Bind(ReadDuration, check.timeout)},
                         {"report", Bind(ReadText, check.report)},
                         {"down_level", Bind(ReadInt, check.down_level)},
                         {"with", Bind(ReadParams, check.with)},
                     });
}

Expected<void> ReadSensor(const YamlNode& node, const std::string& path, Sensor& sensor) {
  return ReadSection(node, path,
                     {
                         {"id", Bind(ReadText, sensor.id)},
                         {"sensor", Bind(ReadText, sensor.sensor)},
                         {"with", Bind(ReadParams, sensor.with)},
                     });
}

template <class T>
Expected<void> ReadList(const YamlNode& node, const std::string& path, std::vector<T>& out,
                        Expected<void> (*reader)(const YamlNode&, const std::string&, T&)) {
  if (node.kind == Kind::kNull) return {};
  if (node.kind != Kind::kList) return Fail(Want(node, path, "a list"));
  out.clear();
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    T value{};
    if (auto read = reader(node.items[i], fmt::format("{}[{}]", path, i), value); !read) {
      return read;
    }
    out.push_back(std::move(value));
  }
  return {};
}

Expected<void> ReadChecks(const YamlNode& node, const std::string& path,
                          std::vector<Check>& out) {
  return ReadList(node, path, out, ReadCheck);
}

Expected<void> ReadSensors(const YamlNode& node, const std::string& path,
                           std::vector<Sensor>& out) {
  return ReadList(node, path, out, ReadSensor);
}

}  // namespace

Expected<Config> Decode(const YamlNode& root) {
  Config config;
  auto read = ReadSection(root, "",
                          {
                              {"agent", Bind(ReadAgent, config.agent)},
                              {"defaults", Bind(ReadDefaults, config.defaults)},
                              {"checks", Bind(ReadChecks, config.checks)},
                              {"sensors", Bind(ReadSensors, config.sensors)},
                          });
  if (!read) return Fail(read.error());
  return config;
}

}  // namespace rarada::config
