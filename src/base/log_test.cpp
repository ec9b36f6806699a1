#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"

namespace rarada::base {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// 2026-12-15T19:19:37Z
constexpr std::int64_t kSomeSecond = 1797362377;

WallTime At(std::int64_t unix_seconds, std::int64_t nanos = 0) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(unix_seconds) +
                                                                 std::chrono::nanoseconds(nanos)));
}

TEST(TextLogHandlerTest, FormatLine) {
  struct Case {
    std::string name;
    LogRecord record;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"typical",
       {At(kSomeSecond, 123'456'789), LogLevel::kInfo, "event spooled",
        {{"check", "web"}, {"err", Error::New("connection refused")}}},
       R"(time=2026-12-15T19:19:37.123Z level=INFO msg="event spooled" check=web err="connection refused")"},
      {"milliseconds are cut, not rounded",
       {At(kSomeSecond, 999'999'999), LogLevel::kDebug, "tick", {}},
       "time=2026-12-15T19:19:37.999Z level=DEBUG msg=tick"},
      {"whole second",
       {At(kSomeSecond), LogLevel::kWarn, "retry", {{"n", 3}}},
       "time=2026-12-15T19:19:37.000Z level=WARN msg=retry n=3"},
      {"before the epoch",
       {At(0, -1), LogLevel::kError, "odd clock", {}},
       R"(time=1969-12-31T23:59:59.999Z level=ERROR msg="odd clock")"},
      {"empty message and key",
       {At(0), LogLevel::kInfo, "", {{"", "v"}}},
       R"(time=1970-01-01T00:00:00.000Z level=INFO msg="" ""=v)"},
      {"every field of one digit",
       {At(981'173'106, 7'000'000), LogLevel::kInfo, "m", {}},
       "time=2001-02-03T04:05:06.007Z level=INFO msg=m"},
      {"the clock's first moment",
       {WallTime::min(), LogLevel::kInfo, "m", {}},
       "time=1677-09-21T00:12:43.145Z level=INFO msg=m"},
      {"the clock's last moment",
       {WallTime::max(), LogLevel::kInfo, "m", {}},
       "time=2262-04-11T23:47:16.854Z level=INFO msg=m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextLogHandler::FormatLine(c.record), c.want);
  }
}

TEST(TextLogHandlerTest, QuotesOnlyWhatWouldNotReadBack) {
  struct Case {
    std::string value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"web", "web"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {R"(say "x")", R"("say \"x\"")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"tab\there", R"("tab\there")"},
      {"del\x7f", R"("del\x7f")"},
      {"bad\xff", R"("bad\xff")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"no\xc2\xa0" "break", R"("no\u00a0break")"},
      {"zero\xe2\x80\x8bwidth", R"("zero\u200bwidth")"},
      {"café/µs", "café/µs"},
      {R"(C:\dir)", R"(C:\dir)"},
      {"https://x.example/a?b&c", "https://x.example/a?b&c"},
      {"1.5s", "1.5s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.value));
    LogRecord record{At(0), LogLevel::kInfo, "m", {{"k", c.value}, {c.value, "v"}}};
    EXPECT_EQ(TextLogHandler::FormatLine(record),
              "time=1970-01-01T00:00:00.000Z level=INFO msg=m k=" + c.want + " " + c.want + "=v");
  }
}

// A value from outside (a name in a server's answer, an error quoting it)
// can be megabytes; the line keeps its head and says how much was cut, on a
// character boundary so the head stays valid text.
TEST(TextLogHandlerTest, CutsLongValuesWithAMarker) {
  const std::string euro = "\u20ac";  // three bytes
  struct Case {
    std::string name;
    std::string value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"at the bound", std::string(kMaxLogValueBytes, 'a'), std::string(kMaxLogValueBytes, 'a')},
      {"one byte over", std::string(kMaxLogValueBytes + 1, 'a'),
       "\"" + std::string(kMaxLogValueBytes, 'a') + "\u2026[1 bytes cut]\""},
      {"four mebibytes", std::string(4 << 20, 'n'),
       "\"" + std::string(kMaxLogValueBytes, 'n') + fmt::format("\u2026[{} bytes cut]\"", (4 << 20) - kMaxLogValueBytes)},
      {"a character across the bound", std::string(kMaxLogValueBytes - 1, 'a') + euro + "zz",
       "\"" + std::string(kMaxLogValueBytes - 1, 'a') + "\u2026[5 bytes cut]\""},
      {"control bytes in the kept head", "\x1b[2J" + std::string(kMaxLogValueBytes, 'a'),
       "\"\\x1b[2J" + std::string(kMaxLogValueBytes - 4, 'a') + "\u2026[4 bytes cut]\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecord record{At(0), LogLevel::kError, "m", {{"addon", c.value}}};
    EXPECT_EQ(TextLogHandler::FormatLine(record), "time=1970-01-01T00:00:00.000Z level=ERROR msg=m addon=" + c.want);
  }
}

struct Named {
  std::string String() const { return "[2 redacted]"; }
};

TEST(LogAttrTest, ValueTexts) {
  struct Case {
    LogAttr attr;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"k", 1.5}, "1.5"},
      {{"k", 3.0}, "3"},
      {{"k", 1e21}, "1e+21"},
      {{"k", 1e6}, "1e+06"},
      {{"k", 0.25}, "0.25"},
      {{"k", true}, "true"},
      {{"k", false}, "false"},
      {{"k", 42}, "42"},
      {{"k", std::int64_t{-9}}, "-9"},
      {{"k", std::uint64_t{18446744073709551615u}}, "18446744073709551615"},
      {{"k", std::chrono::milliseconds(1500)}, "1.5s"},
      {{"k", std::chrono::duration_cast<Duration>(std::chrono::minutes(90))}, "1h30m0s"},
      {{"k", Error::New("boom")}, "boom"},
      {{"k", Error()}, "<nil>"},
      {{"k", Named{}}, "[2 redacted]"},
      {{"k", std::string_view("view")}, "view"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.attr.value, c.want);
  }
}

