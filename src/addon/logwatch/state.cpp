#include "addon/logwatch/state.h"

#include <nlohmann/json.hpp>

#include "addon/statefile/state_file.h"

namespace rarada::addon::logwatch {

namespace {

// A record is a few hundred bytes; anything much larger is not ours.
constexpr std::size_t kMaxStateBytes = 16384;

bool ReadCount(const nlohmann::json& object, const char* key, std::int64_t& out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  return out >= 0;
}

}  // namespace

std::optional<State> LoadState(const std::string& path) {
  auto data = statefile::ReadStateFile(path, kMaxStateBytes);
  if (!data) return std::nullopt;
  nlohmann::json doc = nlohmann::json::parse(*data, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  State state;
  if (!ReadCount(doc, "offset", state.offset) || !ReadCount(doc, "size", state.size) ||
      !ReadCount(doc, "head_len", state.head_len)) {
    return std::nullopt;
  }
  if (auto it = doc.find("head_hash"); it != doc.end()) {
    if (!it->is_string()) return std::nullopt;
    state.head_hash = it->get<std::string>();
  }
  return state;
}

base::Expected<void> SaveState(const std::string& path, const State& state) {
  // Keys in the record's order, compact; the hash is always our own hex.
  std::string json = "{\"offset\":" + std::to_string(state.offset) + ",\"size\":" + std::to_string(state.size) +
                     ",\"head_hash\":\"" + state.head_hash + "\"" +
                     ",\"head_len\":" + std::to_string(state.head_len) + "}";
  return statefile::WriteStateFile(path, json, {.write_context = "write state"});
}

}  // namespace rarada::addon::logwatch
