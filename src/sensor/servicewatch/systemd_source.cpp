#include "sensor/servicewatch/systemd_source.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "sensor/servicewatch/libsdbus_api.h"
#include "sensor/servicewatch/settings.h"
#include "sensor/servicewatch/unit_files.h"

namespace rarada::sensor::servicewatch {

namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceInterface = "org.freedesktop.systemd1.Service";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr std::string_view kUnitPathPrefix = "/org/freedesktop/systemd1/unit/";

base::Error BusErrno(std::string_view what, int r) { return base::ErrnoError(what, r < 0 ? -r : r); }

base::Expected<Message> NewCall(sd_bus* bus, const char* path, const char* interface, const char* member) {
  sd_bus_message* m = nullptr;
  if (int r = SdBus().sd_bus_message_new_method_call(bus, &m, kDestination, path, interface, member); r < 0) {
    return base::Fail(BusErrno(fmt::format("make {} call", member), r));
  }
  return Message(m);
}

// A manager method without arguments whose answer only says yes or no.
base::Expected<void> CallManager(const base::Context& ctx, sd_bus* bus, const char* member) {
  auto call = NewCall(bus, kManagerPath, kManagerInterface, member);
  if (!call) return base::Fail(call.error());
  auto reply = Call(ctx, bus, call->get());
  if (!reply) return base::Fail(reply.error());
  return {};
}

bool UnitIsAbsent(const base::Error& err) {
  const BusError* e = base::As<BusError>(err);
  return e && (e->name.find("NoSuchUnit") != std::string::npos || e->name.find("LoadFailed") != std::string::npos);
}

// The main process's short name; empty when it is gone or hidden.
std::string CommandOf(std::uint32_t pid) {
  if (pid == 0) return "";
  auto comm = base::ReadRegularFile(fmt::format("/proc/{}/comm", pid), 4096);
  if (!comm) return "";
  return std::string(base::TrimSpace(*comm));
}

}  // namespace

struct SignalHook {
  static int OnSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    static_cast<SystemdSource*>(userdata)->Offer(SdBus().sd_bus_message_get_path(m));
    return 0;
  }
};

base::Expected<std::unique_ptr<SystemdSource>> SystemdSource::Open(const base::Context& ctx,
                                                                   std::vector<std::string> units,
                                                                   const OpenBus& open_bus) {
  auto calls = open_bus();
  if (!calls) return base::Fail(calls.error());
  auto signals = open_bus();
  if (!signals) return base::Fail(signals.error());
  base::UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) return base::Fail(base::ErrnoError("eventfd", errno));
  if (auto subscribed = CallManager(ctx, calls->get(), "Subscribe"); !subscribed) {
    return base::Fail(subscribed.error());
  }
  std::unique_ptr<SystemdSource> source(
      new SystemdSource(std::move(units), std::move(*calls), std::move(*signals), std::move(stop)));
  // Only the manager's own signals count: the bus routes nothing else to
  // this match, so no other client can make the watcher re-read.
  if (int r = SdBus().sd_bus_match_signal(source->signals_.get(), &source->match_, kDestination, nullptr,
                                  kPropertiesInterface, "PropertiesChanged", SignalHook::OnSignal, source.get());
      r < 0) {
    return base::Fail(BusErrno("add match for PropertiesChanged", r));
  }
  source->forward_ = std::jthread([s = source.get()] { s->Forward(); });
  return source;
}

SystemdSource::SystemdSource(std::vector<std::string> units, Bus calls, Bus signals, base::UniqueFd stop)
    : units_(std::move(units)), calls_(std::move(calls)), signals_(std::move(signals)), stop_(std::move(stop)) {}

SystemdSource::~SystemdSource() {
  (void)Close();
  // Opening failed after the match: the forwarding task never ran.
  if (match_) SdBus().sd_bus_slot_unref(match_);
}

void SystemdSource::Offer(const char* path) {
  if (path == nullptr || !std::string_view(path).starts_with(kUnitPathPrefix)) return;
  const std::uint64_t lost = loss_.exchange(0);
  // The dropped notification counts itself, so the next one that gets
  // through carries every loss since the last delivered one.
  if (!notify_.TrySend(Notification{.err = {}, .loss = lost})) loss_.fetch_add(lost + 1);
}

