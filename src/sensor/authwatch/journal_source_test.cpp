#include "sensor/authwatch/journal_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/fake_clock.h"
#include "sensor/authwatch/settings.h"
#include "tests/support/wait_until.h"
#include "tests/support/test_journal.h"

namespace rarada::sensor::authwatch {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;
using testing::TestJournal;
using Fields = TestJournal::Fields;

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSudo = "/usr/bin/sudo";

Settings TwoAdapters() {
  Settings s;
  s.id = "auth";
  s.adapters["openssh"] = Adapter{"openssh", kSshd, "debian13"};
  s.adapters["sudo"] = Adapter{"sudo", kSudo, "structured-v1"};
  return s;
}

Fields Line(const char* exe, std::string message) {
  return {{"_EXE", exe}, {"_TRANSPORT", "syslog"}, {"SYSLOG_IDENTIFIER", "sshd"}, {"MESSAGE", std::move(message)}};
}

std::vector<Fields> Lines(const char* exe, int n, const std::string& prefix = "line ") {
  std::vector<Fields> out;
  for (int i = 0; i < n; ++i) out.push_back(Line(exe, prefix + std::to_string(i)));
  return out;
}

class JournalSourceTest : public ::testing::Test {
 protected:
  base::Expected<std::unique_ptr<JournalSource>> Open(const std::string& cursor = "", std::size_t queue = 64) {
    JournalOptions options;
    options.directory = journal_.Dir();
    options.queue_size = queue;
    options.clock = &clock_;
    return JournalSource::Open(base::Background(), settings_, cursor, options);
  }

  // The next notification, or one with the error "none" after a long wait;
  // the marks that end a batch only when `marks` says so.
  static Notification Next(JournalSource& source, bool marks = false) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
    for (;;) {
      auto note = source.Notifications().Recv(ctx);
      if (!note) {
        Notification none;
        none.err = base::Error::New("none");
        return none;
      }
      if (marks || !note->batch_end) return *note;
    }
  }

  static std::string Message(const Notification& n) {
    if (n.batch_end) return "batch end";
    if (!n.entry) return n.reason.empty() ? "error: " + n.err.Text() : "notice: " + n.reason;
    auto it = n.entry->fields.find("MESSAGE");
    return it == n.entry->fields.end() ? "(no message)" : it->second;
  }

  // A cursor of the journal as it stands: the tail a fresh source starts at.
  std::string TailCursor() {
    auto source = Open();
    EXPECT_TRUE(source.has_value()) << source.error().Text();
    return source ? (*source)->StartCursor() : "";
  }

  TestJournal journal_;
  Settings settings_ = TwoAdapters();
  base::FakeClock clock_;
};

