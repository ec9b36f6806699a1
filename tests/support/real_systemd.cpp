#include "base/clock.h"
#include "tests/support/real_systemd.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fd.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "tests/support/mountinfo.h"
#include "tests/support/net_namespace.h"
#include "tests/support/python_peer.h"
#include "tests/support/spawn_attr.h"

extern char** environ;

namespace rarada::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kManagerBinary = "/lib/systemd/systemd";
constexpr const char* kTarget = "rarada-test.target";

// Where this process's cgroup v2 hierarchy is mounted, and its own place
// in it.
base::Expected<std::string> OwnCgroupDir() {
  std::string mount_point;
  for (const Mount& m : MountsOf("/proc/self/mountinfo")) {
    if (m.type == "cgroup2") {
      mount_point = m.point;
      break;
    }
  }
  if (mount_point.empty()) return base::Fail("no cgroup v2 hierarchy is mounted");
  std::ifstream cgroup("/proc/self/cgroup");
  std::string line;
  while (std::getline(cgroup, line)) {
    if (line.starts_with("0::")) return mount_point + line.substr(3);
  }
  return base::Fail("this process has no place in the cgroup v2 hierarchy");
}

// Depth first, so every directory is empty of cgroups when it goes.
void RemoveCgroupTree(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> dirs;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) dirs.push_back(it->path().string());
  }
  for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) ::rmdir(d->c_str());
  ::rmdir(dir.c_str());
}

bool Populated(const std::string& cgroup) {
  auto events = base::ReadRegularFile(cgroup + "/cgroup.events", 4096);
  return !events || events->find("populated 0") == std::string::npos;
}

// The commands that build the manager's root in the new mount namespace
// and start it there. A tmpfs is the root: nothing the manager or its
// units write reaches the host's disk outside the test's directory, and
// its devices are copies of the few nodes it needs rather than the host's
// /dev, whose console would otherwise be the manager's: with no console
// the manager logs nothing, and the log holds what the script itself
// says. Each command is a process, and a loaded machine starts processes
// slowly, so the script runs few.
std::string InsideScript(const std::string& dir) {
  return "set -e\n"
         "root=" + dir + "/root\n"
         "mount -n -t tmpfs -o mode=0755 rarada-root \"$root\"\n"
         "cd \"$root\"\n"
         "mkdir -p usr etc dev proc sys run var old ." + dir + "\n"
         "chmod 1777 tmp\n"
         // A mount of its own: on a bare directory the manager would mount
         // the host's devtmpfs there.
         "mount -n -t tmpfs -o mode=0755 rarada-dev dev\n"
         "cp -a /dev/null /dev/zero /dev/full /dev/random /dev/urandom /dev/fd /dev/stdin /dev/stdout "
         "/dev/stderr dev/\n"
         // Merged or not: the host's top-level links are copied, its
         // directories bound.
         "links=\n"
         "for d in bin sbin lib lib32 lib64 libx32; do\n"
         "  if [ -L /$d ]; then links=\"$links /$d\"\n"
         "  elif [ -d /$d ]; then mkdir $d; mount -n --bind -o ro /$d $d; fi\n"
         "done\n"
         "[ -z \"$links\" ] || cp -a $links .\n"
         "mount -n --bind -o ro /usr usr\n"
         "mount -n --bind -o ro /etc etc\n"
         "mount -n --bind " + dir + " ." + dir + "\n"
         "mount -n --bind " + dir + "/run run\n"
         "mount -n -t proc proc proc\n"
         "mount -n -t sysfs -o ro sysfs sys\n"
         // The cgroup made for it, as the whole tree.
         "mount -n -t cgroup2 cgroup2 sys/fs/cgroup\n"
         "pivot_root . old\n"
         "umount -n -l /old\n"
         "rmdir /old\n"
         // Its runtime configuration first, where `systemctl --runtime`
         // puts a mask; /etc is the host's, read-only.
         "export container=rarada-test SYSTEMD_UNIT_PATH=/run/systemd/system:" + dir + "/units\n"
         "exec " + kManagerBinary + " --system --unit=" + kTarget + " --log-target=null\n";
}

}  // namespace

