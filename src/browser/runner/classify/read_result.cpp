#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/format.h"
#include "base/json_decode.h"
#include "base/json_reader.h"
#include "base/value.h"
#include "browser/runner/classify/classify.h"

namespace rarada::browser::runner {

base::Expected<SandboxResult> ReadResult(const std::string& path) {
  // The sandbox owns the work directory: "result.json" may be a link to a
  // host file or a FIFO that never delivers, so neither is followed.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return base::Fail(base::ErrnoError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("{}: not a regular file", path));

  std::string bytes;
  bytes.resize(kMaxResultBytes + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read " + path, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxResultBytes) return base::Fail(base::Errorf("{}: larger than {} bytes", path, kMaxResultBytes));
  bytes.resize(got);

  auto response = wire::DecodeResponse(bytes);
  if (!response) return base::Fail(base::Errorf("{}: {}", path, response.error()));
  SandboxResult result{.final = false, .response = std::move(*response)};
  auto value = base::ParseJsonValueExact(bytes);
  if (!value) return base::Fail(base::Errorf("{}: {}", path, value.error()));
  auto read = base::ReadObject(*value, "sandboxResult",
                               {{"final", [&](const base::Value& v) {
                                   return base::ReadBool(v, result.final, "sandboxResult.final");
                                 }}});
  if (!read) return base::Fail(base::Errorf("{}: {}", path, read.error()));
  if (!result.final) result.response.outcome.clear();
  return result;
}

}  // namespace rarada::browser::runner