TEST_F(JournalSourceTest, StartsAtTheTailAndDeliversOnlyTheAdaptersLaterEntries) {
  ASSERT_TRUE(journal_.Append("system", Lines(kSshd, 2, "before ")).has_value());
  auto source = Open();
  ASSERT_TRUE(source.has_value()) << source.error().Text();
  EXPECT_FALSE((*source)->StartCursor().empty());

  const std::uint64_t stamp = journal_.NextRealtime();
  ASSERT_TRUE(journal_
                  .Append("system", {Line("/usr/bin/other", "not ours"), Line(kSshd, "after"),
                                     {{"_EXE", kSudo}, {"AUTHWATCH_SCHEMA", "1"}, {"MESSAGE", "structured"}}})
                  .has_value());
  Notification first = Next(**source);
  ASSERT_TRUE(first.entry) << Message(first);
  EXPECT_EQ(first.dropped, 0u);
  EXPECT_EQ(Message(first), "after");
  EXPECT_EQ(first.entry->fields.at("_EXE"), kSshd);
  EXPECT_EQ(first.entry->fields.at("_TRANSPORT"), "syslog");
  EXPECT_EQ(first.entry->fields.count("MESSAGE_ID"), 0u);
  // One second after the skipped entry.
  EXPECT_EQ(first.entry->timestamp.unix_seconds, static_cast<std::int64_t>(stamp / 1000000) + 1);
  EXPECT_FALSE(first.entry->cursor.empty());

  // The message is read only for the executables whose lines are parsed.
  Notification second = Next(**source);
  ASSERT_TRUE(second.entry) << Message(second);
  EXPECT_EQ(second.entry->fields.at("_EXE"), kSudo);
  EXPECT_EQ(second.entry->fields.at("AUTHWATCH_SCHEMA"), "1");
  EXPECT_EQ(second.entry->fields.count("MESSAGE"), 0u);

  ASSERT_TRUE((*source)->Close().has_value());
  // At most the mark that ended the drain is left.
  while (auto left = (*source)->Notifications().TryRecv()) EXPECT_TRUE(left->batch_end) << Message(*left);
  EXPECT_TRUE((*source)->Notifications().Closed());

  // Reopened at the first entry's cursor, reading goes on after it.
  auto resumed = Open(first.entry->cursor);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().Text();
  EXPECT_EQ((*resumed)->StartCursor(), first.entry->cursor);
  Notification again = Next(**resumed);
  ASSERT_TRUE(again.entry) << Message(again);
  EXPECT_EQ(again.entry->cursor, second.entry->cursor);
}

TEST_F(JournalSourceTest, AStoredCursorOfReplacedFilesRestartsAtTheTail) {
  ASSERT_TRUE(journal_.Append("old", Lines(kSshd, 2)).has_value());
  const std::string stored = TailCursor();
  ASSERT_FALSE(stored.empty());
  ASSERT_TRUE(journal_.Remove("old").has_value());
  ASSERT_TRUE(journal_.Append("new", Lines(kSshd, 3)).has_value());

  auto source = Open(stored);
  ASSERT_TRUE(source.has_value()) << source.error().Text();
  EXPECT_NE((*source)->StartCursor(), stored);
  Notification first = Next(**source);
  EXPECT_EQ(first.reason, kCursorInvalidated) << Message(first);
  EXPECT_EQ(first.cursor, (*source)->StartCursor());

  ASSERT_TRUE(journal_.Append("new", {Line(kSshd, "later")}).has_value());
  EXPECT_EQ(Message(Next(**source)), "later");
}

TEST_F(JournalSourceTest, JournaldLossRecordsBecomeRateLimitNoticesWithTheirCounts) {
  ASSERT_TRUE(journal_.Append("system", Lines(kSshd, 1)).has_value());
  auto source = Open();
  ASSERT_TRUE(source.has_value()) << source.error().Text();
  const struct {
    const char* id;
    const char* dropped;  // null: no N_DROPPED
    std::uint64_t want;
  } cases[] = {
      {"a596d6fe7bfa4994828e72309e95d61e", "12", 12},
      {"e9bf28e6e834481bb6f48f548ad13606", "7", 7},
      {"a596d6fe7bfa4994828e72309e95d61e", nullptr, 1},
      {"a596d6fe7bfa4994828e72309e95d61e", "twelve", 1},
  };
  std::vector<Fields> records;
  for (const auto& c : cases) {
    Fields f = {{"_EXE", "/lib/systemd/systemd-journald"}, {"MESSAGE_ID", c.id}, {"MESSAGE", "suppressed"}};
    if (c.dropped) f.emplace_back("N_DROPPED", c.dropped);
    records.push_back(std::move(f));
  }
  ASSERT_TRUE(journal_.Append("system", records).has_value());
  for (const auto& c : cases) {
    Notification n = Next(**source);
    EXPECT_EQ(n.reason, kRateLimited) << Message(n);
    EXPECT_EQ(n.dropped, c.want) << (c.dropped ? c.dropped : "absent");
    EXPECT_FALSE(n.cursor.empty());
    EXPECT_FALSE(n.entry);
  }
}