void SystemdSource::Forward() {
  sd_bus* bus = signals_.get();
  for (;;) {
    const int r = SdBus().sd_bus_process(bus, nullptr);
    if (r < 0) break;  // the connection is gone: so is the stream
    if (r > 0) {
      pollfd stop{.fd = stop_.get(), .events = POLLIN, .revents = 0};
      // A flood of signals must not keep Close waiting.
      if (::poll(&stop, 1, 0) > 0) break;
      continue;
    }
    std::uint64_t until = UINT64_MAX;
    if (SdBus().sd_bus_get_timeout(bus, &until) < 0) break;
    const std::optional<base::MonoTime> bus_until = base::SteadyFromMonotonicMicros(until);
    const int wait_ms = bus_until ? base::PollTimeoutMs(bus_until, 60000) : -1;
    const int fd = SdBus().sd_bus_get_fd(bus);
    const int events = SdBus().sd_bus_get_events(bus);
    if (fd < 0 || events < 0) break;
    pollfd fds[2] = {{.fd = fd, .events = static_cast<short>(events), .revents = 0},
                     {.fd = stop_.get(), .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
  }
  SdBus().sd_bus_slot_unref(match_);  // removes the match from the bus too
  match_ = nullptr;
  signals_.reset();
  notify_.Close();
}

base::Expected<void> SystemdSource::Close() {
  std::call_once(close_once_, [this] {
    if (forward_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(stop_.get(), &one, sizeof one);
      forward_.join();
    } else {
      notify_.Close();
    }
    if (auto unsubscribed = CallManager(base::Background(), calls_.get(), "Unsubscribe"); !unsubscribed) {
      unsubscribe_err_ = unsubscribed.error();
    }
    calls_.reset();
  });
  // Only the first call reports.
  base::Error err = std::move(unsubscribe_err_);
  unsubscribe_err_ = {};
  if (err) return base::Fail(err);
  return {};
}

base::Expected<PropertyMap> SystemdSource::GetAll(const base::Context& ctx, const std::string& path,
                                                  const char* interface) {
  auto call = NewCall(calls_.get(), path.c_str(), kPropertiesInterface, "GetAll");
  if (!call) return base::Fail(call.error());
  if (int r = SdBus().sd_bus_message_append(call->get(), "s", interface); r < 0) {
    return base::Fail(BusErrno("make GetAll call", r));
  }
  auto reply = Call(ctx, calls_.get(), call->get());
  if (!reply) return base::Fail(reply.error());
  return ReadPropertyMap(reply->get());
}

base::Expected<std::optional<Unit>> SystemdSource::ReadUnit(const base::Context& ctx, const std::string& name,
                                                            const std::string& path) {
  auto unit_props = GetAll(ctx, path, kUnitInterface);
  if (!unit_props) return base::Fail(base::Errorf("read unit {}: {}", name, unit_props.error()));
  // Loading a name the manager has no file for gives a placeholder object:
  // "not-found" and "inactive". A unit still running (or failed) when its
  // file went and the manager reloaded is "not-found" too, but not absent.
  if (StringValue(*unit_props, "LoadState") == "not-found" &&
      StringValue(*unit_props, "ActiveState") == "inactive") {
    return std::nullopt;
  }
  auto service_props = GetAll(ctx, path, kServiceInterface);
  if (!service_props) return base::Fail(base::Errorf("read service {}: {}", name, service_props.error()));

  Unit u;
  u.name = name;
  u.load_state = StringValue(*unit_props, "LoadState");
  u.active_state = StringValue(*unit_props, "ActiveState");
  u.sub_state = StringValue(*unit_props, "SubState");
  u.result = StringValue(*service_props, "Result");
  u.exec_main_code = Int32Value(*service_props, "ExecMainCode");
  u.exec_main_status = Int32Value(*service_props, "ExecMainStatus");
  u.n_restarts = Uint32Value(*service_props, "NRestarts");
  u.command = CommandOf(Uint32Value(*service_props, "MainPID"));

  std::vector<std::string> files = {StringValue(*unit_props, "FragmentPath")};
  if (const std::vector<std::string>* drop_ins = StringListValue(*unit_props, "DropInPaths")) {
    files.insert(files.end(), drop_ins->begin(), drop_ins->end());
  }
  auto hash = HashUnitFiles(std::move(files));
  if (!hash) return base::Fail(base::Errorf("hash unit {}: {}", name, hash.error()));
  u.unit_hash = std::move(*hash);
  return std::optional<Unit>(std::move(u));
}

base::Expected<std::vector<Unit>> SystemdSource::Snapshot(const base::Context& ctx) {
  std::vector<Unit> units;
  for (const std::string& name : units_) {
    // LoadUnit, not GetUnit: the manager drops the object of a stopped
    // unit that nothing references, and only loading it again tells its
    // inactive state from a unit that does not exist.
    auto call = NewCall(calls_.get(), kManagerPath, kManagerInterface, "LoadUnit");
    if (!call) return base::Fail(call.error());
    if (int r = SdBus().sd_bus_message_append(call->get(), "s", name.c_str()); r < 0) {
      return base::Fail(BusErrno("make LoadUnit call", r));
    }
    auto reply = Call(ctx, calls_.get(), call->get());
    if (!reply) {
      if (UnitIsAbsent(reply.error())) continue;
      return base::Fail(base::Errorf("get unit {}: {}", name, reply.error()));
    }
    const char* path = nullptr;
    if (int r = SdBus().sd_bus_message_read(reply->get(), "o", &path); r <= 0) {
      base::Error cause = r < 0 ? BusErrno("read object path", r) : base::Error::New("no object path in the answer");
      return base::Fail(base::Errorf("decode unit {} path: {}", name, cause));
    }
    auto unit = ReadUnit(ctx, name, path);
    if (!unit) return base::Fail(unit.error());
    if (!*unit) continue;
    Hold(ctx, path);
    units.push_back(std::move(**unit));
  }
  return units;
}

void SystemdSource::Hold(const base::Context& ctx, const std::string& path) {
  if (held_.contains(path)) return;
  auto call = NewCall(calls_.get(), path.c_str(), kUnitInterface, "Ref");
  if (!call) return;
  // Without the reference each snapshot would load a collected unit
  // anew, and the signals of its loading and collection would call for
  // the next snapshot, for ever. A refusal only costs that churn.
  if (Call(ctx, calls_.get(), call->get())) held_.insert(path);
}

OpenSource SourceOpener(OpenBus open_bus) {
  return [open_bus = std::move(open_bus)](const base::Context& ctx,
                                          const Settings& settings) -> base::Expected<std::unique_ptr<Source>> {
    auto source = SystemdSource::Open(ctx, settings.units, open_bus);
    if (!source) return base::Fail(source.error());
    return std::unique_ptr<Source>(std::move(*source));
  };
}

base::Expected<std::unique_ptr<Source>> OpenPlatformSource(const base::Context& ctx, const Settings& settings) {
  return SourceOpener(OpenSystemBus)(ctx, settings);
}

}  // namespace rarada::sensor::servicewatch
