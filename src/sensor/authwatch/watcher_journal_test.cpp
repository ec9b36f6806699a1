// The watcher over real journal files, read through libsystemd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/fake_clock.h"
#include "sensor/authwatch/journal_source.h"
#include "sensor/authwatch/state.h"
#include "sensor/authwatch/watcher.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_journal.h"
#include "tests/support/wait_until.h"

namespace rarada::sensor::authwatch {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Fields = testing::TestJournal::Fields;

constexpr const char* kSshd = "/usr/sbin/sshd";

Fields Sshd(std::string message) {
  return {{"_EXE", kSshd},
          {"_SYSTEMD_UNIT", "ssh.service"},
          {"_TRANSPORT", "syslog"},
          {"SYSLOG_IDENTIFIER", "sshd"},
          {"MESSAGE", std::move(message)}};
}

class Recorder final : public Emitter {
 public:
  base::Expected<void> Emit(const base::Context& ctx, Observation o) override { return seen.Send(ctx, std::move(o)); }
  // "<kind> <keys...>" of the next observation, or "none" after a long wait.
  std::string Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
    auto o = seen.Recv(ctx);
    if (!o) return "none";
    std::string brief = o->kind;
    for (const auto& [key, value] : o->keys) {
      brief += " " + key + "=" + (value.IsString() ? value.AsString() : std::to_string(value.AsInt()));
    }
    return brief;
  }
  base::Chan<Observation> seen{256};
};

// The watcher's source over the journal files in `dir`.
OpenSource JournalAt(const std::string& dir, base::FakeClock& clock) {
  return [dir, &clock](const base::Context& ctx, const Settings& settings,
                       const std::string& cursor) -> base::Expected<std::unique_ptr<Source>> {
    JournalOptions options;
    options.directory = dir;
    options.clock = &clock;
    auto source = JournalSource::Open(ctx, settings, cursor, options);
    if (!source) return base::Fail(source.error());
    return std::unique_ptr<Source>(std::move(*source));
  };
}

Config AuthConfig(const std::string& state_dir) {
  base::ValueMap with = {
      {"adapters", base::ValueList{base::ValueMap{
                       {"provider", "openssh"}, {"executable", kSshd}, {"contract", "debian13"}}}},
      {"account_categories", base::ValueMap{{"alice", "human"}}}};
  return Config{"auth", with, state_dir};
}

class Running {
 public:
  // Emits to its own recorder, or to `emitter` when given.
  Running(const std::string& journal_dir, const std::string& state_dir, base::FakeClock& clock,
          Emitter* emitter = nullptr) {
    Watcher registered(JournalAt(journal_dir, clock), clock);
    auto made = registered.Configure(AuthConfig(state_dir));
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    if (!made) return;
    sensor_ = *made;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    Emitter& to = emitter ? *emitter : recorder;
    thread_ = std::jthread([this, ctx = ctx, &to] { result_ = sensor_->Run(ctx, to); });
  }
  ~Running() { Stop(); }
  base::Expected<void> Stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

  Recorder recorder;

 private:
  std::shared_ptr<Sensor> sensor_;
  base::CancelFunc cancel_;
  std::jthread thread_;
  base::Expected<void> result_;
};

