#include "sensor/filewatch/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rarada::sensor::filewatch {
namespace {

using namespace std::chrono_literals;

base::ValueMap With(std::vector<std::string> paths, base::ValueMap extra = {}) {
  base::ValueList list;
  for (std::string& p : paths) list.emplace_back(std::move(p));
  extra["paths"] = std::move(list);
  return extra;
}

TEST(FilewatchSettingsTest, DefaultsAndTheStatePath) {
  auto s = DecodeSettings(Config{"files", With({"/etc/ssh", "/etc/apt"}), "/var/state/filewatch/files"});
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->id, "files");
  EXPECT_EQ(s->scan.roots, (std::vector<std::string>{"/etc/apt", "/etc/ssh"}));
  EXPECT_EQ(s->scan.max_depth, 2);
  EXPECT_EQ(s->scan.max_objects, 256);
  EXPECT_EQ(s->scan.max_bytes, 1048576);
  EXPECT_EQ(s->settle, 250ms);
  EXPECT_EQ(s->reconcile, 5min);
  EXPECT_EQ(s->state_path, "/var/state/filewatch/files/files.json");

  auto set = DecodeSettings(Config{"f", With({"/srv"}, {{"max_depth", 4}, {"max_objects", "4096"},
                                                         {"max_file_bytes", 0}, {"settle", "10s"},
                                                         {"reconcile_every", 1000}}),
                                   ""});
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  EXPECT_EQ(set->scan.max_depth, 4);
  EXPECT_EQ(set->scan.max_objects, 4096);
  EXPECT_EQ(set->scan.max_bytes, 0);
  EXPECT_EQ(set->settle, 10s);
  EXPECT_EQ(set->reconcile, 1s);
}

TEST(FilewatchSettingsTest, RefusesTheFirstProblem) {
  std::vector<std::string> many;
  for (int i = 0; i < 33; ++i) many.push_back("/srv/d" + std::to_string(i));
  struct Case {
    std::string id;
    base::ValueMap with;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"f", With({"/a"}, {{"depth", 1}, {"zz", 2}}), "unknown param(s): depth, zz"},
      {"f", {}, "sensor id and 1 through 32 paths are required"},
      {"", With({"/a"}), "sensor id and 1 through 32 paths are required"},
      {"f", With(many), "sensor id and 1 through 32 paths are required"},
      {"f", {{"paths", 5}}, "param paths: want a list of strings, got int"},
      {"f", With({"/etc/"}), "param paths: unsafe path \"/etc/\""},
      {"f", With({"etc"}), "param paths: unsafe path \"etc\""},
      {"f", With({"/a/../b"}), "param paths: unsafe path \"/a/../b\""},
      {"f", With({"/a//b"}), "param paths: unsafe path \"/a//b\""},
      {"f", With({"/a/./b"}), "param paths: unsafe path \"/a/./b\""},
      {"f", With({"/srv", "/run/user"}), "param paths: unsafe path \"/run/user\""},
      {"f", With({"/"}), "param paths: unsafe path \"/\""},
      {"f", With({"/proc"}), "param paths: unsafe path \"/proc\""},
      {"f", With({"/sys/kernel"}), "param paths: unsafe path \"/sys/kernel\""},
      {"f", With({"/dev"}), "param paths: unsafe path \"/dev\""},
      {"f", With({"/a/c", "/a"}), "param paths: overlapping root \"/a/c\""},
      {"f", With({"/a", "/a-b", "/a/c"}), "param paths: overlapping root \"/a/c\""},
      {"f", With({"/etc", "/etc"}), "param paths: overlapping root \"/etc\""},
      {"f", With({"/opt/ssh", "/etc/ssh"}),
       "param paths: root \"/opt/ssh\" has the same last element as \"/etc/ssh\""},
      {"f", With({"/a"}, {{"max_depth", "two"}}), "param max_depth: strconv.ParseInt: parsing \"two\": invalid syntax"},
      {"f", With({"/a"}, {{"max_depth", 5}}), "filewatch bounds exceed supported limits"},
      {"f", With({"/a"}, {{"max_objects", 0}}), "filewatch bounds exceed supported limits"},
      {"f", With({"/a"}, {{"max_file_bytes", 67108865}}), "filewatch bounds exceed supported limits"},
      {"f", With({"/a"}, {{"settle", "5ms"}}), "filewatch timing outside supported limits"},
      {"f", With({"/a"}, {{"reconcile_every", "25h"}}), "filewatch timing outside supported limits"},
  };
  for (const Case& c : cases) {
    auto s = DecodeSettings(Config{c.id, c.with, ""});
    ASSERT_FALSE(s.has_value()) << c.error;
    EXPECT_EQ(s.error().Text(), c.error);
  }
  for (std::vector<std::string> ok : {std::vector<std::string>{"/a", "/a-b"}, {"/procfs"}, {"/running"}}) {
    EXPECT_TRUE(DecodeSettings(Config{"f", With(ok), ""}).has_value()) << ok.front();
  }
}

}  // namespace
}  // namespace rarada::sensor::filewatch
