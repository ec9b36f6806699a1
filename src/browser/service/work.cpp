#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/json_writer.h"
#include "browser/runner/scratch/scratch.h"
#include "browser/service/runner.h"
#include "browser/service/sandbox_io.h"
#include "browser/wire/wire.h"
#include "net/conn.h"
#include "net/unix_listener.h"

namespace rarada::browser::service {
namespace {

constexpr base::Duration kEnvWriteLimit = std::chrono::seconds(10);

// Written by root in place, readable by the sandbox and by nobody's pen.
base::Expected<void> WriteReadOnly(const std::string& path, std::string_view bytes) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444));
  if (!fd) return base::Fail(base::ErrnoError("open " + path, errno));
  if (auto written = base::WriteAll(fd.get(), bytes, path); !written) return written;
  if (::fchmod(fd.get(), 0444) != 0) return base::Fail(base::ErrnoError("chmod " + path, errno));
  if (::close(fd.release()) != 0) return base::Fail(base::ErrnoError("close " + path, errno));
  return {};
}

std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }

}  // namespace

base::Expected<std::string> SandboxRequestJSON(const wire::Request& request) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("url").String(request.url);
  w.Key("max_steps").Int(request.max_steps);
  w.Key("timeout_ms").Int(request.timeout_ms);
  w.EndObject();
  return w.Finish();
}

base::Expected<std::string> EnvLine(const wire::EnvMap& env) {
  base::JsonWriter w;
  w.BeginObject();
  for (const auto& [name, value] : env) w.Key(name).String(value);  // a map: sorted
  w.EndObject();
  auto json = w.Finish();
  if (!json) return json;
  return *json + "\n";
}

void ServeEnv(const base::Context& ctx, net::UnixListener& listener, const wire::EnvMap& env) {
  auto conn = listener.Accept(ctx);
  // At most once: the socket file goes with the listener.
  listener.Close();
  if (!conn) return;
  if (auto line = EnvLine(env); line) {
    (*conn)->SetWriteDeadline(net::DeadlineAfter(kEnvWriteLimit));
    (void)(*conn)->Write(*line);
  }
  (void)(*conn)->Close();
}

base::Expected<void> Runner::HandToSandbox(const std::string& path, mode_t mode) {
  if (auto owned = parts_.chown(path, kSandboxUID, kSandboxGID); !owned) return owned;
  if (::chmod(path.c_str(), mode) != 0) return base::Fail(base::ErrnoError("chmod " + path, errno));
  return {};
}

base::Expected<void> Runner::PrepareWork(const std::string& work_dir, const wire::Request& request) {
  if (::mkdir(work_dir.c_str(), 0700) != 0) return base::Fail(base::ErrnoError("mkdir " + work_dir, errno));
  if (auto mounted = parts_.scratch->Mount(work_dir, cfg_.work_mib); !mounted) {
    return base::Fail(base::Wrap(fmt::format("cap at {} MiB", cfg_.work_mib), mounted.error()));
  }
  if (auto handed = HandToSandbox(work_dir, 0700); !handed) return handed;
  auto request_json = SandboxRequestJSON(request);
  if (!request_json) return base::Fail(request_json.error());

  std::vector<WorkFile> files = parts_.scripts;
  files.push_back({"tests/check.spec.ts", request.script});
  files.push_back({"request.json", *request_json});
  for (const WorkFile& file : files) {
    const std::string path = work_dir + "/" + std::string(file.path);
    if (auto made = base::MkdirAll(Parent(path), 0755); !made) return made;
    if (auto written = WriteReadOnly(path, file.bytes); !written) return written;
  }
  return {};
}

}  // namespace rarada::browser::service
