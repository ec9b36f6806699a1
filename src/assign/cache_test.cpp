#include "assign/cache.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/fake_clock.h"
#include "base/format.h"
#include "tests/support/kill_while_writing.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unfit_file.h"

namespace rarada::assign {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kSecret = "s3cret-value-9f2c";

Assignment Make(std::string id, bool with_env) {
  Assignment a;
  a.id = std::move(id);
  a.addon = "httpcheck";
  a.with = base::ValueMap{{"url", base::Value("https://example.test/")}};
  if (with_env) (*a.with)["env"] = base::ValueMap{{"TOKEN", base::Value(std::string(kSecret))}};
  a.interval = "60s";
  a.sample_interval = "60s";
  a.timeout = "10s";
  a.report = "on_change";
  a.down_level = 400;
  return a;
}

class CacheTest : public ::testing::Test {
 protected:
  std::string ReadBytes() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void WriteBytes(std::string_view bytes) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  std::vector<std::string> DirNames() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  Cache MakeCache() { return Cache(path_, base::Logger(log_), clock_); }

  rarada::testing::TempDir temp_{"assign-cache"};
  const std::string dir_ = temp_.path();
  const std::string path_ = dir_ + "/assignments.json";
  base::FakeClock clock_;
  std::shared_ptr<base::CaptureLogHandler> log_ = std::make_shared<base::CaptureLogHandler>();
};

TEST_F(CacheTest, HoldsNoSecretAndListsTheHeldIds) {
  Cache cache = MakeCache();
  std::vector<Assignment> set = {Make("asg_a", false), Make("asg_b", true), Make("asg_c", false)};
  ASSERT_TRUE(cache.Write("7", set));

  std::string bytes = ReadBytes();
  EXPECT_THAT(bytes, Not(HasSubstr(kSecret)));
  EXPECT_THAT(bytes, Not(HasSubstr("\"env\"")));
  EXPECT_THAT(bytes, Not(HasSubstr("TOKEN")));
  EXPECT_THAT(bytes, StartsWith(R"({"version":"7","written_at":")"));
  EXPECT_THAT(bytes, HasSubstr(R"(,"held":["asg_b"]})"));
  // The caller's set keeps its secrets.
  EXPECT_TRUE(set[1].with->contains("env"));

  auto loaded = cache.Load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->version, "7");
  EXPECT_EQ(loaded->written_at, clock_.Now());
  ASSERT_EQ(loaded->assignments.size(), 3u);
  EXPECT_EQ(loaded->assignments[0], set[0]);
  EXPECT_FALSE(loaded->assignments[1].with->contains("env"));
  EXPECT_THAT(loaded->held, ElementsAre("asg_b"));

  auto runnable = loaded->Runnable();
  EXPECT_EQ(runnable.version, "");
  ASSERT_EQ(runnable.assignments.size(), 2u);
  EXPECT_EQ(runnable.assignments[0].id, "asg_a");
  EXPECT_EQ(runnable.assignments[1].id, "asg_c");
  EXPECT_TRUE(log_->Records().empty());
}

TEST_F(CacheTest, NothingHeldRunsTheWholeSetUnderItsVersion) {
  Cache cache = MakeCache();
  clock_.Advance(1500ms);
  ASSERT_TRUE(cache.Write("v12", {Make("asg_a", false), Make("asg_b", false)}));
  EXPECT_THAT(ReadBytes(), Not(HasSubstr("held")));

  auto loaded = cache.Load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->written_at, clock_.Now());
  auto runnable = loaded->Runnable();
  EXPECT_EQ(runnable.version, "v12");
  EXPECT_EQ(runnable.assignments.size(), 2u);
}

TEST_F(CacheTest, EmptySetIsStillWritten) {
  Cache cache = MakeCache();
  ASSERT_TRUE(cache.Write("3", {}));
  EXPECT_THAT(ReadBytes(), HasSubstr(R"("assignments":[])"));
  auto loaded = cache.Load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->version, "3");
  EXPECT_TRUE(loaded->assignments.empty());
}

