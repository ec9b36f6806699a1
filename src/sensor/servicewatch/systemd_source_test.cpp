#include "sensor/servicewatch/systemd_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "sensor/observe/canonical_hash.h"
#include "sensor/servicewatch/unit_files.h"
#include "tests/support/fake_systemd.h"
#include "tests/support/temp_dir.h"

namespace rarada::sensor::servicewatch {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::FakeSystemd;
using testing::FakeUnit;

void Write(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class SystemdSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::StartManagerOnTestBus();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    bus_ = std::move(started->bus);
    fake_ = std::move(started->manager);
  }

  OpenBus Opener() const {
    return [address = bus_->address()] { return OpenBusAt(address); };
  }
  std::unique_ptr<SystemdSource> Open(std::vector<std::string> units) {
    auto source = SystemdSource::Open(base::Background(), std::move(units), Opener());
    EXPECT_TRUE(source.has_value()) << source.error().Text();
    return source ? std::move(*source) : nullptr;
  }
  // The unit with a fragment in the test's directory.
  FakeUnit WithFragment(const std::string& name, std::string_view text = "[Service]\nExecStart=/bin/true\n") {
    FakeUnit u;
    u.name = name;
    u.fragment_path = tmp_.path() + "/" + name;
    Write(u.fragment_path, text);
    return u;
  }

  testing::TempDir tmp_;
  std::unique_ptr<testing::TestBus> bus_;
  std::unique_ptr<FakeSystemd> fake_;
};

TEST_F(SystemdSourceTest, ReadsEachKnownUnitInOrderAndLeavesOutTheUnknown) {
  testing::SleepingProcess child;
  ASSERT_GT(child.pid(), 0u);
  testing::SleepingProcess gone;
  const std::uint32_t gone_pid = gone.pid();
  gone.Reap();

  FakeUnit web = WithFragment("web.service");
  web.drop_in_paths = {tmp_.path() + "/web.service.d/b.conf", tmp_.path() + "/web.service.d/a.conf"};
  Write(web.drop_in_paths[0], "[Service]\nNice=5\n");
  Write(web.drop_in_paths[1], "[Unit]\nDescription=web\n");
  web.active_state = "failed";
  web.sub_state = "failed";
  web.result = "exit-code";
  web.exec_main_code = 1;
  web.exec_main_status = 3;
  web.n_restarts = 4;
  web.main_pid = child.pid();
  fake_->SetUnit(web);

  FakeUnit odd;  // no files, a counter of the wrong type, a main process that is gone
  odd.name = "odd.service";
  odd.n_restarts = 7;
  odd.n_restarts_as_uint64 = true;
  odd.main_pid = gone_pid;
  fake_->SetUnit(odd);
  fake_->FailLoadUnit("broken.service", "org.freedesktop.systemd1.LoadFailed");
  FakeUnit stopped = WithFragment("stopped.service");  // collected by the manager: only loading shows it
  stopped.active_state = "inactive";
  stopped.sub_state = "dead";
  fake_->SetUnit(stopped);

  auto source = Open({"absent.service", "broken.service", "odd.service", "stopped.service", "web.service"});
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(fake_->Subscribes(), 1);
  auto units = source->Snapshot(base::Background());
  ASSERT_TRUE(units.has_value()) << units.error().Text();
  ASSERT_EQ(units->size(), 3u);
  EXPECT_EQ((*units)[1].name, "stopped.service");
  EXPECT_EQ((*units)[1].active_state, "inactive");
  EXPECT_EQ((*units)[1].sub_state, "dead");
  EXPECT_EQ((*units)[1].unit_hash, observe::CanonicalHash({stopped.fragment_path, "[Service]\nExecStart=/bin/true\n"}));

  // Each unit read is held once, however many snapshots; a name without
  // a unit is not.
  ASSERT_TRUE(source->Snapshot(base::Background()).has_value());
  EXPECT_EQ(fake_->Refs("web.service"), 1);
  EXPECT_EQ(fake_->Refs("stopped.service"), 1);
  EXPECT_EQ(fake_->Refs("absent.service"), 0);

  const Unit& o = (*units)[0];
  EXPECT_EQ(o.name, "odd.service");
  EXPECT_EQ(o.n_restarts, 0u);
  EXPECT_EQ(o.command, "");
  EXPECT_EQ(o.unit_hash, "");
  EXPECT_EQ(o.load_state, "loaded");
  EXPECT_EQ(o.active_state, "active");

  const Unit& w = (*units)[2];
  EXPECT_EQ(w.name, "web.service");
  EXPECT_EQ(w.load_state, "loaded");
  EXPECT_EQ(w.active_state, "failed");
  EXPECT_EQ(w.sub_state, "failed");
  EXPECT_EQ(w.result, "exit-code");
  EXPECT_EQ(w.exec_main_code, 1);
  EXPECT_EQ(w.exec_main_status, 3);
  EXPECT_EQ(w.n_restarts, 4u);
  EXPECT_EQ(w.command, "sleep");
  // Paths in byte order, each with its content: the drop-ins' listed order
  // does not matter.
  EXPECT_EQ(w.unit_hash,
            observe::CanonicalHash({web.fragment_path, "[Service]\nExecStart=/bin/true\n", web.drop_in_paths[1],
                                    "[Unit]\nDescription=web\n", web.drop_in_paths[0], "[Service]\nNice=5\n"}));
  EXPECT_TRUE(source->Close().has_value());
}

