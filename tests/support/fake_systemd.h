// A stand-in for the systemd manager on a test's private bus: it owns the
// name org.freedesktop.systemd1 and serves what the service sensor reads
// (Subscribe, Unsubscribe, LoadUnit with its error answers, the Unit and
// Service properties of each unit object, a "not-found" object for a name
// without a unit, Ref of a unit) from units the test sets, and
// sends PropertiesChanged signals when the test asks. It runs the bus on a
// thread of its own; every method is safe from any test thread.
#pragma once

#include <sys/eventfd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "tests/support/test_bus.h"

struct sd_bus;

namespace rarada::testing {

struct FakeUnit {
  std::string name;
  std::string load_state = "loaded";
  std::string active_state = "active";
  std::string sub_state = "running";
  std::string fragment_path;
  std::vector<std::string> drop_in_paths;
  std::string result = "success";
  std::int32_t exec_main_code = 0;
  std::int32_t exec_main_status = 0;
  std::uint32_t n_restarts = 0;
  bool n_restarts_as_uint64 = false;  // sent with signature "t" instead of "u"
  std::uint32_t main_pid = 0;
  std::string get_all_error;  // a D-Bus error name GetAll answers with, if set
};

class FakeSystemd {
 public:
  // Connects to the bus at `address` and owns the manager's name.
  static base::Expected<std::unique_ptr<FakeSystemd>> Start(const std::string& address);
  ~FakeSystemd();
  FakeSystemd(const FakeSystemd&) = delete;
  FakeSystemd& operator=(const FakeSystemd&) = delete;

  // Adds or replaces the unit of that name.
  void SetUnit(const FakeUnit& unit);
  void RemoveUnit(const std::string& name);
  // LoadUnit of `name` answers with this D-Bus error (an empty name clears it).
  void FailLoadUnit(const std::string& name, const std::string& error_name);
  // How often a client called Ref on the unit's object.
  int Refs(const std::string& name) const;

  // Sends `count` PropertiesChanged signals from `path`; returns once the
  // bus has taken them all (a round trip to the daemon follows them).
  base::Expected<void> EmitPropertiesChanged(const std::string& path, int count = 1);

  int Subscribes() const;
  int Unsubscribes() const;

  // The object path of a unit, escaped as the manager does.
  static std::string UnitPath(const std::string& name);

 private:
  FakeSystemd() = default;
  void Loop();
  // Runs `fn` on the bus thread and waits for it.
  base::Expected<void> OnBusThread(std::function<base::Expected<void>(sd_bus*)> fn);
  friend struct FakeSystemdHooks;

  sd_bus* bus_ = nullptr;
  base::UniqueFd wake_;
  std::jthread thread_;

  mutable std::mutex mu_;
  std::condition_variable done_;
  std::map<std::string, FakeUnit> units_;             // by name
  std::map<std::string, std::string> load_unit_errors_;  // by name
  std::map<std::string, int> refs_;                      // by name
  std::deque<std::function<void(sd_bus*)>> jobs_;
  bool stopping_ = false;
  int subscribes_ = 0;
  int unsubscribes_ = 0;
};

// A private bus with the stand-in manager on it.
struct ManagerOnTestBus {
  std::unique_ptr<TestBus> bus;
  std::unique_ptr<FakeSystemd> manager;
};
base::Expected<ManagerOnTestBus> StartManagerOnTestBus();

// A real process (/bin/sleep, so its /proc comm is "sleep") to stand as a
// unit's main process; killed and reaped when the object goes or on Reap.
class SleepingProcess {
 public:
  SleepingProcess();
  ~SleepingProcess() { Reap(); }
  SleepingProcess(const SleepingProcess&) = delete;
  SleepingProcess& operator=(const SleepingProcess&) = delete;
  // 0 when it could not be started.
  std::uint32_t pid() const { return pid_ > 0 ? static_cast<std::uint32_t>(pid_) : 0; }
  void Reap();

 private:
  pid_t pid_ = -1;
};

// Sends one PropertiesChanged signal from `path` on a connection of its
// own that does not own the manager's name, and returns once the daemon
// has taken it.
base::Expected<void> EmitAsStranger(const std::string& address, const std::string& path);

}  // namespace rarada::testing
