#include "sensor/observe/record.h"

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/regular_file.h"
#include "base/replace_file.h"
#include "base/value.h"
#include "sensor/observe/state_json.h"

namespace rarada::sensor::observe {
namespace {

// Far above what any sensor's bounded state encodes to; a larger file is
// unreadable state, not a reason to hold the agent's memory.
constexpr std::size_t kMaxRecordBytes = 64 << 20;

base::Error VersionNotPositive() { return base::Error::New("state version must be positive"); }

}  // namespace

const base::Error& ErrCorruptState() {
  static const base::Error err = base::Error::New("observation state is corrupt");
  return err;
}

const base::Error& ErrIncompatibleState() {
  static const base::Error err = base::Error::New("observation state version is incompatible");
  return err;
}

bool IsNotExist(const base::Error& err) { return base::ErrnoOf(err) == ENOENT; }

base::Expected<void> StoreRecordWith(const std::string& path, std::int64_t version, const ValueWriter& write) {
  if (version <= 0) return base::Fail(VersionNotPositive());
  const std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == ".") return base::Fail("state path must name a file");
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  if (auto made = base::MkdirAll(dir, 0700); !made) return base::Fail(base::Wrap("create state directory", made.error()));

  base::JsonWriter writer;
  writer.BeginObject().Key("version").Int(version).Key("value");
  write(writer);
  writer.EndObject();
  auto encoded = writer.Finish();
  if (!encoded) return base::Fail(base::Wrap("encode state", encoded.error()));

  return base::ReplaceFile(path, *encoded,
                           {.create = "create state temporary file",
                            .chmod = "chmod state temporary file",
                            .write = "write state",
                            .sync = "sync state",
                            .close = "close state",
                            .rename = "replace state",
                            .open_dir = "open state directory",
                            .sync_dir = "sync state directory",
                            .close_dir = "close state directory"});
}

base::Expected<void> LoadRecordWith(const std::string& path, std::int64_t version, const ValueReader& read) {
  if (version <= 0) return base::Fail(VersionNotPositive());
  auto text = base::ReadRegularFile(path, kMaxRecordBytes, base::FinalLink::kRefuse);
  if (!text) return base::Fail(text.error());
  auto corrupt = [](const base::Error& why) {
    return base::Fail(base::Errorf("{}: {}", ErrCorruptState(), why.Text()));
  };
  auto doc = base::ParseJsonValueExact(*text);
  if (!doc) return corrupt(doc.error());

  std::int64_t stored = 0;
  const base::Value* value = nullptr;
  auto fields = ReadObject(*doc, "state record",
                           {{"version", [&](const base::Value& v) { return ReadInt64(v, stored, "version"); }},
                            {"value", [&](const base::Value& v) -> base::Expected<void> {
                               value = &v;
                               return {};
                             }}});
  if (!fields) return corrupt(fields.error());
  if (value != nullptr && !value->IsNull()) {
    if (auto decoded = read(*value); !decoded) return corrupt(decoded.error());
  }
  if (stored != version) {
    return base::Fail(base::Errorf("{}: got {}, want {}", ErrIncompatibleState(), stored, version));
  }
  return {};
}

}  // namespace rarada::sensor::observe