std::string RealSystemd::Unavailable() {
  if (::geteuid() != 0) return "a manager of its own needs root";
  if (::access(kManagerBinary, X_OK) != 0) return std::string(kManagerBinary) + " is not installed";
  if (auto own = OwnCgroupDir(); !own) return own.error().Text();
  return "";
}

base::Expected<std::unique_ptr<RealSystemd>> RealSystemd::Start() {
  if (std::string missing = Unavailable(); !missing.empty()) return base::Fail(missing);
  auto own = OwnCgroupDir();
  if (!own) return base::Fail(own.error());

  const auto began = base::SteadyNow();
  std::unique_ptr<RealSystemd> sd(new RealSystemd());
  const std::string& dir = sd->dir_.path();
  sd->unit_dir_ = dir + "/units";
  std::filesystem::create_directories(sd->unit_dir_);
  std::filesystem::create_directories(dir + "/run");
  std::filesystem::create_directories(dir + "/root");
  sd->shared_dir_ = dir + "/shared";
  std::filesystem::create_directories(sd->shared_dir_);
  sd->bus_address_ = "unix:path=" + dir + "/run/dbus/system_bus_socket";
  static std::atomic<int> serial{0};
  sd->cgroup_ = *own + "/rarada-systemd-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  if (::mkdir(sd->cgroup_.c_str(), 0755) != 0) return base::Fail(base::ErrnoError("mkdir " + sd->cgroup_, errno));

  const std::string bus_conf =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <type>system</type>\n"
      "  <listen>unix:path=/run/dbus/system_bus_socket</listen>\n"
      "  <auth>EXTERNAL</auth>\n"
      "  <policy context=\"default\">\n"
      "    <allow user=\"*\"/>\n"
      "    <allow own=\"*\"/>\n"
      "    <allow send_destination=\"*\"/>\n"
      "    <allow receive_sender=\"*\"/>\n"
      "  </policy>\n"
      "</busconfig>\n";
  // The manager talks on the system bus only once these two units run.
  const std::vector<std::pair<std::string, std::string>> files = {
      {dir + "/bus.conf", bus_conf},
      {sd->unit_dir_ + "/dbus.socket",
       "[Unit]\nDefaultDependencies=no\n[Socket]\nListenStream=/run/dbus/system_bus_socket\n"},
      {sd->unit_dir_ + "/dbus.service",
       "[Unit]\nDefaultDependencies=no\nRequires=dbus.socket\n[Service]\nExecStart=/usr/bin/dbus-daemon "
       "--config-file=" + dir + "/bus.conf --address=systemd: --nofork --nopidfile --systemd-activation "
       "--nosyslog\n"},
      {sd->unit_dir_ + "/" + kTarget, "[Unit]\nDefaultDependencies=no\nWants=dbus.socket dbus.service\n"},
      // Inside the namespaces: a root of its own, so that the manager
      // neither holds the host's mounts nor writes to its devices or
      // system directories. The programs come read-only from the host,
      // the test's directory is at its own path (units, bus configuration
      // and whatever the test shares), and /run is the test's, so the bus
      // socket is reachable from outside. The old root goes before the
      // manager starts; `-n` keeps mount(8) from writing the host's
      // /run/mount while that is still the /run in view.
      {dir + "/inside.sh", InsideScript(dir)},
  };
  for (const auto& [path, text] : files) {
    if (!WriteTextFile(path, text)) return base::Fail("real systemd: cannot write " + path);
  }

  const std::string outside = "echo $$ > " + sd->cgroup_ +
                              "/cgroup.procs && exec unshare --kill-child=SIGKILL --propagation=private --pid --mount "
                              "--uts --ipc --net --cgroup --fork /bin/sh " + dir + "/inside.sh";
  std::vector<std::string> argv_text = {"/bin/sh", "-c", outside};
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log = dir + "/manager.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  DefaultSignalsAttr attr;
  const int rc = ::posix_spawn(&sd->unshare_pid_, argv[0], &actions, attr.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    sd->unshare_pid_ = -1;
    return base::Fail(base::ErrnoError("posix_spawn /bin/sh", rc));
  }
  if (auto ready = sd->WaitReady(); !ready) {
    const std::string said = base::ReadRegularFile(log, 65536).value_or("");
    return base::Fail(ready.error().Text() + "; its start said: " + said);
  }
  sd->startup_ = std::chrono::duration_cast<std::chrono::milliseconds>(base::SteadyNow() - began);
  return sd;
}