TEST(AuthWatcherJournalTest, ReportsLoginsWrittenToTheJournalAndResumesAfterItsCursor) {
  testing::TestJournal journal;
  testing::TempDir state;
  base::FakeClock clock;
  ASSERT_TRUE(journal.Append("system", {{{"_EXE", "/usr/bin/cron"}, {"MESSAGE", "tick"}}}).has_value());

  std::string cursor;
  {
    Running run(journal.Dir(), state.path(), clock);
    EXPECT_EQ(run.recorder.Next(), "authentication-baseline providers=1 seen_prefixes=0");
    ASSERT_TRUE(journal
                    .Append("system", {Sshd("Failed password for alice from 192.0.2.17 port 50514 ssh2"),
                                       Sshd("Failed password for alice from 192.0.2.18 port 50515 ssh2"),
                                       {{"_EXE", "/usr/bin/cron"}, {"MESSAGE", "tick"}},
                                       Sshd("Failed password for alice from 192.0.2.17 port 50516 ssh2"),
                                       Sshd("Accepted publickey for root from 2001:db8:1:2::5 port 22 ssh2: "
                                            "ED25519 SHA256:k")})
                    .has_value());
    EXPECT_EQ(run.recorder.Next(),
              "authentication-anomaly account_category=human change=repeated-failure count_window=3 "
              "provider=openssh remote_prefix=192.0.2.0/24");
    EXPECT_EQ(run.recorder.Next(),
              "authentication-anomaly account_category=root change=root-login count_window=1 provider=openssh "
              "remote_prefix=2001:db8:1:2::/64");
    EXPECT_EQ(run.recorder.Next(),
              "authentication-anomaly account_category=root change=new-origin count_window=1 provider=openssh "
              "remote_prefix=2001:db8:1:2::/64");
    ASSERT_TRUE(run.Stop().has_value());
    auto stored = LoadState(state.path() + "/auth.json", 256, 512);
    ASSERT_TRUE(stored.has_value()) << stored.error().Text();
    cursor = stored->cursor;
    EXPECT_EQ(stored->seen.size(), 1u);
  }

  // Written while the agent was stopped: read after the stored cursor,
  // and nothing before it again.
  ASSERT_TRUE(journal
                  .Append("system", {Sshd("Accepted publickey for root from 2001:db8:1:2::9 port 22 ssh2"),
                                     Sshd("Accepted password for alice from 203.0.113.40 port 22 ssh2")})
                  .has_value());
  Running again(journal.Dir(), state.path(), clock);
  EXPECT_EQ(again.recorder.Next(), "authentication-baseline providers=1 seen_prefixes=1");
  EXPECT_EQ(again.recorder.Next(),
            "authentication-anomaly account_category=root change=root-login count_window=1 provider=openssh "
            "remote_prefix=2001:db8:1:2::/64");
  EXPECT_EQ(again.recorder.Next(),
            "authentication-anomaly account_category=human change=new-origin count_window=1 provider=openssh "
            "remote_prefix=203.0.113.0/24");
  ASSERT_TRUE(again.Stop().has_value());
  EXPECT_EQ(again.recorder.seen.Len(), 0u);
  auto stored = LoadState(state.path() + "/auth.json", 256, 512);
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(stored->cursor, cursor);
  EXPECT_EQ(stored->seen.size(), 2u);
}

// Failed passwords from `origins` networks (numbered from `first`), `each`
// in a row from each, one second apart; every network's third failure is
// its anomaly.
std::vector<Fields> Burst(int origins, int each, int first = 0) {
  std::vector<Fields> out;
  for (int o = first; o < first + origins; ++o) {
    for (int n = 0; n < each; ++n) {
      out.push_back(Sshd("Failed password for alice from 10." + std::to_string(o / 256) + "." +
                         std::to_string(o % 256) + ".7 port " + std::to_string(40000 + n) + " ssh2"));
    }
  }
  return out;
}

// The remote prefix of each repeated-failure anomaly, with how often it came.
std::map<std::string, int> Alerted(const std::vector<Observation>& seen) {
  std::map<std::string, int> out;
  for (const Observation& o : seen) {
    if (o.kind != "authentication-anomaly") continue;
    EXPECT_EQ(o.keys.at("change").AsString(), "repeated-failure");
    ++out[o.keys.at("remote_prefix").AsString()];
  }
  return out;
}

std::string PrefixOf(int origin) {
  return "10." + std::to_string(origin / 256) + "." + std::to_string(origin % 256) + ".0/24";
}

std::size_t Count(const std::vector<Observation>& seen, const std::string& kind) {
  std::size_t n = 0;
  for (const Observation& o : seen) n += o.kind == kind ? 1 : 0;
  return n;
}

