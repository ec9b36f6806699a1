// The source and the watcher against a real systemd manager, PID 1 of
// namespaces the test makes, with real units started, stopped, collected,
// failing, restarting and losing their files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "sensor/observe/canonical_hash.h"
#include "sensor/servicewatch/systemd_source.h"
#include "sensor/servicewatch/unit_files.h"
#include "sensor/servicewatch/watcher.h"
#include "tests/support/wait_until.h"
#include "tests/support/mountinfo.h"
#include "tests/support/real_systemd.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_dir.h"

namespace rarada::sensor::servicewatch {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;
using testing::Mount;
using testing::MountsOf;
using testing::RealSystemd;

constexpr const char* kSleeper = "[Unit]\nDefaultDependencies=no\n[Service]\nExecStart=/bin/sleep infinity\n";
constexpr const char* kFailing = "[Unit]\nDefaultDependencies=no\n[Service]\nExecStart=/bin/sh -c 'exit 3'\n";
// Ends with an error about every 300 ms and is started again 100 ms later.
constexpr const char* kLooping =
    "[Unit]\nDefaultDependencies=no\nStartLimitIntervalSec=0\n[Service]\nExecStart=/bin/sh -c 'sleep 0.3; exit 1'\n"
    "Restart=always\nRestartSec=100ms\n";

// The manager's state, asked through busctl: not too often, and with a
// bound a loaded machine meets.
bool ManagerEventually(const std::function<bool()>& done) { return WaitUntil(done, 60s, 50ms); }

class RealSystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string missing = RealSystemd::Unavailable(); !missing.empty()) GTEST_SKIP() << missing;
    auto started = RealSystemd::Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    systemd_ = std::move(*started);
    std::printf("systemd ready %lld ms after the namespaces were made\n",
                static_cast<long long>(systemd_->startup().count()));
  }

  void Write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(systemd_->WriteUnit(name, text).has_value());
  }
  void Manager(const std::string& method, std::vector<std::string> args) {
    auto done = systemd_->Manager(method, args);
    ASSERT_TRUE(done.has_value()) << method << ": " << done.error().Text();
  }
  void Start(const std::string& unit) { Manager("StartUnit", {"ss", unit, "replace"}); }
  void Stop(const std::string& unit) { Manager("StopUnit", {"ss", unit, "replace"}); }
  bool ActiveStateIs(const std::string& unit, const std::string& state) {
    auto got = systemd_->UnitProperty(unit, "org.freedesktop.systemd1.Unit", "ActiveState");
    return got && *got == "s \"" + state + "\"";
  }
  // The manager has collected the unit: asking for it without loading fails.
  bool Collected(const std::string& unit) {
    auto got = systemd_->Manager("GetUnit", {"s", unit});
    return !got && got.error().Text().find("not loaded") != std::string::npos;
  }
  OpenSource Opener() const {
    return SourceOpener([address = systemd_->bus_address()] { return OpenBusAt(address); });
  }
  void Inside(const std::function<void()>& fn) {
    auto ran = systemd_->RunInside(fn);
    ASSERT_TRUE(ran.has_value()) << ran.error().Text();
  }

  std::unique_ptr<RealSystemd> systemd_;
};

const Unit* Find(const std::vector<Unit>& units, const std::string& name) {
  for (const Unit& u : units) {
    if (u.name == name) return &u;
  }
  return nullptr;
}

