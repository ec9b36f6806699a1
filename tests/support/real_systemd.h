// For tests only: a real systemd manager as PID 1 of a PID, mount, UTS,
// IPC, network and cgroup namespace the test makes, in a cgroup of its
// own, with its own system bus (a dbus-daemon it starts as a socket-
// activated unit). Its root is a tmpfs with the host's programs bound
// read-only and none of the host's other mounts; its /run is a directory
// of the test, so the bus socket is reachable from the test's own
// namespaces too; its units come only from the test's unit directory.
// Everything in it is killed and its cgroups removed when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/support/temp_dir.h"

namespace rarada::testing {

class RealSystemd {
 public:
  // What this machine lacks to run one (not root, no manager installed,
  // no cgroup v2 hierarchy), or empty.
  static std::string Unavailable();
  // Ready once the manager has finished starting and answers on the bus.
  static base::Expected<std::unique_ptr<RealSystemd>> Start();
  ~RealSystemd();
  RealSystemd(const RealSystemd&) = delete;
  RealSystemd& operator=(const RealSystemd&) = delete;

  // The only directory the manager loads units from.
  const std::string& unit_dir() const { return unit_dir_; }
  // A directory at the same path for the test and inside the manager's
  // mount namespace, for what code run inside must find.
  const std::string& shared_dir() const { return shared_dir_; }
  // "unix:path=..." of its system bus.
  const std::string& bus_address() const { return bus_address_; }
  // The manager's process, as the test's namespaces number it.
  pid_t manager_pid() const { return manager_pid_; }
  // The cgroup v2 directory everything of the manager's runs in.
  const std::string& cgroup() const { return cgroup_; }
  // From the start of the namespaces to the manager being ready.
  std::chrono::milliseconds startup() const { return startup_; }

  // Writes "<unit_dir>/<name>".
  base::Expected<void> WriteUnit(const std::string& name, const std::string& text) const;
  // A method of the manager's interface through busctl, e.g. ("StartUnit",
  // {"ss", "web.service", "replace"}); its printed answer.
  base::Expected<std::string> Manager(const std::string& method, const std::vector<std::string>& args) const;
  // systemctl with `args`, for a thread inside (RunInside), where it
  // reaches the manager over the system bus; what it printed.
  base::Expected<std::string> Systemctl(const std::vector<std::string>& args) const;
  // One property of a unit's object, as busctl prints it ("s \"active\"").
  base::Expected<std::string> UnitProperty(const std::string& unit, const std::string& interface,
                                           const std::string& property) const;

  // Runs `fn` on a new thread that has entered the manager's mount
  // namespace, so that its /proc shows the manager's processes by the
  // numbers the manager gives them; threads it starts are inside too.
  // There, of the host's files only the programs (read-only), the unit
  // directory and shared_dir() are in view.
  base::Expected<void> RunInside(const std::function<void()>& fn) const;

 private:
  RealSystemd() = default;
  base::Expected<void> WaitReady();

  TempDir dir_{"rarada-systemd"};
  std::string unit_dir_;
  std::string shared_dir_;
  std::string bus_address_;
  std::string cgroup_;      // the cgroup v2 directory everything runs in
  pid_t unshare_pid_ = -1;  // the unshare process; its child is the manager
  pid_t manager_pid_ = -1;  // the manager, as this namespace numbers it
  std::chrono::milliseconds startup_{0};
};

}  // namespace rarada::testing