TEST_F(JournalSourceTest, AFullQueueHoldsTheReaderBackAndNothingIsLost) {
  ASSERT_TRUE(journal_.Append("system", Lines(kSshd, 1)).has_value());
  auto source = Open("", 4);
  ASSERT_TRUE(source.has_value()) << source.error().Text();
  JournalSource& s = **source;
  ASSERT_TRUE(journal_.Append("system", Lines(kSshd, 67)).has_value());
  ASSERT_TRUE(WaitUntil([&] { return s.Notifications().Len() == 4; }, 20s));
  for (int i = 0; i < 67; ++i) {
    Notification n = Next(s);
    ASSERT_TRUE(n.entry) << i << ": " << Message(n);
    EXPECT_EQ(n.dropped, 0u);
    ASSERT_EQ(Message(n), "line " + std::to_string(i));
  }
  ASSERT_TRUE(journal_.Append("system", {Line(kSshd, "one more")}).has_value());
  Notification next = Next(s);
  EXPECT_EQ(Message(next), "one more");
  EXPECT_EQ(next.dropped, 0u);
}

TEST_F(JournalSourceTest, CloseAndTheContextEndAReaderThatWaitsForRoom) {
  ASSERT_TRUE(journal_.Append("system", Lines(kSshd, 1)).has_value());
  for (const bool by_close : {true, false}) {
    SCOPED_TRACE(by_close ? "Close" : "context");
    auto [ctx, cancel] = base::WithCancel(base::Background());
    JournalOptions options;
    options.directory = journal_.Dir();
    options.queue_size = 2;
    auto source = JournalSource::Open(ctx, settings_, "", options);
    ASSERT_TRUE(source.has_value()) << source.error().Text();
    ASSERT_TRUE(journal_.Append("system", Lines(kSshd, 10)).has_value());
    ASSERT_TRUE(WaitUntil([&] { return (*source)->Notifications().Len() == 2; }, 20s));
    if (by_close) {
      ASSERT_TRUE((*source)->Close().has_value());
    } else {
      cancel();
    }
    // What was queued stays; then the queue is closed. A wake that found
    // only the first entry written yet ends its drain with the batch's mark.
    const base::Chan<Notification> notes = (*source)->Notifications();
    auto [wait, stop] = base::WithTimeout(base::Background(), 20s);
    std::vector<std::string> queued;
    for (int i = 0; i < 2; ++i) queued.push_back(Message(*notes.Recv(wait)));
    EXPECT_THAT(queued, ::testing::AnyOf(::testing::ElementsAre("line 0", "line 1"),
                                         ::testing::ElementsAre("line 0", "batch end")));
    auto ended = notes.Recv(wait);
    ASSERT_FALSE(ended.has_value());
    EXPECT_TRUE(base::Is(ended.error(), base::ErrChanClosed())) << ended.error().Text();
  }
}

TEST_F(JournalSourceTest, OneWakeReadsAtMost1024EntriesAndTheRestAtTheNextTurn) {
  ASSERT_TRUE(journal_.Append("system", Lines(kSshd, 1)).has_value());
  const std::string before = TailCursor();
  ASSERT_TRUE(journal_.Append("system", Lines(kSshd, 2000)).has_value());

  auto source = Open(before);
  ASSERT_TRUE(source.has_value()) << source.error().Text();
  for (int i = 0; i < JournalSource::kDrainLimit; ++i) {
    Notification n = Next(**source);
    ASSERT_TRUE(n.entry) << i << ": " << Message(n);
    ASSERT_EQ(Message(n), "line " + std::to_string(i));
  }
  // The batch ends with the drain, before the notice that more waits.
  EXPECT_EQ(Message(Next(**source, true)), "batch end");
  Notification limited = Next(**source, true);
  EXPECT_EQ(limited.reason, kDrainLimited) << Message(limited);
  EXPECT_EQ(limited.dropped, 0u);

  // The rest comes without a further write to the journal.
  for (int i = JournalSource::kDrainLimit; i < 2000; ++i) {
    Notification n = Next(**source, true);
    ASSERT_EQ(Message(n), "line " + std::to_string(i));
    ASSERT_EQ(n.dropped, 0u);
  }
  EXPECT_EQ(Message(Next(**source, true)), "batch end");
  ASSERT_TRUE(journal_.Append("system", {Line(kSshd, "wake")}).has_value());
  EXPECT_EQ(Message(Next(**source)), "wake");
}

