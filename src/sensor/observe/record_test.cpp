#include "sensor/observe/record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "base/value.h"
#include "sensor/observe/state_json.h"
#include "sensor/observe/state_time.h"
#include "base/fs.h"
#include "base/replace_file.h"
#include "tests/support/kill_while_writing.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unfit_file.h"
#include "tests/support/file_text.h"

namespace rarada::sensor::observe {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A state value with the kinds the sensors keep: text, counts, times.
struct Sample {
  std::string name;
  std::uint32_t count = 0;
  std::vector<Time> times;
};

void EncodeState(base::JsonWriter& w, const Sample& s) {
  w.BeginObject().Key("name").String(s.name).Key("count").Uint(s.count).Key("times").BeginArray();
  for (const Time& t : s.times) WriteTime(w, t);
  w.EndArray().EndObject();
}

base::Expected<void> DecodeState(const base::Value& v, Sample& s) {
  return ReadObject(v, "sample",
                    {{"name", [&](const base::Value& m) { return ReadText(m, s.name, "name"); }},
                     {"count", [&](const base::Value& m) { return ReadUint32(m, s.count, "count"); }},
                     {"times", [&](const base::Value& m) {
                        return ReadList(m, "times", [&](const base::Value& e) -> base::Expected<void> {
                          Time t;
                          if (auto ok = ReadTime(e, t, "time"); !ok) return ok;
                          s.times.push_back(t);
                          return {};
                        });
                      }}});
}

void Put(const std::string& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(RecordTest, StoreCreatesPrivateDirectoriesAndWritesTheCompactRecord) {
  testing::TempDir tmp;
  const std::string dir = tmp.path() + "/a/b";
  const std::string path = dir + "/state.json";
  Sample s{"x<y", 7, {Time{}, Time{1700000000, 500, 3600}}};
  ASSERT_TRUE(StoreRecord(path, 1, s).has_value());

  EXPECT_EQ(rarada::testing::FileText(path).value_or(""),
            R"({"version":1,"value":{"name":"x\u003cy","count":7,"times":["0001-01-01T00:00:00Z",)"
            R"("2023-11-14T23:13:20.0000005+01:00"]}})");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((tmp.path() + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"state.json"});

  // The zero time of year 1 and the offset come back as written.
  auto loaded = LoadRecord<Sample>(path, 1);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(loaded->name, "x<y");
  EXPECT_EQ(loaded->count, 7u);
  ASSERT_EQ(loaded->times.size(), 2u);
  EXPECT_TRUE(loaded->times[0].IsZero());
  EXPECT_EQ(loaded->times[1].unix_seconds, 1700000000);
  EXPECT_EQ(loaded->times[1].nanos, 500);
  EXPECT_EQ(loaded->times[1].offset_seconds, 3600);
}

TEST(RecordTest, RefusesBadVersionsAndPathsWithoutTouchingAnything) {
  testing::TempDir tmp;
  const std::string path = tmp.path() + "/new/state.json";
  for (std::int64_t version : {0, -1}) {
    auto stored = StoreRecord(path, version, Sample{});
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().Text(), "state version must be positive");
    auto loaded = LoadRecord<Sample>(path, version);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().Text(), "state version must be positive");
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/new"));
  for (const std::string& p : {tmp.path() + "/.", std::string("/"), tmp.path() + "/dir/"}) {
    auto stored = StoreRecord(p, 1, Sample{});
    ASSERT_FALSE(stored.has_value()) << p;
    EXPECT_EQ(stored.error().Text(), "state path must name a file");
  }
}

TEST(RecordTest, AFailedStoreLeavesTheOldFileAndNoTemporaryFile) {
  testing::TempDir tmp;
  const std::string path = tmp.path() + "/state.json";
  ASSERT_TRUE(StoreRecord(path, 1, Sample{"old", 1, {}}).has_value());
  const std::string before = rarada::testing::FileText(path).value_or("");

  auto stored = StoreRecordWith(path, 1, [](base::JsonWriter& w) { w.Float(std::nan("")); });
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().Text(), "encode state: json: unsupported value: NaN");
  // A rename onto a directory fails after the temporary file was written.
  const std::string blocked = tmp.path() + "/blocked";
  std::filesystem::create_directories(blocked + "/inside");
  auto replaced = StoreRecord(blocked, 1, Sample{});
  ASSERT_FALSE(replaced.has_value());
  EXPECT_THAT(replaced.error().Text(), StartsWith("replace state: rename "));