TEST_F(SystemdSourceTest, AnyOtherFailureFailsTheWholeSnapshot) {
  struct Case {
    std::string label;
    std::function<void(FakeUnit&)> spoil;
    std::string want;  // the error text, with {} for the fragment path
  };
  const std::vector<Case> cases = {
      {"LoadUnit refused",
       [&](FakeUnit&) { fake_->FailLoadUnit("x.service", "org.freedesktop.DBus.Error.AccessDenied"); },
       "get unit x.service: Unit x.service refused by the test."},
      {"Unit properties refused", [](FakeUnit& u) { u.get_all_error = "org.freedesktop.DBus.Error.AccessDenied"; },
       "read unit x.service: Properties of x.service refused by the test."},
      {"fragment under a file",
       [](FakeUnit& u) { u.fragment_path += "/inside"; },
       "hash unit x.service: stat {}: Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fake_->FailLoadUnit("x.service", "");
    FakeUnit u = WithFragment("x.service");
    std::filesystem::remove_all(u.fragment_path);
    Write(u.fragment_path, "[Service]\n");
    c.spoil(u);
    fake_->SetUnit(u);
    auto source = Open({"x.service"});
    ASSERT_NE(source, nullptr);
    auto units = source->Snapshot(base::Background());
    ASSERT_FALSE(units.has_value());
    std::string want = c.want;
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, u.fragment_path);
    EXPECT_EQ(units.error().Text(), want);
  }
}

TEST_F(SystemdSourceTest, AUnitFileGoneMaskedOrUnsafeIsAChangeOfItsOwnUnitsFilesAlone) {
  struct Case {
    std::string label;
    std::function<void(const std::string& fragment)> spoil;
    std::string_view marker;
  };
  const std::vector<Case> cases = {
      {"deleted", [](const std::string& f) { std::filesystem::remove(f); }, kMissingUnitFileMarker},
      {"masked",
       [](const std::string& f) {
         std::filesystem::remove(f);
         std::filesystem::create_symlink("/dev/null", f);
       },
       kMaskedUnitFileMarker},
      {"a directory",
       [](const std::string& f) {
         std::filesystem::remove(f);
         std::filesystem::create_directory(f);
       },
       kUnsafeUnitFileMarker},
      {"a FIFO",
       [](const std::string& f) {
         std::filesystem::remove(f);
         ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
       },
       kUnsafeUnitFileMarker},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeUnit x = WithFragment("x.service", "[Service]\n");
    x.drop_in_paths = {tmp_.path() + "/x.service.d/a.conf"};
    Write(x.drop_in_paths[0], "[Unit]\n");
    FakeUnit y = WithFragment("y.service", "[Service]\n");
    fake_->SetUnit(x);
    fake_->SetUnit(y);
    auto source = Open({"x.service", "y.service"});
    ASSERT_NE(source, nullptr);
    auto before = source->Snapshot(base::Background());
    ASSERT_TRUE(before.has_value()) << before.error().Text();

    c.spoil(x.fragment_path);
    auto after = source->Snapshot(base::Background());
    ASSERT_TRUE(after.has_value()) << after.error().Text();
    ASSERT_EQ(after->size(), 2u);
    EXPECT_EQ((*after)[0].unit_hash,
              observe::CanonicalHash({c.marker, x.fragment_path, x.drop_in_paths[0], "[Unit]\n"}));
    EXPECT_NE((*after)[0].unit_hash, (*before)[0].unit_hash);
    EXPECT_EQ((*after)[1], (*before)[1]);
    std::filesystem::remove_all(x.fragment_path);
  }
}

