#include "sensor/nftwatch/baseline.h"

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/regular_file.h"
#include "base/replace_file.h"
#include "base/text.h"
#include "base/value.h"
#include "sensor/observe/state_json.h"

namespace rarada::sensor::nftwatch {
namespace {

// The record holds a version and one hash; anything much larger is not one.
constexpr std::size_t kMaxBaselineBytes = 4096;

}  // namespace

const base::Error& ErrBaselineOfOtherForm() {
  static const base::Error err = base::Error::New("baseline of another record form");
  return err;
}

base::Expected<std::string> LoadBaseline(const std::string& dir) {
  if (dir.empty()) return base::Fail(base::ErrnoError("open baseline.json", ENOENT));
  auto text = base::ReadRegularFile(dir + "/" + kBaselineFile, kMaxBaselineBytes, base::FinalLink::kRefuse);
  if (!text) return base::Fail(text.error());
  auto value = base::ParseJsonValueExact(*text);
  if (!value) return base::Fail(base::Errorf("decode baseline: {}", value.error()));
  std::int64_t version = 0;
  std::int64_t form = 1;
  std::string hash;
  if (value->IsMap()) {
    for (const auto& [key, member] : value->AsMap()) {
      const std::string lower = base::AsciiLower(key);
      base::Expected<void> read;
      if (lower == "version") {
        read = observe::ReadInt64(member, version, "Go struct field baselineState.version");
      } else if (lower == "form") {
        read = observe::ReadInt64(member, form, "Go struct field baselineState.form");
      } else if (lower == "hash") {
        read = observe::ReadText(member, hash, "Go struct field baselineState.hash");
      }
      if (!read) return base::Fail(base::Errorf("decode baseline: {}", read.error()));
    }
  } else if (!value->IsNull()) {
    return base::Fail(base::Errorf("decode baseline: cannot unmarshal {} into Go value of type baselineState",
                                   base::JsonKindOf(*value)));
  }
  if (version != 1 || hash.size() != 64) return base::Fail("invalid baseline schema or hash");
  if (form != kRecordForm) return base::Fail(ErrBaselineOfOtherForm());
  return hash;
}

base::Expected<void> StoreBaseline(const std::string& dir, const std::string& hash) {
  if (dir.empty()) return base::Fail("state directory is required");
  if (auto made = base::MkdirAll(dir, 0700); !made) return base::Fail(base::Errorf("create baseline directory: {}", made.error()));
  base::JsonWriter w;
  w.BeginObject().Key("version").Int(1).Key("hash").String(hash).Key("form").Int(kRecordForm).EndObject();
  auto encoded = w.Finish();
  if (!encoded) return base::Fail(encoded.error());

  return base::ReplaceFile(dir + "/" + kBaselineFile, *encoded,
                           {.create = "create baseline temp file",
                            .chmod = "",
                            .write = "write baseline",
                            .sync = "sync baseline",
                            .close = "close baseline",
                            .rename = "replace baseline",
                            .open_dir = "open baseline directory",
                            .sync_dir = "sync baseline directory",
                            .close_dir = "close baseline directory"});
}

}  // namespace rarada::sensor::nftwatch
