#include "tests/support/fake_systemd.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

extern char** environ;

namespace rarada::testing {
namespace {

constexpr const char* kManagerName = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitPrefix = "/org/freedesktop/systemd1/unit";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

base::Error BusErrno(std::string_view what, int r) { return base::ErrnoError(what, r < 0 ? -r : r); }

base::Expected<sd_bus*> Connect(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) return base::Fail(BusErrno("sd_bus_new", r));
  r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    sd_bus_unref(bus);
    return base::Fail(BusErrno("connect to " + address, r));
  }
  return bus;
}

base::Expected<void> Emit(sd_bus* bus, const std::string& path, int count) {
  for (int i = 0; i < count; ++i) {
    int r = sd_bus_emit_signal(bus, path.c_str(), kProperties, "PropertiesChanged", "sa{sv}as",
                               "org.freedesktop.systemd1.Unit", 0, 0);
    if (r < 0) return base::Fail(BusErrno("emit PropertiesChanged", r));
  }
  // The daemon handles one connection's messages in order: once it has
  // answered a call sent after the signals, it has routed them all.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping",
                             &error, nullptr, "");
  sd_bus_error_free(&error);
  if (r < 0) return base::Fail(BusErrno("ping the bus", r));
  return {};
}

int AppendProperty(sd_bus_message* m, const char* name, const char* type, auto... value) {
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", name);
  if (r >= 0) r = sd_bus_message_append(m, "v", type, value...);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int AppendList(sd_bus_message* m, const char* name, const std::vector<std::string>& items) {
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", name);
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', "as");
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
  for (const std::string& item : items) {
    if (r >= 0) r = sd_bus_message_append(m, "s", item.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int ReplyProperties(sd_bus_message* call, const FakeUnit& u, std::string_view interface) {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r < 0) return r;
  r = sd_bus_message_open_container(reply, 'a', "{sv}");
  if (interface == "org.freedesktop.systemd1.Unit") {
    if (r >= 0) r = AppendProperty(reply, "Id", "s", u.name.c_str());
    if (r >= 0) r = AppendProperty(reply, "LoadState", "s", u.load_state.c_str());
    if (r >= 0) r = AppendProperty(reply, "ActiveState", "s", u.active_state.c_str());
    if (r >= 0) r = AppendProperty(reply, "SubState", "s", u.sub_state.c_str());
    if (r >= 0) r = AppendProperty(reply, "FragmentPath", "s", u.fragment_path.c_str());
    if (r >= 0) r = AppendList(reply, "DropInPaths", u.drop_in_paths);
  } else if (interface == "org.freedesktop.systemd1.Service") {
    if (r >= 0) r = AppendProperty(reply, "Result", "s", u.result.c_str());
    if (r >= 0) r = AppendProperty(reply, "ExecMainCode", "i", u.exec_main_code);
    if (r >= 0) r = AppendProperty(reply, "ExecMainStatus", "i", u.exec_main_status);
    if (u.n_restarts_as_uint64) {
      if (r >= 0) r = AppendProperty(reply, "NRestarts", "t", static_cast<std::uint64_t>(u.n_restarts));
    } else {
      if (r >= 0) r = AppendProperty(reply, "NRestarts", "u", u.n_restarts);
    }
    if (r >= 0) r = AppendProperty(reply, "MainPID", "u", u.main_pid);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

}  // namespace

struct FakeSystemdHooks {
  static int OnManager(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int OnUnit(sd_bus_message* m, void* userdata, sd_bus_error*);
};

std::string FakeSystemd::UnitPath(const std::string& name) {
  char* path = nullptr;
  if (sd_bus_path_encode(kUnitPrefix, name.c_str(), &path) < 0) return "";
  std::string out = path;
  std::free(path);
  return out;
}

base::Expected<std::unique_ptr<FakeSystemd>> FakeSystemd::Start(const std::string& address) {
  std::unique_ptr<FakeSystemd> fake(new FakeSystemd());
  auto bus = Connect(address);
  if (!bus) return base::Fail(bus.error());
  fake->bus_ = *bus;
  fake->wake_ = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fake->wake_) return base::Fail(base::ErrnoError("eventfd", errno));
  int r = sd_bus_add_object(fake->bus_, nullptr, kManagerPath, FakeSystemdHooks::OnManager, fake.get());
  if (r >= 0) r = sd_bus_add_fallback(fake->bus_, nullptr, kUnitPrefix, FakeSystemdHooks::OnUnit, fake.get());
  if (r < 0) return base::Fail(BusErrno("serve the manager", r));
  if ((r = sd_bus_request_name(fake->bus_, kManagerName, 0)) < 0) return base::Fail(BusErrno("own the name", r));
  fake->thread_ = std::jthread([f = fake.get()] { f->Loop(); });
  return fake;
}

FakeSystemd::~FakeSystemd() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
  if (bus_) sd_bus_flush_close_unref(bus_);
}

void FakeSystemd::Loop() {
  for (;;) {
    std::deque<std::function<void(sd_bus*)>> jobs;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job(bus_);
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) return;
    if (r > 0) continue;
    std::uint64_t until = UINT64_MAX;
    sd_bus_get_timeout(bus_, &until);
    int wait_ms = -1;
    if (until != UINT64_MAX) {
      timespec ts{};
      ::clock_gettime(CLOCK_MONOTONIC, &ts);
      const std::uint64_t now = static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + ts.tv_nsec / 1000u;
      wait_ms = until <= now ? 0 : static_cast<int>((until - now + 999) / 1000);
    }
    pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                     {wake_.get(), POLLIN, 0}};
    ::poll(fds, 2, wait_ms);
    std::uint64_t drained = 0;
    (void)!::read(wake_.get(), &drained, sizeof drained);
  }
}

base::Expected<void> FakeSystemd::OnBusThread(std::function<base::Expected<void>(sd_bus*)> fn) {
  bool finished = false;
  base::Expected<void> result;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back([&, fn = std::move(fn)](sd_bus* bus) {
      auto r = fn(bus);
      std::lock_guard inner(mu_);
      result = std::move(r);
      finished = true;
      done_.notify_all();
    });
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return finished; });
  return result;
}