TEST_F(SystemdSourceTest, OnlyUnitSignalsFromTheManagerBecomeNotifications) {
  auto source = Open({"web.service"});
  ASSERT_NE(source, nullptr);
  const base::Chan<Notification> notes = source->Notifications();
  // Neither the manager's own object nor another client's signal counts;
  // a unit that is not configured does. The stranger's signal is routed
  // before the manager's (a round trip follows it), so had it matched it
  // would come first.
  ASSERT_TRUE(testing::EmitAsStranger(bus_->address(), FakeSystemd::UnitPath("web.service")).has_value());
  ASSERT_TRUE(fake_->EmitPropertiesChanged("/org/freedesktop/systemd1").has_value());
  ASSERT_TRUE(fake_->EmitPropertiesChanged(FakeSystemd::UnitPath("other.service")).has_value());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  auto note = notes.Recv(ctx);
  ASSERT_TRUE(note.has_value()) << note.error().Text();
  EXPECT_EQ(note->loss, 0u);
  EXPECT_FALSE(note->err);
  // The signal after a second one shows nothing else was queued between.
  ASSERT_TRUE(fake_->EmitPropertiesChanged(FakeSystemd::UnitPath("web.service")).has_value());
  ASSERT_TRUE(notes.Recv(ctx).has_value());
  EXPECT_EQ(notes.Len(), 0u);
  cancel();
}

TEST_F(SystemdSourceTest, AFullQueueDropsAndTheNextDeliveredNotificationCarriesTheCount) {
  auto source = Open({"web.service"});
  ASSERT_NE(source, nullptr);
  ASSERT_TRUE(fake_->EmitPropertiesChanged(FakeSystemd::UnitPath("web.service"), 40).has_value());
  // What no notification marks: the forwarding task has seen all forty.
  const auto until = base::SteadyNow() + 30s;
  while (source->PendingLoss() < 8 && base::SteadyNow() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(source->PendingLoss(), 8u);
  const base::Chan<Notification> notes = source->Notifications();
  ASSERT_EQ(notes.Len(), SystemdSource::kQueueSize);
  for (std::size_t i = 0; i < SystemdSource::kQueueSize; ++i) {
    auto note = notes.TryRecv();
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->loss, 0u);
  }
  ASSERT_TRUE(fake_->EmitPropertiesChanged(FakeSystemd::UnitPath("web.service")).has_value());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  auto next = notes.Recv(ctx);
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  EXPECT_EQ(next->loss, 8u);
  EXPECT_EQ(source->PendingLoss(), 0u);
  cancel();
}

TEST_F(SystemdSourceTest, CloseUnsubscribesOnceAndClosesTheQueue) {
  auto source = Open({"web.service"});
  ASSERT_NE(source, nullptr);
  EXPECT_TRUE(source->Close().has_value());
  EXPECT_TRUE(source->Notifications().Closed());
  EXPECT_EQ(fake_->Unsubscribes(), 1);
  EXPECT_TRUE(source->Close().has_value());
  EXPECT_EQ(fake_->Unsubscribes(), 1);
}

TEST_F(SystemdSourceTest, AnUnsubscribeFailureIsReportedByTheFirstClose) {
  auto source = Open({"web.service"});
  ASSERT_NE(source, nullptr);
  fake_.reset();  // the manager leaves the bus
  auto closed = source->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_THAT(closed.error().Text(), HasSubstr("org.freedesktop.systemd1"));
  EXPECT_TRUE(source->Notifications().Closed());
  EXPECT_TRUE(source->Close().has_value());
}

TEST_F(SystemdSourceTest, OpenFailuresComeBackUnchanged) {
  auto refused = SystemdSource::Open(base::Background(), {"web.service"},
                                     [] { return base::Expected<Bus>(base::Fail("no bus here")); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "no bus here");

  fake_.reset();  // nobody answers Subscribe
  auto unanswered = SystemdSource::Open(base::Background(), {"web.service"}, Opener());
  ASSERT_FALSE(unanswered.has_value());
  const BusError* e = base::As<BusError>(unanswered.error());
  ASSERT_NE(e, nullptr) << unanswered.error().Text();
  EXPECT_EQ(e->name, "org.freedesktop.DBus.Error.ServiceUnknown");
}

TEST_F(SystemdSourceTest, AMethodCallEndsWithItsContext) {
  fake_->SetUnit(WithFragment("web.service"));
  auto source = Open({"web.service"});
  ASSERT_NE(source, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto units = source->Snapshot(ctx);
  ASSERT_FALSE(units.has_value());
  EXPECT_THAT(units.error().Text(), HasSubstr("context canceled"));
}

}  // namespace
}  // namespace rarada::sensor::servicewatch
