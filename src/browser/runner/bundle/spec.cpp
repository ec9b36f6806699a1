#include "browser/runner/bundle/spec.h"

#include <cmath>

#include "base/format.h"
#include "base/json_writer.h"
#include "browser/runner/config/config.h"

namespace rarada::browser::runner {
namespace {

constexpr std::uint32_t kNobody = 65534;
constexpr std::uint64_t kCpuPeriod = 100000;
constexpr std::int64_t kMiB = 1048576;

void Texts(base::JsonWriter& w, const std::vector<std::string>& texts) {
  w.BeginArray();
  for (const std::string& text : texts) w.String(text);
  w.EndArray();
}

void Write(base::JsonWriter& w, const OciProcess& p) {
  w.BeginObject();
  w.Key("user").BeginObject().Key("uid").Uint(p.user.uid).Key("gid").Uint(p.user.gid).EndObject();
  w.Key("args");
  Texts(w, p.args);
  w.Key("env");
  Texts(w, p.env);
  w.Key("cwd").String(p.cwd);
  w.Key("capabilities").BeginObject();
  w.Key("bounding");
  Texts(w, p.capabilities.bounding);
  w.Key("effective");
  Texts(w, p.capabilities.effective);
  w.Key("inheritable");
  Texts(w, p.capabilities.inheritable);
  w.Key("permitted");
  Texts(w, p.capabilities.permitted);
  w.Key("ambient");
  Texts(w, p.capabilities.ambient);
  w.EndObject();
  w.Key("rlimits").BeginArray();
  for (const OciRlimit& r : p.rlimits) {
    w.BeginObject().Key("type").String(r.type).Key("hard").Uint(r.hard).Key("soft").Uint(r.soft).EndObject();
  }
  w.EndArray();
  w.Key("noNewPrivileges").Bool(p.no_new_privileges);
  w.EndObject();
}

void Write(base::JsonWriter& w, const OciLinux& l) {
  w.BeginObject();
  w.Key("namespaces").BeginArray();
  for (const std::string& type : l.namespaces) w.BeginObject().Key("type").String(type).EndObject();
  w.EndArray();
  const OciResources& r = l.resources;
  w.Key("resources").BeginObject();
  w.Key("memory").BeginObject().Key("limit").Int(r.memory_limit).Key("swap").Int(r.memory_swap).EndObject();
  w.Key("cpu").BeginObject().Key("quota").Int(r.cpu_quota).Key("period").Uint(r.cpu_period).EndObject();
  w.Key("pids").BeginObject().Key("limit").Int(r.pids_limit).EndObject();
  w.EndObject();
  if (!l.cgroups_path.empty()) w.Key("cgroupsPath").String(l.cgroups_path);
  w.EndObject();
}

}  // namespace

OciSpec BuildSpec(const std::string& work_dir, const std::string& cgroups_path, const Config& cfg) {
  OciSpec spec;
  spec.oci_version = "1.0.0";
  spec.process.user = {kNobody, kNobody};
  spec.process.args = {"/usr/bin/node", "/work/runner.js"};
  // Nothing of the service's environment, and never the check's variables:
  // those reach the sandbox only through the env socket.
  spec.process.env = {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "HOME=/tmp",
      "TMPDIR=/tmp",
      "PLAYWRIGHT_BROWSERS_PATH=/ms-playwright",
      "BROWSERCHECK_PLAYWRIGHT_CLI=/opt/playwright/node_modules/playwright/cli.js",
      "BROWSERCHECK_PLAYWRIGHT_TEST=/opt/playwright/node_modules/@playwright/test",
      "BROWSERCHECK_WORK=/work",
  };
  spec.process.cwd = "/work";
  spec.process.rlimits = {{"RLIMIT_NOFILE", 4096, 4096}};
  spec.process.no_new_privileges = true;
  spec.root = {cfg.rootfs, true};
  spec.hostname = "browsercheck";
  spec.mounts = {
      {"/proc", "proc", "proc", {}},
      {"/dev", "tmpfs", "tmpfs", {}},
      {"/sys", "sysfs", "sysfs", {"nosuid", "noexec", "nodev", "ro"}},
      {"/tmp", "tmpfs", "tmpfs", {"nosuid", "nodev", fmt::format("size={}m", cfg.tmp_mib), "mode=1777"}},
      {"/dev/shm",
       "tmpfs",
       "tmpfs",
       {"nosuid", "nodev", "noexec", fmt::format("size={}m", cfg.shm_mib), "mode=1777"}},
      {"/work", "bind", work_dir, {"rbind", "rw", "nosuid", "nodev"}},
  };
  spec.linux.namespaces = {"pid", "network", "ipc", "uts", "mount"};
  // Memory and swap together are bounded by the memory limit.
  spec.linux.resources.memory_limit = cfg.memory_mib * kMiB;
  spec.linux.resources.memory_swap = cfg.memory_mib * kMiB;
  spec.linux.resources.cpu_quota = static_cast<std::int64_t>(std::trunc(static_cast<double>(kCpuPeriod) * cfg.cpus));
  spec.linux.resources.cpu_period = kCpuPeriod;
  spec.linux.resources.pids_limit = cfg.pids;
  spec.linux.cgroups_path = cgroups_path;
  return spec;
}

base::Expected<std::string> EncodeSpec(const OciSpec& spec) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("ociVersion").String(spec.oci_version);
  w.Key("process");
  Write(w, spec.process);
  w.Key("root").BeginObject().Key("path").String(spec.root.path).Key("readonly").Bool(spec.root.readonly).EndObject();
  w.Key("hostname").String(spec.hostname);
  w.Key("mounts").BeginArray();
  for (const OciMount& m : spec.mounts) {
    w.BeginObject();
    w.Key("destination").String(m.destination).Key("type").String(m.type).Key("source").String(m.source);
    if (!m.options.empty()) {
      w.Key("options");
      Texts(w, m.options);
    }
    w.EndObject();
  }
  w.EndArray();
  w.Key("linux");
  Write(w, spec.linux);
  w.EndObject();
  return w.Finish();
}

}  // namespace rarada::browser::runner