TEST_F(RealSystemdTest, TheSourceReadsRunningStoppedFailedAndFilelessUnits) {
  Write("web.service", kSleeper);
  Write("idle.service", kSleeper);
  Write("fail.service", kFailing);
  Write("gone.service", kSleeper);
  Manager("Reload", {});
  Start("web.service");
  Start("gone.service");
  Start("idle.service");
  Start("fail.service");
  ASSERT_TRUE(ManagerEventually(
      [&] { return ActiveStateIs("web.service", "active") && ActiveStateIs("idle.service", "active"); }));
  ASSERT_TRUE(ManagerEventually([&] { return ActiveStateIs("fail.service", "failed"); }));
  Stop("idle.service");
  ASSERT_TRUE(ManagerEventually([&] { return Collected("idle.service"); }));  // what GetUnit would call absent
  std::filesystem::remove(systemd_->unit_dir() + "/gone.service");

  Inside([&] {
    auto source = SystemdSource::Open(base::Background(),
                                      {"absent.service", "fail.service", "gone.service", "idle.service", "web.service"},
                                      [address = systemd_->bus_address()] { return OpenBusAt(address); });
    ASSERT_TRUE(source.has_value()) << source.error().Text();
    auto units = (*source)->Snapshot(base::Background());
    ASSERT_TRUE(units.has_value()) << units.error().Text();
    EXPECT_EQ(units->size(), 4u);  // the unit without a file is left out
    EXPECT_EQ(Find(*units, "absent.service"), nullptr);

    const Unit* web = Find(*units, "web.service");
    ASSERT_NE(web, nullptr);
    EXPECT_EQ(web->load_state, "loaded");
    EXPECT_EQ(web->active_state, "active");
    EXPECT_EQ(web->sub_state, "running");
    EXPECT_EQ(web->command, "sleep");  // its main process as the manager numbers it
    EXPECT_EQ(web->unit_hash, observe::CanonicalHash({systemd_->unit_dir() + "/web.service", kSleeper}));

    const Unit* idle = Find(*units, "idle.service");
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(idle->active_state, "inactive");
    EXPECT_EQ(idle->sub_state, "dead");
    EXPECT_EQ(idle->result, "success");
    EXPECT_EQ(idle->command, "");
    EXPECT_EQ(idle->unit_hash, observe::CanonicalHash({systemd_->unit_dir() + "/idle.service", kSleeper}));

    const Unit* fail = Find(*units, "fail.service");
    ASSERT_NE(fail, nullptr);
    EXPECT_EQ(fail->active_state, "failed");
    EXPECT_EQ(fail->result, "exit-code");
    EXPECT_EQ(fail->exec_main_status, 3);

    const Unit* gone = Find(*units, "gone.service");
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->active_state, "active");
    EXPECT_EQ(gone->unit_hash,
              observe::CanonicalHash({kMissingUnitFileMarker, systemd_->unit_dir() + "/gone.service"}));

    // Held by the source, the stopped unit stays loaded for the next read.
    EXPECT_FALSE(Collected("idle.service"));

    // Reloaded, the manager finds no file for the running unit; it runs on.
    Manager("Reload", {});
    auto reloaded = (*source)->Snapshot(base::Background());
    ASSERT_TRUE(reloaded.has_value()) << reloaded.error().Text();
    gone = Find(*reloaded, "gone.service");
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->load_state, "not-found");
    EXPECT_EQ(gone->active_state, "active");
    EXPECT_EQ(reloaded->size(), 4u);

    // Reading holds the units, so a read calls for no further one: once
    // the signals of the reads so far have passed, one more read is met
    // by none. A read that called for more would be met by a signal every
    // time; a busy machine may deliver one of the earlier signals late, so
    // the read is tried a few times and one of them must be met by none.
    const base::Chan<Notification> notes = (*source)->Notifications();
    auto quiet = [&](base::Duration d) {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), d);
      return !notes.Recv(ctx).has_value();
    };
    constexpr int kReads = 3;
    bool a_read_met_by_none = false;
    for (int read = 0; read < kReads && !a_read_met_by_none; ++read) {
      ASSERT_TRUE(WaitUntil([&] { return quiet(500ms); }, 20s));
      ASSERT_TRUE((*source)->Snapshot(base::Background()).has_value());
      a_read_met_by_none = quiet(1s);
    }
    EXPECT_TRUE(a_read_met_by_none) << "each of " << kReads << " reads was followed by a signal";
    EXPECT_TRUE((*source)->Close().has_value());
  });
}