TEST_F(CacheTest, FileIsPrivateAndReplacedWhole) {
  Cache cache = MakeCache();
  WriteBytes(std::string(100000, 'x'));
  ASSERT_TRUE(cache.Write("1", {Make("asg_a", false)}));

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // No temporary file is left beside it, and nothing of the old bytes.
  EXPECT_THAT(DirNames(), ElementsAre("assignments.json"));
  EXPECT_THAT(ReadBytes(), Not(HasSubstr("xxx")));
  EXPECT_TRUE(cache.Load().has_value());
}

TEST_F(CacheTest, FailedRenameLeavesNoTemporaryFile) {
  // A non-empty directory in the cache's place cannot be renamed over.
  ASSERT_TRUE(std::filesystem::create_directory(path_));
  std::ofstream(path_ + "/keep") << "old";
  Cache cache = MakeCache();

  auto ok = cache.Write("1", {Make("asg_a", true)});
  ASSERT_FALSE(ok);
  EXPECT_THAT(ok.error().Text(), StartsWith("rename into place: "));
  EXPECT_THAT(DirNames(), ElementsAre("assignments.json"));
  EXPECT_TRUE(std::filesystem::exists(path_ + "/keep"));
}

TEST_F(CacheTest, MissingDirectoryFailsToCreateTheTemporaryFile) {
  Cache cache(dir_ + "/absent/assignments.json", base::Logger(log_), clock_);
  auto ok = cache.Write("1", {});
  ASSERT_FALSE(ok);
  EXPECT_THAT(ok.error().Text(), StartsWith("create temp file: "));
}

TEST_F(CacheTest, MissingFileIsSilent) {
  EXPECT_FALSE(MakeCache().Load().has_value());
  EXPECT_TRUE(log_->Records().empty());
}

TEST_F(CacheTest, UnreadableFileIsLogged) {
  ASSERT_TRUE(std::filesystem::create_directory(path_));
  EXPECT_FALSE(MakeCache().Load().has_value());
  auto lines = log_->WithMessage("assignment cache unreadable; starting empty");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, base::LogLevel::kWarn);
  EXPECT_EQ(lines[0].attrs[0].key, "path");
  EXPECT_EQ(lines[0].attrs[0].value, path_);
  EXPECT_EQ(lines[0].attrs[1].key, "err");
}

TEST_F(CacheTest, AnOversizedFileIsNotRead) {
  { std::ofstream(path_) << "{"; }
  std::filesystem::resize_file(path_, kMaxCacheBytes + 1);  // sparse: no disk use
  EXPECT_FALSE(MakeCache().Load().has_value());
  auto lines = log_->WithMessage("assignment cache unreadable; starting empty");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].attrs[1].value, fmt::format("{} is larger than {} bytes", path_, kMaxCacheBytes));
}

// Whatever is in the cache's place, the load answers at once, starts empty
// and says why in its own words.
TEST_F(CacheTest, WhatIsNotACacheIsLoggedAtOnce) {
  constexpr std::size_t kBound = 4096;
  const std::string unreadable = "assignment cache unreadable; starting empty";
  const std::string discarded = "assignment cache discarded; starting empty";
  using rarada::testing::Unfit;
  struct Want {
    std::string message;
    std::string err;
  };
  std::map<Unfit, Want> wants;
  for (const auto& [kind, err] : rarada::testing::LinkRefusingReadErrors(path_, kBound)) {
    wants[kind] = {unreadable, err};
  }
  wants[Unfit::kEmpty] = {discarded,
                          "assignment cache malformed: invalid JSON: syntax error while parsing value - unexpected "
                          "end of input; expected '[', '{', or a literal at line 1, column 1"};
  rarada::testing::ForEveryUnfit(path_, kBound, [&](Unfit kind) {
    auto log = std::make_shared<base::CaptureLogHandler>();
    EXPECT_FALSE(Cache(path_, base::Logger(log), clock_, kBound).Load().has_value());
    const auto records = log->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, base::LogLevel::kWarn);
    EXPECT_EQ(records[0].message, wants.at(kind).message);
    ASSERT_EQ(records[0].attrs.size(), 2u);
    EXPECT_EQ(records[0].attrs[1].value, wants.at(kind).err);
  });
}