// Records until it has taken `anomalies` anomalies; the next one it holds
// until the run is stopped and then refuses, as an emitter whose context
// ended does. So the stop comes inside the burst, after a known number of
// anomalies, with the loop in the middle of an entry.
class HoldingEmitter final : public Emitter {
 public:
  explicit HoldingEmitter(std::size_t anomalies) : left_(anomalies) {}
  base::Expected<void> Emit(const base::Context& ctx, Observation o) override {
    if (o.kind == "authentication-anomaly") {
      if (left_ == 0) {
        holding_.store(true);
        ctx.Wait();
        return base::Fail(ctx.Err());
      }
      --left_;
    }
    return recorded.Emit(ctx, std::move(o));
  }
  bool holding() const { return holding_.load(); }

  testing::RecordingEmitter recorded;

 private:
  std::size_t left_;  // only the loop's task emits
  std::atomic<bool> holding_{false};
};

TEST(AuthWatcherJournalTest, ABurstWrittenAtOnceGivesEveryAnomalyAcrossARestartInItsMiddle) {
  struct Case {
    int origins;
    int each;  // 900 and 5,000 entries
  };
  for (const Case c : {Case{300, 3}, Case{500, 10}}) {
    SCOPED_TRACE(std::to_string(c.origins * c.each) + " entries");
    testing::TestJournal journal;
    testing::TempDir state("rarada-auth-state");
    base::FakeClock clock;
    ASSERT_TRUE(journal.Append("system", {{{"_EXE", "/usr/bin/cron"}, {"MESSAGE", "tick"}}}).has_value());

    // Stopped while the burst is being read, a third of the way in.
    const std::size_t part = static_cast<std::size_t>(c.origins) / 3;
    HoldingEmitter before(part);
    auto first = std::make_unique<Running>(journal.Dir(), state.path(), clock, &before);
    ASSERT_TRUE(before.recorded.WaitFor(1));  // the baseline: the source stands at the tail
    ASSERT_TRUE(journal.Append("system", Burst(c.origins, c.each)).has_value());
    ASSERT_TRUE(testing::WaitUntil([&] { return before.holding(); }, 300s));
    // The emission the stop cuts short ends Run with the context's own
    // error and no store; the entries since the last stored batch are read
    // again.
    const base::Expected<void> stopped = first->Stop();
    ASSERT_TRUE(stopped.has_value() || base::Is(stopped.error(), base::ErrCanceled())) << stopped.error().Text();
    EXPECT_EQ(Alerted(before.recorded.Seen()).size(), part);
    first.reset();

    testing::RecordingEmitter after;
    Running second(journal.Dir(), state.path(), clock, &after);
    const std::map<std::string, int> told = Alerted(before.recorded.Seen());
    ASSERT_TRUE(after.WaitUntil([&](const auto& seen) {
      std::map<std::string, int> both = told;
      both.merge(Alerted(seen));
      return both.size() >= static_cast<std::size_t>(c.origins);
    }, 300s)) << told.size() << " and " << Alerted(after.Seen()).size();
    ASSERT_TRUE(second.Stop().has_value());

    // Each network: none lost; told again only when its anomaly lay in the
    // one batch read again, which holds at most 1024 entries.
    std::map<std::string, int> all = Alerted(before.recorded.Seen());
    std::size_t again = 0;
    for (const auto& [prefix, times] : Alerted(after.Seen())) {
      again += all[prefix] > 0 ? 1 : 0;
      all[prefix] += times;
    }
    ASSERT_EQ(all.size(), static_cast<std::size_t>(c.origins));
    for (int o = 0; o < c.origins; ++o) {
      EXPECT_GE(all[PrefixOf(o)], 1) << PrefixOf(o);
      EXPECT_LE(all[PrefixOf(o)], 2) << PrefixOf(o);
    }
    EXPECT_LE(again, static_cast<std::size_t>(JournalSource::kDrainLimit / c.each + 1));
    // Nothing lost on the way: the only notice is that a wake read its
    // limit and read on.
    for (testing::RecordingEmitter* seen : {&before.recorded, &after}) {
      for (const Observation& o : seen->Seen()) {
        if (o.kind != "sensor-health") continue;
        EXPECT_EQ(o.keys.at("reason").AsString(), "source-drain-limited");
        EXPECT_EQ(o.keys.at("losses").AsInt(), 0);
      }
    }
    EXPECT_EQ(Count(after.Seen(), "authentication-baseline"), 1u);
  }
}

