#include "sensor/observe/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/value.h"
#include "sensor/observe/state_json.h"

namespace rarada::sensor::observe {
namespace {

struct TempFile {
  base::UniqueFd fd;
  std::string path;
};

// ".<name>-<random>" beside the state file, so the rename stays within one
// directory; O_EXCL never reuses a name that exists.
base::Expected<TempFile> CreateTemp(const std::string& dir, const std::string& name) {
  base::Error last;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto random = base::RandomBytes(8);
    if (!random) return base::Fail(random.error());
    std::string path = fmt::format("{}/.{}-{}", dir, name, base::HexEncode(*random));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return TempFile{base::UniqueFd(fd), std::move(path)};
    last = base::ErrnoError("open " + path, errno);
    if (errno != EEXIST) break;
  }
  return base::Fail(last);
}

// Removes the temporary name on every way out before the rename.
class TempGuard {
 public:
  explicit TempGuard(TempFile& file) : file_(file) {}
  ~TempGuard() {
    file_.fd.reset();
    if (!committed_) ::unlink(file_.path.c_str());
  }
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  void Commit() { committed_ = true; }

 private:
  TempFile& file_;
  bool committed_ = false;
};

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

  auto temp = CreateTemp(dir, name);
  if (!temp) return base::Fail(base::Wrap("create state temporary file", temp.error()));
  TempGuard guard(*temp);
  if (::fchmod(temp->fd.get(), 0600) != 0) {
    return base::Fail(base::Wrap("chmod state temporary file", base::ErrnoError("chmod " + temp->path, errno)));
  }
  if (auto written = base::WriteAll(temp->fd.get(), *encoded, temp->path); !written) {
    return base::Fail(base::Wrap("write state", written.error()));
  }
  if (::fsync(temp->fd.get()) != 0) {
    return base::Fail(base::Wrap("sync state", base::ErrnoError("fsync " + temp->path, errno)));
  }
  // close reports a lost write on some file systems, so it is checked.
  if (::close(temp->fd.release()) != 0) {
    return base::Fail(base::Wrap("close state", base::ErrnoError("close " + temp->path, errno)));
  }
  if (::rename(temp->path.c_str(), path.c_str()) != 0) {
    return base::Fail(
        base::Wrap("replace state", base::ErrnoError(fmt::format("rename {} {}", temp->path, path), errno)));
  }
  guard.Commit();

  // The rename is durable only once the directory itself is synced.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return base::Fail(base::Wrap("open state directory", base::ErrnoError("open " + dir, errno)));
  if (::fsync(dir_fd) != 0) {
    base::Error err = base::ErrnoError("fsync " + dir, errno);
    ::close(dir_fd);
    return base::Fail(base::Wrap("sync state directory", err));
  }
  if (::close(dir_fd) != 0) {
    return base::Fail(base::Wrap("close state directory", base::ErrnoError("close " + dir, errno)));
  }
  return {};
}

base::Expected<void> LoadRecordWith(const std::string& path, std::int64_t version, const ValueReader& read) {
  if (version <= 0) return base::Fail(VersionNotPositive());
  auto text = base::ReadFile(path);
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
