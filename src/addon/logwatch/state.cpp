#include "addon/logwatch/state.h"

#include "addon/statefile/state_file.h"
#include "base/json_decode.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/value.h"

namespace rarada::addon::logwatch {

namespace {

// A record is a few hundred bytes; anything much larger is not ours.
constexpr std::size_t kMaxStateBytes = 16384;

// A count the record may leave out; one it holds is a whole number, never
// null and never negative.
base::MemberReader Count(std::string_view key, std::int64_t& out) {
  return [key, &out](const base::Value& v) -> base::Expected<void> {
    if (v.IsNull()) return base::Fail(base::WrongJsonKind(v, key, "int64"));
    if (auto ok = base::ReadInt64(v, out, key); !ok) return ok;
    if (out < 0) return base::Fail(base::Error::New(std::string(key) + ": negative"));
    return {};
  };
}

}  // namespace

std::optional<State> LoadState(const std::string& path) {
  auto data = statefile::ReadStateFile(path, kMaxStateBytes);
  if (!data) return std::nullopt;
  auto doc = base::ParseJsonValueExact(*data);
  if (!doc || !doc->IsMap()) return std::nullopt;
  State state;
  auto read = base::ReadObject(*doc, "state",
                               {{"offset", Count("offset", state.offset)},
                                {"size", Count("size", state.size)},
                                {"head_hash",
                                 [&state](const base::Value& v) -> base::Expected<void> {
                                   if (v.IsNull()) return base::Fail(base::WrongJsonKind(v, "head_hash", "string"));
                                   return base::ReadText(v, state.head_hash, "head_hash");
                                 }},
                                {"head_len", Count("head_len", state.head_len)}});
  if (!read) return std::nullopt;
  return state;
}

base::Expected<void> SaveState(const std::string& path, const State& state) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("offset").Int(state.offset);
  w.Key("size").Int(state.size);
  w.Key("head_hash").String(state.head_hash);
  w.Key("head_len").Int(state.head_len);
  w.EndObject();
  auto json = w.Finish();
  if (!json) return base::Fail(base::Wrap("encode state", json.error()));
  return statefile::WriteStateFile(path, *json, {.write_context = "write state"});
}

}  // namespace rarada::addon::logwatch