TEST(LoggerTest, FiltersByLevel) {
  auto capture = std::make_shared<CaptureLogHandler>(LogLevel::kWarn);
  Logger log(capture);
  log.Debug("debug");
  log.Info("info");
  log.Warn("warn");
  log.Error("error");
  log.Log(LogLevel::kInfo, "info again");
  EXPECT_THAT(capture->Records(), ElementsAre(Field(&LogRecord::message, "warn"), Field(&LogRecord::message, "error")));
  EXPECT_FALSE(log.Enabled(LogLevel::kInfo));
  EXPECT_TRUE(log.Enabled(LogLevel::kWarn));
  EXPECT_THAT(capture->Records()[1].level, LogLevel::kError);
}

TEST(LoggerTest, DefaultDiscards) {
  Logger log;
  EXPECT_FALSE(log.Enabled(LogLevel::kError));
  log.Error("nobody hears this", {{"k", 1}});
  log.With({{"a", 1}}).Error("nor this");
}

TEST(LoggerTest, WithPrependsAttributes) {
  auto capture = std::make_shared<CaptureLogHandler>();
  Logger base(capture);
  Logger check = base.With({{"check", "web"}});
  Logger addon = check.With({{"addon", "httpcheck"}, {"n", 1}});
  addon.Info("run", {{"err", "x"}});
  check.Info("run");
  base.Info("run");

  auto records = capture->WithMessage("run");
  ASSERT_EQ(records.size(), 3u);
  auto keys = [](const LogRecord& r) {
    std::vector<std::string> out;
    for (const LogAttr& a : r.attrs) out.push_back(a.key);
    return out;
  };
  EXPECT_THAT(keys(records[0]), ElementsAre("check", "addon", "n", "err"));
  EXPECT_THAT(keys(records[1]), ElementsAre("check"));
  EXPECT_THAT(keys(records[2]), ElementsAre());
}

TEST(CaptureLogHandlerTest, SelectsByMessage) {
  auto capture = std::make_shared<CaptureLogHandler>();
  Logger log(capture);
  log.Info("a", {{"i", 1}});
  log.Warn("b");
  log.Error("a", {{"i", 2}});
  auto a = capture->WithMessage("a");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].attrs[0].value, "1");
  EXPECT_EQ(a[1].attrs[0].value, "2");
  EXPECT_TRUE(capture->WithMessage("c").empty());
  EXPECT_EQ(capture->Records().size(), 3u);
}

// An in-memory file the handler writes to and the test reads back.
class MemFile {
 public:
  MemFile() : fd_(memfd_create("log_test", MFD_CLOEXEC)) {}
  ~MemFile() {
    if (fd_ >= 0) close(fd_);
  }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  int fd() const { return fd_; }
  std::string Contents() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  int fd_;
};

TEST(TextLogHandlerTest, WritesWholeLinesFromManyThreads) {
  MemFile file;
  ASSERT_GE(file.fd(), 0);
  Logger log(std::make_shared<TextLogHandler>(file.fd(), LogLevel::kInfo));
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) {
          log.Debug("hidden");
          log.Info("line", {{"thread", t}, {"i", i}, {"pad", std::string(300, 'x')}});
        }
      });
    }
  }
  std::vector<std::string> lines = Split(file.Contents(), "\n");
  ASSERT_EQ(lines.size(), kThreads * kLines + 1u);
  EXPECT_EQ(lines.back(), "");
  lines.pop_back();
  std::vector<int> next(kThreads, 0);
  const std::string pad(300, 'x');
  for (const std::string& line : lines) {
    // "time=" and 24 characters of time, then the rest of the record.
    ASSERT_GT(line.size(), 29u);
    ASSERT_EQ(line.substr(0, 5), "time=");
    ASSERT_EQ(line[28], 'Z');
    int t = line[line.find("thread=") + 7] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // Each thread's lines arrive whole and in its own order.
    ASSERT_EQ(line.substr(29), " level=INFO msg=line thread=" + std::to_string(t) + " i=" + std::to_string(next[t]) +
                                   " pad=" + pad);
    ++next[t];
  }
  EXPECT_THAT(next, ::testing::Each(kLines));
}

}  // namespace
}  // namespace rarada::base