TEST_F(JournalSourceTest, NewJournalFilesAreRotationsNoticedAtMostOncePerFiveSeconds) {
  ASSERT_TRUE(journal_.Append("a", Lines(kSshd, 1)).has_value());
  auto source = Open();
  ASSERT_TRUE(source.has_value()) << source.error().Text();
  // The first wake after opening is no rotation.
  ASSERT_TRUE(journal_.Append("a", {Line(kSshd, "in a")}).has_value());
  EXPECT_EQ(Message(Next(**source)), "in a");

  // Reads every notification up to the entry `last`, counting the rotations.
  auto until = [&](const std::string& last) {
    int rotations = 0;
    for (;;) {
      Notification n = Next(**source);
      if (n.reason == kRotated) {
        ++rotations;
        EXPECT_EQ(n.dropped, 0u);
        continue;
      }
      EXPECT_TRUE(n.entry) << Message(n);
      if (!n.entry || Message(n) == last) return rotations;
    }
  };
  ASSERT_TRUE(journal_.Append("b", {Line(kSshd, "in b")}).has_value());
  EXPECT_EQ(until("in b"), 1);
  ASSERT_TRUE(journal_.Append("c", {Line(kSshd, "in c")}).has_value());
  EXPECT_EQ(until("in c"), 0);  // re-positioned all the same: its entry came

  clock_.Advance(5s);
  ASSERT_TRUE(journal_.Append("d", {Line(kSshd, "in d")}).has_value());
  EXPECT_EQ(until("in d"), 1);
}

TEST_F(JournalSourceTest, OpenFailuresComeBackFromOpen) {
  {
    JournalOptions options;
    options.library = "libsystemd-absent.so.0";
    options.directory = journal_.Dir();
    auto source = JournalSource::Open(base::Background(), settings_, "", options);
    ASSERT_FALSE(source.has_value());
    EXPECT_THAT(source.error().Text(), ::testing::StartsWith("load libsystemd: "));
  }
  {
    auto source = Open();  // no journal file at all
    ASSERT_FALSE(source.has_value());
    EXPECT_EQ(source.error().Text(), "system journal contains no matching authentication baseline");
  }
}

TEST_F(JournalSourceTest, TheEndOfTheContextEndsTheReader) {
  ASSERT_TRUE(journal_.Append("system", Lines(kSshd, 1)).has_value());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  JournalOptions options;
  options.directory = journal_.Dir();
  auto source = JournalSource::Open(ctx, settings_, "", options);
  ASSERT_TRUE(source.has_value()) << source.error().Text();
  cancel();
  auto [wait, stop] = base::WithTimeout(base::Background(), 20s);
  auto n = (*source)->Notifications().Recv(wait);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(base::Is(n.error(), base::ErrChanClosed())) << n.error().Text();
}

TEST(JournalParseDroppedTest, DigitsOnlyAndHeldAtTheLargestCount) {
  const struct {
    const char* text;
    std::uint64_t want;
  } cases[] = {
      {"", 0},
      {"12", 12},
      {"012", 12},
      {"1a", 0},
      {"-3", 0},
      {" 3", 0},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::numeric_limits<std::uint64_t>::max()},
      {"99999999999999999999999", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDropped(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace rarada::sensor::authwatch