// Writes one line per observation to a pipe ("anomaly <prefix>" or the
// kind), so that what a process emitted survives its being killed; after
// `anomalies` anomalies it stops in the next one for good, in the middle
// of an entry, until it is killed.
class PipeEmitter final : public Emitter {
 public:
  PipeEmitter(int fd, std::size_t anomalies) : fd_(fd), left_(anomalies) {}
  base::Expected<void> Emit(const base::Context&, Observation o) override {
    std::string line = o.kind;
    if (o.kind == "authentication-anomaly") {
      if (left_ == 0) {
        for (;;) ::pause();
      }
      --left_;
      line = "anomaly " + o.keys.at("remote_prefix").AsString();
    }
    line += "\n";
    (void)!::write(fd_, line.data(), line.size());
    return {};
  }

 private:
  int fd_;
  std::size_t left_;
};

// The next line from `fd`, or empty when none came within a minute.
std::string ReadLine(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0 || ::read(fd, &c, 1) != 1) return "";
    if (c == '\n') return line;
    line += c;
  }
}

TEST(AuthWatcherJournalTest, KeepsUpWithALiveBruteForceAndMissesNothingAcrossAKill) {
  constexpr int kOrigins = 500;
  constexpr int kEach = 40;  // 20,000 failed passwords a burst
  testing::TestJournal journal;
  testing::TempDir state("rarada-auth-state");  // on disk: every store is flushed
  base::FakeClock clock;
  ASSERT_TRUE(journal.Append("system", {{{"_EXE", "/usr/bin/cron"}, {"MESSAGE", "tick"}}}).has_value());

  // The burst, written by systemd-journal-remote while the watcher reads
  // it; a root login after it marks its end.
  {
    testing::RecordingEmitter seen;
    Running run(journal.Dir(), state.path(), clock, &seen);
    ASSERT_TRUE(seen.WaitFor(1));
    std::vector<Fields> burst = Burst(kOrigins, kEach);
    burst.push_back(Sshd("Accepted password for root from 198.51.100.9 port 22 ssh2"));
    const auto began = base::SteadyNow();
    ASSERT_TRUE(journal.Append("system", burst).has_value());
    const auto written = base::SteadyNow();
    // The root login's second anomaly is the last thing the burst gives.
    auto root_login = [](const std::vector<Observation>& s) {
      for (const Observation& o : s) {
        if (o.kind == "authentication-anomaly" && o.keys.at("change").AsString() == "new-origin") return true;
      }
      return false;
    };
    ASSERT_TRUE(seen.WaitUntil(root_login, 600s));
    const double seconds = std::chrono::duration<double>(base::SteadyNow() - began).count();
    std::printf("authwatch read %zu journal entries in %.2f s: %.0f entries/s (systemd-journal-remote wrote them "
                "in %.2f s)\n",
                burst.size(), seconds, static_cast<double>(burst.size()) / seconds,
                std::chrono::duration<double>(written - began).count());
    const base::Expected<void> stopped = run.Stop();
    ASSERT_TRUE(stopped.has_value() || base::Is(stopped.error(), base::ErrCanceled())) << stopped.error().Text();
    std::map<std::string, int> alerted;
    for (const Observation& o : seen.Seen()) {
      if (o.kind == "authentication-anomaly" && o.keys.at("change").AsString() == "repeated-failure") {
        ++alerted[o.keys.at("remote_prefix").AsString()];
      }
      if (o.kind == "sensor-health") {
        EXPECT_EQ(o.keys.at("losses").AsInt(), 0) << o.keys.at("reason").AsString();
      }
    }
    ASSERT_EQ(alerted.size(), static_cast<std::size_t>(kOrigins));
    for (int o = 0; o < kOrigins; ++o) EXPECT_EQ(alerted[PrefixOf(o)], 1) << PrefixOf(o);
  }

  // A second burst, with the agent killed with SIGKILL in its middle: no
  // store at the end, the stored cursor is whatever it last wrote.
  int lines[2];
  ASSERT_EQ(::pipe(lines), 0);
  const std::size_t before_kill = kOrigins / 3;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(lines[0]);
    PipeEmitter emitter(lines[1], before_kill);
    auto made = Watcher(JournalAt(journal.Dir(), clock), clock).Configure(AuthConfig(state.path()));
    if (made) (void)(*made)->Run(base::Background(), emitter);
    const char failed[] = "failed\n";
    (void)!::write(lines[1], failed, sizeof failed - 1);
    ::_exit(1);
  }
  ::close(lines[1]);
  ASSERT_GT(child, 0);
  struct Reaper {
    pid_t pid;
    int fd;
    ~Reaper() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      ::close(fd);
    }
  } reaper{child, lines[0]};
  ASSERT_EQ(ReadLine(lines[0]), "authentication-baseline");
  ASSERT_TRUE(journal.Append("system", Burst(kOrigins, kEach, kOrigins)).has_value());
  std::map<std::string, int> alerted;
  for (std::size_t n = 0; n < before_kill;) {
    const std::string line = ReadLine(lines[0]);
    ASSERT_FALSE(line.empty() || line == "failed") << "after " << n << " anomalies";
    if (!line.starts_with("anomaly ")) continue;
    ++alerted[line.substr(8)];
    ++n;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  reaper.pid = -1;

  testing::RecordingEmitter after;
  const auto began = base::SteadyNow();
  Running again(journal.Dir(), state.path(), clock, &after);
  auto all_alerted = [&](const std::vector<Observation>& s) {
    std::map<std::string, int> union_ = alerted;
    for (const Observation& o : s) {
      if (o.kind == "authentication-anomaly") ++union_[o.keys.at("remote_prefix").AsString()];
    }
    return union_.size() >= static_cast<std::size_t>(kOrigins);
  };
  ASSERT_TRUE(after.WaitUntil(all_alerted, 600s));
  std::printf("after the kill the rest of the burst was read in %.2f s\n",
              std::chrono::duration<double>(base::SteadyNow() - began).count());
  // Still reading the burst's tail: a notice the stop cuts short ends Run
  // with the context's own error.
  const base::Expected<void> stopped = again.Stop();
  ASSERT_TRUE(stopped.has_value() || base::Is(stopped.error(), base::ErrCanceled())) << stopped.error().Text();
  std::size_t again_reported = 0;
  for (const Observation& o : after.Seen()) {
    if (o.kind != "authentication-anomaly") continue;
    const std::string prefix = o.keys.at("remote_prefix").AsString();
    again_reported += alerted[prefix];
    ++alerted[prefix];
  }
  for (int o = kOrigins; o < 2 * kOrigins; ++o) EXPECT_GE(alerted[PrefixOf(o)], 1) << PrefixOf(o);
  EXPECT_EQ(alerted.size(), static_cast<std::size_t>(kOrigins));
  // What is read again is at most the one batch the kill cut short: 1024
  // entries hold the third failures of at most 27 networks.
  std::printf("%zu anomalies reported again after the kill\n", again_reported);
  EXPECT_LE(again_reported, static_cast<std::size_t>(JournalSource::kDrainLimit / kEach + 1));
}

}  // namespace
}  // namespace rarada::sensor::authwatch
