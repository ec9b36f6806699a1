#include "sensor/filewatch/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "sensor/observe/record.h"
#include "base/fs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/file_text.h"

namespace rarada::sensor::filewatch {
namespace {

void Put(const std::string& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

constexpr std::string_view kExample =
    R"({"version":1,"value":{"entries":[{"path":"ssh","type":"directory","mode":493,"uid":0,"gid":0},)"
    R"({"path":"ssh/key","type":"file","mode":384,"uid":0,"gid":0,"hash":"unreadable"}],"omitted":0}})";

TEST(FilesStateTest, StoresEntriesInPathOrderAndLoadsThemBack) {
  testing::TempDir tmp;
  const std::string path = tmp.path() + "/state/files.json";
  auto snap = Canonicalize({{"ssh/key", "file", 0600, 0, 0, "unreadable"}, {"ssh", "directory", 0755, 0, 0, ""}}, 0, 8);
  ASSERT_TRUE(snap.has_value());
  ASSERT_TRUE(StoreState(path, *snap).has_value());
  EXPECT_EQ(rarada::testing::FileText(path).value_or(""), kExample);
  auto loaded = LoadState(path, 8);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(loaded->entries, snap->entries);

  ASSERT_TRUE(StoreState(path, Snapshot{}).has_value());
  EXPECT_EQ(rarada::testing::FileText(path).value_or(""), R"({"version":1,"value":{"entries":null,"omitted":0}})");
  auto empty = LoadState(path, 8);
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_TRUE(empty->entries.empty());
}

TEST(FilesStateTest, AStoredInventoryMustPassTheCurrentBounds) {
  testing::TempDir tmp;
  const std::string path = tmp.path() + "/files.json";
  Put(path, kExample);
  auto over = LoadState(path, 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(), "inventory exceeds budget 1");

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"version":1,"value":{"entries":[{"path":"a"},{"path":"a"}]}})", "duplicate path \"a\""},
           {R"({"version":1,"value":{"entries":[{"type":"file"}]}})", "invalid path"},
       }) {
    Put(path, c.text);
    auto loaded = LoadState(path, 8);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().Text(), c.error);
  }
  for (std::string_view text : {R"({"version":1,"value":{"entries":[{"path":"a","mode":"0644"}]}})",
                                R"({"version":1,"value":{"entries":{}}})",
                                R"({"version":1,"value":{"entries":[{"path":"a","uid":-1}]}})"}) {
    Put(path, text);
    auto loaded = LoadState(path, 8);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(base::Is(loaded.error(), observe::ErrCorruptState())) << loaded.error().Text();
  }
}

}  // namespace
}  // namespace rarada::sensor::filewatch