base::Expected<void> RealSystemd::WaitReady() {
  // A bound on a broken start, not a wait for time: the manager's state
  // says when it is up.
  const auto deadline = base::SteadyNow() + 60s;
  std::string last;
  while (base::SteadyNow() < deadline) {
    int status = 0;
    if (::waitpid(unshare_pid_, &status, WNOHANG) == unshare_pid_) {
      unshare_pid_ = -1;
      return base::Fail("the namespaces or the manager ended at start");
    }
    auto state = RunTool({"busctl", "--address=" + bus_address_, "get-property", "org.freedesktop.systemd1",
                          "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "SystemState"});
    if (state && (state->find("\"running\"") != std::string::npos ||
                  state->find("\"degraded\"") != std::string::npos)) {
      auto children = base::ReadRegularFile(
          "/proc/" + std::to_string(unshare_pid_) + "/task/" + std::to_string(unshare_pid_) + "/children", 4096);
      if (!children || base::TrimSpace(*children).empty()) return base::Fail("the manager's process is not found");
      manager_pid_ = std::stoi(std::string(base::TrimSpace(*children)));
      return {};
    }
    last = state ? *state : state.error().Text();
    std::this_thread::sleep_for(50ms);
  }
  return base::Fail("the manager was not ready within a minute: " + last);
}

RealSystemd::~RealSystemd() {
  // Everything the namespaces hold, the unshare process included, is in
  // the cgroup: one write ends it all.
  if (!cgroup_.empty()) {
    std::ofstream(cgroup_ + "/cgroup.kill") << "1";
  }
  if (unshare_pid_ > 0) {
    ::kill(unshare_pid_, SIGKILL);
    int status = 0;
    while (::waitpid(unshare_pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!cgroup_.empty()) {
    const auto deadline = base::SteadyNow() + 30s;
    while (Populated(cgroup_) && base::SteadyNow() < deadline) std::this_thread::sleep_for(10ms);
    RemoveCgroupTree(cgroup_);
  }
}

base::Expected<void> RealSystemd::WriteUnit(const std::string& name, const std::string& text) const {
  if (!WriteTextFile(unit_dir_ + "/" + name, text)) return base::Fail("cannot write unit " + name);
  return {};
}

base::Expected<std::string> RealSystemd::Manager(const std::string& method,
                                                 const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"busctl", "--address=" + bus_address_, "call", "org.freedesktop.systemd1",
                                   "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", method};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunTool(argv);
}

base::Expected<std::string> RealSystemd::Systemctl(const std::vector<std::string>& args) const {
  // Its private socket answers only processes of its own namespaces.
  std::vector<std::string> argv = {"env", "SYSTEMCTL_FORCE_BUS=1", "DBUS_SYSTEM_BUS_ADDRESS=" + bus_address_,
                                   "systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunTool(argv);
}

base::Expected<std::string> RealSystemd::UnitProperty(const std::string& unit, const std::string& interface,
                                                      const std::string& property) const {
  auto path = Manager("LoadUnit", {"s", unit});
  if (!path) return base::Fail(path.error());
  std::string object(base::TrimSpace(*path));
  if (!object.starts_with("o \"")) return base::Fail("LoadUnit answered " + object);
  object = object.substr(3, object.size() - 4);
  auto value = RunTool({"busctl", "--address=" + bus_address_, "get-property", "org.freedesktop.systemd1", object,
                        interface, property});
  if (!value) return base::Fail(value.error());
  return std::string(base::TrimSpace(*value));
}

base::Expected<void> RealSystemd::RunInside(const std::function<void()>& fn) const {
  const std::string ns = "/proc/" + std::to_string(manager_pid_) + "/ns/mnt";
  base::UniqueFd fd(::open(ns.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::ErrnoError("open " + ns, errno));
  base::Error err;
  std::jthread inside([&] {
    // A thread shares its file-system view with the process; it gets a
    // copy of its own first, so that only it moves.
    if (::unshare(CLONE_FS) != 0 || ::setns(fd.get(), CLONE_NEWNS) != 0) {
      err = base::ErrnoError("enter the manager's mount namespace", errno);
      return;
    }
    fn();
  });
  inside.join();
  if (err) return base::Fail(err);
  return {};
}

}  // namespace rarada::testing
