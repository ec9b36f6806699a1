#include "sensor/nftwatch/baseline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "base/value.h"
#include "sensor/observe/state_json.h"

namespace rarada::sensor::nftwatch {
namespace {

base::Expected<std::pair<base::UniqueFd, std::string>> CreateTemp(const std::string& dir) {
  base::Error last;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto random = base::RandomBytes(8);
    if (!random) return base::Fail(random.error());
    std::string path = fmt::format("{}/.baseline-{}", dir, base::HexEncode(*random));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::pair{base::UniqueFd(fd), std::move(path)};
    last = base::ErrnoError("open " + path, errno);
    if (errno != EEXIST) break;
  }
  return base::Fail(last);
}

}  // namespace

const base::Error& ErrBaselineOfOtherForm() {
  static const base::Error err = base::Error::New("baseline of another record form");
  return err;
}

base::Expected<std::string> LoadBaseline(const std::string& dir) {
  if (dir.empty()) return base::Fail(base::ErrnoError("open baseline.json", ENOENT));
  auto text = base::ReadFile(dir + "/" + kBaselineFile);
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

  auto temp = CreateTemp(dir);
  if (!temp) return base::Fail(base::Errorf("create baseline temp file: {}", temp.error()));
  auto& [fd, path] = *temp;
  // Every way out before the rename removes the temporary name.
  bool renamed = false;
  struct Cleanup {
    base::UniqueFd& fd;
    const std::string& path;
    bool& renamed;
    ~Cleanup() {
      fd.reset();
      if (!renamed) ::unlink(path.c_str());
    }
  } cleanup{fd, path, renamed};

  if (::fchmod(fd.get(), 0600) != 0) return base::Fail(base::ErrnoError("chmod " + path, errno));
  if (auto written = base::WriteAll(fd.get(), *encoded, path); !written) {
    return base::Fail(base::Errorf("write baseline: {}", written.error()));
  }
  if (::fsync(fd.get()) != 0) return base::Fail(base::Errorf("sync baseline: {}", base::ErrnoError("fsync " + path, errno)));
  if (::close(fd.release()) != 0) {
    return base::Fail(base::Errorf("close baseline: {}", base::ErrnoError("close " + path, errno)));
  }
  const std::string target = dir + "/" + kBaselineFile;
  if (::rename(path.c_str(), target.c_str()) != 0) {
    return base::Fail(base::Errorf("replace baseline: {}", base::ErrnoError("rename " + path, errno)));
  }
  renamed = true;
  return {};
}

}  // namespace rarada::sensor::nftwatch