  EXPECT_EQ(rarada::testing::FileText(path).value_or(""), before);
  auto names = Names(tmp.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"blocked", "state.json"}));

  Put(tmp.path() + "/file", "x");
  auto nodir = StoreRecord(tmp.path() + "/file/state.json", 1, Sample{});
  ASSERT_FALSE(nodir.has_value());
  EXPECT_THAT(nodir.error().Text(), StartsWith("create state directory: mkdir "));
}

TEST(RecordTest, LoadTellsMissingCorruptAndIncompatibleFilesApart) {
  testing::TempDir tmp;
  const std::string path = tmp.path() + "/state.json";

  auto missing = LoadRecord<Sample>(path, 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_FALSE(base::Is(missing.error(), ErrCorruptState()));
  EXPECT_FALSE(base::Is(missing.error(), ErrIncompatibleState()));

  for (std::string_view text : {"", "{", R"({"version":"1"})", R"({"version":1.5})", R"({"version":1} x)",
                                "[]", R"({"version":1,"value":{"count":-1}})",
                                R"({"version":1,"value":{"times":["yesterday"]}})",
                                R"({"version":1,"value":{"name":3}})"}) {
    SCOPED_TRACE(text);
    Put(path, text);
    auto loaded = LoadRecord<Sample>(path, 1);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(base::Is(loaded.error(), ErrCorruptState()));
    EXPECT_FALSE(IsNotExist(loaded.error()));
    EXPECT_THAT(loaded.error().Text(), StartsWith("observation state is corrupt: "));
  }

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"version":2,"value":{}})", "observation state version is incompatible: got 2, want 1"},
           {R"({"value":{}})", "observation state version is incompatible: got 0, want 1"},
           {"null", "observation state version is incompatible: got 0, want 1"},
       }) {
    SCOPED_TRACE(c.text);
    Put(path, c.text);
    auto loaded = LoadRecord<Sample>(path, 1);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(base::Is(loaded.error(), ErrIncompatibleState()));
    EXPECT_EQ(loaded.error().Text(), c.error);
  }
}

// Whatever is in the record's place, the load answers at once with what it
// met, and none of it reads as a missing file: the sensor says its state is
// unavailable before it takes a new baseline.
TEST(RecordTest, WhatIsNotARecordFileIsToldAtOnce) {
  testing::TempDir tmp;
  const std::string path = tmp.path() + "/state.json";
  constexpr std::size_t kCap = 64 << 20;
  using testing::Unfit;
  std::map<Unfit, std::string> wants = testing::LinkRefusingReadErrors(path, kCap);
  wants[Unfit::kEmpty] =
      "observation state is corrupt: invalid JSON: syntax error while parsing value - unexpected end of input; "
      "expected '[', '{', or a literal at line 1, column 1";
  testing::ForEveryUnfit(path, kCap, [&](Unfit kind) {
    auto loaded = LoadRecord<Sample>(path, 1);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().Text(), wants.at(kind));
    EXPECT_FALSE(IsNotExist(loaded.error()));
  });
}

TEST(RecordTest, LoadIgnoresUnknownMembersAndReadsNullsAsEmpty) {
  testing::TempDir tmp;
  const std::string path = tmp.path() + "/state.json";
  Put(path, R"({"extra":[1,2],"version":1,"value":{"name":"n","times":null,"more":{}}})");
  auto loaded = LoadRecord<Sample>(path, 1);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(loaded->name, "n");
  EXPECT_TRUE(loaded->times.empty());

  Put(path, R"({"version":1})");
  auto bare = LoadRecord<Sample>(path, 1);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->name, "");
}

// A store killed at any moment leaves the old record or the new one, never
// a torn file; what it left beside it is gone after the next start's sweep.
TEST(RecordTest, AKilledStoreLeavesAWholeRecordAndTheNextLoadNoLeftover) {
  testing::TempDir tmp;
  const std::string path = tmp.path() + "/state.json";
  const std::string padding(8192, 'p');
  testing::KillWhileWriting(
      40,
      [&](long n) { (void)StoreRecord(path, 1, Sample{padding, static_cast<std::uint32_t>(n), {}}); },
      [&] {
        base::RemoveReplaceLeftoversIn(tmp.path());  // the next start
        auto loaded = LoadRecord<Sample>(path, 1);
        if (!loaded) {
          EXPECT_TRUE(IsNotExist(loaded.error())) << loaded.error().Text();
        } else {
          EXPECT_EQ(loaded->name, padding);
        }
        for (const std::string& name : Names(tmp.path())) EXPECT_EQ(name, "state.json");
      });
}

}  // namespace
}  // namespace rarada::sensor::observe