// Escapes make the file larger than the set that came in; a file too large
// to be read back is never written, and the older one stays.
TEST_F(CacheTest, AFileTooLargeToReadBackIsNotWritten) {
  constexpr std::size_t kBound = 4096;
  Cache cache(path_, base::Logger(log_), clock_, kBound);
  ASSERT_TRUE(cache.Write("old", {Make("asg_1", false)}).has_value());
  Assignment big = Make("asg_2", false);
  (*big.with)["body"] = base::Value(std::string(kBound / 6 + 1, '<'));  // each written as \u003c
  auto written = cache.Write("new", {big});
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(written.error().Text(), StartsWith("encode cache: "));
  EXPECT_THAT(written.error().Text(), HasSubstr(fmt::format("more than the {} a cache may hold", kBound)));
  auto loaded = cache.Load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->version, "old");
  EXPECT_THAT(DirNames(), ElementsAre("assignments.json"));
}

// The file holds the set one level deeper than the answer did: a set at
// the decoder's nesting bound still reads back.
TEST_F(CacheTest, ASetAtTheNestingBoundReadsBack) {
  const std::size_t depth = kMaxSetDepth - 3;  // below the set's array, an element and its "with"
  auto list = Decode(R"([{"id":"asg_deep","with":{"v":)" + std::string(depth, '[') + std::string(depth, ']') + "}}]");
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  Cache cache = MakeCache();
  ASSERT_TRUE(cache.Write("v1", *list).has_value());
  auto loaded = cache.Load();
  ASSERT_TRUE(loaded.has_value()) << log_->Records().size();
  EXPECT_EQ(loaded->assignments, *list);
  EXPECT_TRUE(log_->Records().empty());
}

TEST_F(CacheTest, MalformedFileIsDiscardedWithAWarnLine) {
  WriteBytes(R"({"version":"1","written_at":"yesterday","assignments":[]})");
  EXPECT_FALSE(MakeCache().Load().has_value());
  auto lines = log_->WithMessage("assignment cache discarded; starting empty");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, base::LogLevel::kWarn);
  EXPECT_EQ(lines[0].attrs[1].value,
            "assignment cache malformed: written_at: parsing time \"yesterday\": want an RFC 3339 timestamp");
}

TEST(ParseCache, RefusesMalformedFiles) {
  struct Case {
    std::string name;
    std::string input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"undeclared key", R"({"version":"1","extra":true})", R"(assignment cache malformed: unknown key "extra")"},
      {"undeclared key in an assignment", R"({"assignments":[{"id":"asg_1","env":{}}]})",
       R"(assignment cache malformed: decode assignments: [0]: unknown key "env")"},
      {"written_at a number", R"({"written_at":5})", "assignment cache malformed: written_at: want a string, got number"},
      {"held not a list", R"({"held":"asg_1"})",
       "assignment cache malformed: held: want an array of strings, got string"},
      {"version a number", R"({"version":7})", "assignment cache malformed: version: want a string, got number"},
      {"a list at the top", "[]", "assignment cache malformed: want an object, got array"},
      {"not JSON", "{\"version\":", "assignment cache malformed: invalid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = ParseCache(c.input);
    ASSERT_FALSE(set);
    EXPECT_THAT(set.error().Text(), StartsWith(c.error));
    EXPECT_TRUE(base::Is(set.error(), ErrCacheMalformed()));
  }
}

TEST(ParseCache, IgnoresWhatFollowsTheObject) {
  auto set = ParseCache(R"({"version":"4","written_at":"2024-01-02T03:04:05.5Z","assignments":null} trailing)");
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ(set->version, "4");
  EXPECT_EQ(set->written_at, base::WallTime(std::chrono::seconds(1704164645) + 500ms));
  EXPECT_TRUE(set->assignments.empty());
}

// A write killed at any moment leaves the old cache or the new one; the
// next start's Load finds a whole set and removes the temporary file.
TEST_F(CacheTest, AKilledWriteLeavesAWholeCacheAndTheNextLoadNoLeftover) {
  std::vector<Assignment> set;
  for (int i = 0; i < 50; ++i) set.push_back(Make("asg_" + std::to_string(i), false));
  rarada::testing::KillWhileWriting(
      40, [&](long n) { (void)MakeCache().Write(std::to_string(n), set); },
      [&] {
        auto loaded = MakeCache().Load();
        if (DirNames().empty()) return;  // killed before its first rename
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(loaded->assignments.size(), set.size());
        EXPECT_THAT(DirNames(), ElementsAre("assignments.json"));
      });
}

}  // namespace
}  // namespace rarada::assign
