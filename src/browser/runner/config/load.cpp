#include <functional>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "base/yaml.h"
#include "browser/runner/config/config.h"

namespace rarada::browser::runner {
namespace {

// Far above any configuration written by hand; a path that leads to a
// device or a runaway file is refused at this bound.
constexpr std::size_t kMaxConfigBytes = 4 << 20;

using base::Expected;
using base::Fail;
using base::YamlNode;
using Kind = YamlNode::Kind;

base::Error Want(const YamlNode& node, std::string_view key, std::string_view want) {
  std::string got(base::YamlKindName(node.kind));
  if (node.IsScalar() && node.kind != Kind::kNull) got += " " + base::Quote(node.text);
  return base::Error::New(fmt::format("line {}: {}: want {}, got {}", node.line, key, want, got));
}

// A null leaves the field at zero, so that its default applies.
Expected<void> ReadText(const YamlNode& node, std::string_view key, std::string& out) {
  if (node.kind == Kind::kNull) return {};
  if (!node.IsScalar()) return Fail(Want(node, key, "a text"));
  out = node.text;
  return {};
}

Expected<void> ReadInt(const YamlNode& node, std::string_view key, std::int64_t& out) {
  if (node.kind == Kind::kNull) return {};
  if (node.kind != Kind::kInt) return Fail(Want(node, key, "an integer"));
  out = node.int_value;
  return {};
}

Expected<void> ReadFloat(const YamlNode& node, std::string_view key, double& out) {
  if (node.kind == Kind::kNull) return {};
  if (node.kind == Kind::kInt) {
    out = static_cast<double>(node.int_value);
    return {};
  }
  if (node.kind != Kind::kFloat) return Fail(Want(node, key, "a number"));
  out = node.float_value;
  return {};
}

// A bare number is refused: its unit would be a guess.
Expected<void> ReadDuration(const YamlNode& node, std::string_view key, base::Duration& out) {
  if (node.kind == Kind::kNull) return {};
  if (node.kind != Kind::kString) return Fail(Want(node, key, "a duration such as 15s or 1m30s"));
  auto parsed = base::ParseDuration(node.text);
  if (!parsed) return Fail(base::Errorf("line {}: {}: {}", node.line, key, parsed.error()));
  out = *parsed;
  return {};
}

Expected<Config> Decode(std::string_view text) {
  Config cfg;
  auto root = base::ParseYaml(text);
  if (!root) {
    // A file without any document (empty, or comments only) sets nothing.
    if (root.error().Text() == "yaml: no document in the input") return cfg;
    return Fail(root.error());
  }
  if (root->kind == Kind::kNull) return cfg;
  if (root->kind != Kind::kMap) return Fail(Want(*root, "the top level", "a mapping"));

  using Reader = std::function<Expected<void>(const YamlNode&, std::string_view)>;
  auto bind = [](auto reader, auto& field) -> Reader {
    return [reader, &field](const YamlNode& node, std::string_view key) { return reader(node, key, field); };
  };
  const std::pair<std::string_view, Reader> fields[] = {
      {"socket", bind(ReadText, cfg.socket)},
      {"socket_group", bind(ReadText, cfg.socket_group)},
      {"runsc", bind(ReadText, cfg.runsc)},
      {"rootfs", bind(ReadText, cfg.rootfs)},
      {"state_dir", bind(ReadText, cfg.state_dir)},
      {"runsc_root", bind(ReadText, cfg.runsc_root)},
      {"artifacts_dir", bind(ReadText, cfg.artifacts_dir)},
      {"artifacts_max_mib", bind(ReadInt, cfg.artifacts_max_mib)},
      {"cpus", bind(ReadFloat, cfg.cpus)},
      {"memory_mib", bind(ReadInt, cfg.memory_mib)},
      {"pids", bind(ReadInt, cfg.pids)},
      {"tmp_mib", bind(ReadInt, cfg.tmp_mib)},
      {"shm_mib", bind(ReadInt, cfg.shm_mib)},
      {"work_mib", bind(ReadInt, cfg.work_mib)},
      {"max_concurrent", bind(ReadInt, cfg.max_concurrent)},
      {"queue_wait", bind(ReadDuration, cfg.queue_wait)},
      {"debug_log_dir", bind(ReadText, cfg.debug_log_dir)},
  };
  for (const base::YamlEntry& entry : root->entries) {
    for (const auto& [key, read] : fields) {
      if (key != entry.key) continue;
      if (auto done = read(entry.value, key); !done) return Fail(done.error());
      break;
    }
    // Keys the configuration lacks are ignored.
  }
  return cfg;
}

}  // namespace

Expected<Config> LoadConfig(const std::string& path) {
  auto text = base::ReadRegularFile(path, kMaxConfigBytes);
  if (!text) return Fail(base::Wrap("browser runner config", text.error()));
  auto cfg = Decode(*text);
  if (!cfg) return Fail(base::Errorf("browser runner config {}: {}", path, cfg.error()));
  cfg->ApplyDefaults();
  if (auto valid = cfg->Validate(); !valid) {
    return Fail(base::Errorf("browser runner config {}: {}", path, valid.error()));
  }
  return cfg;
}

Expected<std::string> CheckLine(const std::string& path) {
  auto cfg = LoadConfig(path);
  if (!cfg) return Fail(cfg.error());
  return fmt::format("browser runner config {}: ok\n", path);
}

}  // namespace rarada::browser::runner