// A tmpfs of the host's, mounted for the test's length.
class HostMount {
 public:
  HostMount() : ok_(::mount("rarada-host", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") == 0) {}
  ~HostMount() {
    if (ok_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  HostMount(const HostMount&) = delete;
  HostMount& operator=(const HostMount&) = delete;
  bool ok() const { return ok_; }
  std::string Device() const {
    for (const Mount& m : MountsOf("/proc/self/mountinfo")) {
      if (m.point == dir_.path()) return m.device;
    }
    return "";
  }

 private:
  testing::TempDir dir_{"rarada-host-mount"};
  bool ok_;
};

// The manager starts from a copy of the test's mounts; it must give them
// all up, so that it keeps none of the host's file systems busy and
// writes to none of its devices, and it must take everything of its own
// away when it goes.
TEST(RealSystemdIsolationTest, TheManagerHoldsNoMountOfTheHostAndLeavesNothingBehind) {
  if (std::string missing = RealSystemd::Unavailable(); !missing.empty()) GTEST_SKIP() << missing;
  HostMount host;
  ASSERT_TRUE(host.ok()) << errno;
  const std::string host_device = host.Device();
  ASSERT_FALSE(host_device.empty());
  std::string proc_device;
  for (const Mount& m : MountsOf("/proc/self/mountinfo")) {
    if (m.point == "/proc") proc_device = m.device;
  }

  std::string dir, cgroup;
  {
    auto started = RealSystemd::Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    const RealSystemd& sd = **started;
    dir = std::filesystem::path(sd.unit_dir()).parent_path().string();
    cgroup = sd.cgroup();
    const std::vector<Mount> inside = MountsOf("/proc/" + std::to_string(sd.manager_pid()) + "/mountinfo");
    ASSERT_FALSE(inside.empty());
    for (const Mount& m : inside) {
      SCOPED_TRACE(m.point);
      EXPECT_NE(m.device, host_device);
      EXPECT_NE(m.device, proc_device);  // its /proc is of its own PID namespace
      EXPECT_NE(m.type, "devtmpfs");     // the host's devices, its console among them
    }
    auto in_view = [&](const std::string& point) {
      for (const Mount& m : inside) {
        if (m.point == point) return true;
      }
      return false;
    };
    EXPECT_TRUE(in_view("/usr"));
    EXPECT_TRUE(in_view(dir));
  }
  // Gone with the object: its processes (a cgroup with any cannot be
  // removed), its directory, and every mount that names it.
  EXPECT_FALSE(std::filesystem::exists(cgroup)) << cgroup;
  EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
  for (const Mount& m : MountsOf("/proc/self/mountinfo")) {
    EXPECT_EQ(m.point.find(dir), std::string::npos) << m.point;
    EXPECT_EQ(m.root.find(dir), std::string::npos) << m.root;
  }
}

std::string Key(const Observation& o, const std::string& key) {
  auto it = o.keys.find(key);
  if (it == o.keys.end()) return "-";
  return it->second.IsString() ? it->second.AsString() : std::to_string(it->second.AsInt());
}

bool Has(const std::vector<Observation>& seen, const std::string& unit, const std::string& change) {
  for (const Observation& o : seen) {
    if (Key(o, "unit") == unit && Key(o, "change") == change) return true;
  }
  return false;
}

TEST_F(RealSystemdTest, TheWatcherFollowsRealUnitsFromItsBaselineOn) {
  Write("web.service", kSleeper);
  Write("idle.service", kSleeper);
  Write("fail.service", kFailing);
  Write("gone.service", kSleeper);
  Write("loop.service", kLooping);
  Manager("Reload", {});
  for (const char* unit : {"web.service", "idle.service", "fail.service", "gone.service"}) Start(unit);
  ASSERT_TRUE(ManagerEventually([&] { return ActiveStateIs("idle.service", "active"); }));
  ASSERT_TRUE(ManagerEventually([&] { return ActiveStateIs("fail.service", "failed"); }));
  Stop("idle.service");
  ASSERT_TRUE(ManagerEventually([&] { return Collected("idle.service"); }));
  // A package upgrade took the file of a running service away.
  std::filesystem::remove(systemd_->unit_dir() + "/gone.service");

  testing::TempDir state("rarada-state", systemd_->shared_dir());
  Inside([&] {
    Watcher registered(Opener(), base::SystemClock());
    base::ValueList names;
    for (const char* n : {"absent.service", "fail.service", "gone.service", "idle.service", "loop.service",
                          "web.service"}) {
      names.emplace_back(n);
    }
    auto made = registered.Configure(Config{"services",
                                            base::ValueMap{{"units", names},
                                                           {"reconcile_every", "1s"},
                                                           // Two restarts within ten seconds: a
                                                           // loaded machine starts a shell slowly.
                                                           {"restart_threshold", std::int64_t{2}},
                                                           {"restart_window", "10s"}},
                                            state.path()});
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    testing::RecordingEmitter emitter;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    base::Expected<void> result;
    std::jthread run([&, ctx = ctx] { result = (*made)->Run(ctx, emitter); });
    auto seen = [&] { return emitter.Seen(); };

    // The agent starts: every unit with a file (and the one that lost it)
    // is counted, the stopped and collected one too.
    ASSERT_TRUE(emitter.WaitFor(1));
    const Observation baseline = seen()[0];
    EXPECT_EQ(baseline.kind, "service-baseline");
    EXPECT_EQ(Key(baseline, "units"), "5");
    EXPECT_EQ(Key(baseline, "active"), "2");
    EXPECT_EQ(Key(baseline, "failed"), "1");

    // A stop reads as the inactive state, not as a unit that went away.
    Stop("web.service");
    ASSERT_TRUE(emitter.WaitUntil([&](const auto& s) { return Has(s, "web.service", "inactive"); }))
        << ::testing::PrintToString(seen().size());
    for (const Observation& o : seen()) {
      if (Key(o, "unit") != "web.service" || Key(o, "change") != "inactive") continue;
      EXPECT_EQ(Key(o, "active_before"), "active");
      EXPECT_EQ(Key(o, "active_after"), "inactive");
      EXPECT_EQ(sensor::StatusText(o.status), "degraded");
    }

    // A restart loop, then the service stopped: the loop ends.
    Start("loop.service");
    ASSERT_TRUE(emitter.WaitUntil([&](const auto& s) { return Has(s, "loop.service", "restart-loop"); }, 120s));
    Stop("loop.service");
    ASSERT_TRUE(emitter.WaitUntil([&](const auto& s) { return Has(s, "loop.service", "restart-loop-recovered"); },
                                  120s));

    // An edit of a unit file, once the manager has read it again.
    Write("idle.service", std::string(kSleeper) + "Nice=5\n");
    Manager("Reload", {});
    ASSERT_TRUE(emitter.WaitUntil([&](const auto& s) { return Has(s, "idle.service", "unit-files-changed"); }));

    cancel();
    run.join();
    // A re-read the stop cut short ends Run with the context's own error.
    EXPECT_TRUE(result.has_value() || base::Is(result.error(), base::ErrCanceled())) << result.error().Text();
    for (const Observation& o : seen()) {
      EXPECT_NE(Key(o, "change"), "disappeared") << Key(o, "unit");
      EXPECT_NE(Key(o, "reason"), "snapshot-failed");
    }
  });
}

// `systemctl mask` is the manager's own way to switch a service off: the
// unit's file becomes a link to /dev/null. The masked unit is one unit's
// change; every other watched unit stays in view.
TEST_F(RealSystemdTest, AMaskedUnitIsItsOwnChangeAndTheOthersStayInView) {
  Write("t-mask.service", kSleeper);
  Write("t-simple.service", kSleeper);
  Manager("Reload", {});
  Start("t-mask.service");
  Start("t-simple.service");
  ASSERT_TRUE(ManagerEventually(
      [&] { return ActiveStateIs("t-mask.service", "active") && ActiveStateIs("t-simple.service", "active"); }));
  auto systemctl = [&](std::vector<std::string> args) {
    auto done = systemd_->Systemctl(args);
    ASSERT_TRUE(done.has_value()) << ::testing::PrintToString(args) << ": " << done.error().Text();
  };

  testing::TempDir state("rarada-state", systemd_->shared_dir());
  Inside([&] {
    Watcher registered(Opener(), base::SystemClock());
    auto made = registered.Configure(Config{
        "services",
        base::ValueMap{{"units", base::ValueList{"t-mask.service", "t-simple.service"}}, {"reconcile_every", "1s"}},
        state.path()});
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    testing::RecordingEmitter emitter;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    base::Expected<void> result;
    std::jthread run([&, ctx = ctx] { result = (*made)->Run(ctx, emitter); });
    ASSERT_TRUE(emitter.WaitFor(1));
    EXPECT_EQ(Key(emitter.Seen()[0], "units"), "2");

    systemctl({"mask", "--runtime", "t-mask.service"});
    systemctl({"daemon-reload"});
    ASSERT_TRUE(ManagerEventually([&] {
      auto got = systemd_->UnitProperty("t-mask.service", "org.freedesktop.systemd1.Unit", "LoadState");
      return got && *got == "s \"masked\"";
    }));
    ASSERT_TRUE(emitter.WaitUntil([&](const auto& s) { return Has(s, "t-mask.service", "unit-files-changed"); }));
    // With the mask in place, the other unit's stop and start are told.
    systemctl({"stop", "t-simple.service"});
    ASSERT_TRUE(emitter.WaitUntil([&](const auto& s) { return Has(s, "t-simple.service", "inactive"); }));
    systemctl({"start", "t-simple.service"});
    ASSERT_TRUE(emitter.WaitUntil([&](const auto& s) { return Has(s, "t-simple.service", "active"); }));
    const std::size_t masked = emitter.Seen().size();
    systemctl({"unmask", "--runtime", "t-mask.service"});
    systemctl({"daemon-reload"});
    ASSERT_TRUE(emitter.WaitUntil([&](const auto& s) {
      for (std::size_t i = masked; i < s.size(); ++i) {
        if (Key(s[i], "unit") == "t-mask.service" && Key(s[i], "change") == "unit-files-changed") return true;
      }
      return false;
    }));

    cancel();
    run.join();
    EXPECT_TRUE(result.has_value() || base::Is(result.error(), base::ErrCanceled())) << result.error().Text();
    for (const Observation& o : emitter.Seen()) {
      EXPECT_NE(Key(o, "reason"), "snapshot-failed");
      EXPECT_NE(Key(o, "change"), "disappeared") << Key(o, "unit");
      if (Key(o, "unit") == "t-simple.service" && Key(o, "change") == "inactive") {
        EXPECT_EQ(Key(o, "active_before"), "active");
        EXPECT_EQ(Key(o, "active_after"), "inactive");
      }
    }
  });
}

}  // namespace
}  // namespace rarada::sensor::servicewatch