void FakeSystemd::SetUnit(const FakeUnit& unit) {
  std::lock_guard lock(mu_);
  units_[unit.name] = unit;
}

void FakeSystemd::RemoveUnit(const std::string& name) {
  std::lock_guard lock(mu_);
  units_.erase(name);
}

void FakeSystemd::FailLoadUnit(const std::string& name, const std::string& error_name) {
  std::lock_guard lock(mu_);
  if (error_name.empty()) {
    load_unit_errors_.erase(name);
  } else {
    load_unit_errors_[name] = error_name;
  }
}

int FakeSystemd::Refs(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto found = refs_.find(name);
  return found == refs_.end() ? 0 : found->second;
}

base::Expected<void> FakeSystemd::EmitPropertiesChanged(const std::string& path, int count) {
  return OnBusThread([&](sd_bus* bus) { return Emit(bus, path, count); });
}

int FakeSystemd::Subscribes() const {
  std::lock_guard lock(mu_);
  return subscribes_;
}

int FakeSystemd::Unsubscribes() const {
  std::lock_guard lock(mu_);
  return unsubscribes_;
}

int FakeSystemdHooks::OnManager(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<FakeSystemd*>(userdata);
  if (sd_bus_message_is_method_call(m, kManagerInterface, "Subscribe") > 0 ||
      sd_bus_message_is_method_call(m, kManagerInterface, "Unsubscribe") > 0) {
    {
      std::lock_guard lock(self->mu_);
      ++(std::string_view(sd_bus_message_get_member(m)) == "Subscribe" ? self->subscribes_ : self->unsubscribes_);
    }
    sd_bus_reply_method_return(m, "");
    return 1;
  }
  if (sd_bus_message_is_method_call(m, kManagerInterface, "LoadUnit") > 0) {
    const char* name = nullptr;
    if (sd_bus_message_read(m, "s", &name) < 0 || name == nullptr) return 0;
    std::string error_name;
    {
      std::lock_guard lock(self->mu_);
      if (auto e = self->load_unit_errors_.find(name); e != self->load_unit_errors_.end()) error_name = e->second;
    }
    // As the manager does, a name without a unit still gets an object:
    // one whose load state says "not-found".
    if (!error_name.empty()) {
      sd_bus_reply_method_errorf(m, error_name.c_str(), "Unit %s refused by the test.", name);
    } else {
      sd_bus_reply_method_return(m, "o", FakeSystemd::UnitPath(name).c_str());
    }
    return 1;
  }
  return 0;
}

int FakeSystemdHooks::OnUnit(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<FakeSystemd*>(userdata);
  const std::string path = sd_bus_message_get_path(m);
  char* decoded = nullptr;
  if (sd_bus_path_decode(path.c_str(), kUnitPrefix, &decoded) <= 0) return 0;
  const std::string name = decoded;
  std::free(decoded);
  if (sd_bus_message_is_method_call(m, "org.freedesktop.systemd1.Unit", "Ref") > 0) {
    {
      std::lock_guard lock(self->mu_);
      ++self->refs_[name];
    }
    sd_bus_reply_method_return(m, "");
    return 1;
  }
  if (sd_bus_message_is_method_call(m, kProperties, "GetAll") <= 0) return 0;
  const char* interface = nullptr;
  if (sd_bus_message_read(m, "s", &interface) < 0 || interface == nullptr) return 0;
  FakeUnit unit;
  {
    std::lock_guard lock(self->mu_);
    if (auto found = self->units_.find(name); found != self->units_.end()) {
      unit = found->second;
    } else {
      unit.name = name;
      unit.load_state = "not-found";
      unit.active_state = "inactive";
      unit.sub_state = "dead";
      unit.result = "success";
    }
  }
  if (!unit.get_all_error.empty()) {
    sd_bus_reply_method_errorf(m, unit.get_all_error.c_str(), "Properties of %s refused by the test.",
                               unit.name.c_str());
  } else {
    ReplyProperties(m, unit, interface);
  }
  return 1;
}

base::Expected<ManagerOnTestBus> StartManagerOnTestBus() {
  auto bus = TestBus::Start();
  if (!bus) return base::Fail(bus.error());
  auto manager = FakeSystemd::Start((*bus)->address());
  if (!manager) return base::Fail(manager.error());
  return ManagerOnTestBus{.bus = std::move(*bus), .manager = std::move(*manager)};
}

SleepingProcess::SleepingProcess() {
  char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("600"), nullptr};
  if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) pid_ = -1;
}

void SleepingProcess::Reap() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

base::Expected<void> EmitAsStranger(const std::string& address, const std::string& path) {
  auto bus = Connect(address);
  if (!bus) return base::Fail(bus.error());
  auto emitted = Emit(*bus, path, 1);
  sd_bus_flush_close_unref(*bus);
  return emitted;
}

}  // namespace rarada::testing
