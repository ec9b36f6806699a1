#include "sensor/servicewatch/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/error.h"
#include "base/fs.h"
#include "sensor/observe/record.h"
#include "tests/support/temp_dir.h"
#include "tests/support/file_text.h"

namespace rarada::sensor::servicewatch {
namespace {

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

TEST(UnitsStateTest, StoresUnitsByNameLeavingOutEmptyFieldsAndReadsThemBack) {
  testing::TempDir tmp;
  const std::string path = tmp.path() + "/units.json";
  Unit web{.name = "web.service", .load_state = "loaded", .active_state = "failed", .sub_state = "failed",
           .result = "exit-code", .exec_main_code = 1, .exec_main_status = -2, .n_restarts = 3,
           .command = "", .unit_hash = std::string(64, 'a')};
  Unit api{.name = "api.service", .load_state = "loaded", .active_state = "active", .sub_state = "running"};
  auto snapshot = Canonicalize({web, api}, 2);
  ASSERT_TRUE(snapshot.has_value());
  auto at = observe::ParseTime("2024-01-02T03:04:05.5Z");
  ASSERT_TRUE(at.has_value());
  const RestartMap restarts = {{"web.service", RestartState{.last_counter = 3, .timestamps = {*at}, .alerting = true}},
                               {"gone.service", RestartState{.last_counter = 0, .timestamps = {}, .alerting = false}}};
  ASSERT_TRUE(StoreState(path, *snapshot, restarts).has_value());
  EXPECT_EQ(rarada::testing::FileText(path).value_or(""),
            "{\"version\":1,\"value\":{\"units\":["
            "{\"name\":\"api.service\",\"load_state\":\"loaded\",\"active_state\":\"active\",\"sub_state\":\"running\"},"
            "{\"name\":\"web.service\",\"load_state\":\"loaded\",\"active_state\":\"failed\",\"sub_state\":\"failed\","
            "\"result\":\"exit-code\",\"exec_main_code\":1,\"exec_main_status\":-2,\"n_restarts\":3,"
            "\"unit_hash\":\"" + std::string(64, 'a') + "\"}],"
            "\"restarts\":{\"gone.service\":{\"last_counter\":0},"
            "\"web.service\":{\"last_counter\":3,\"timestamps\":[\"2024-01-02T03:04:05.5Z\"],\"alerting\":true}}}}");

  auto loaded = LoadState(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(loaded->snapshot.hash, snapshot->hash);
  EXPECT_EQ(loaded->snapshot.units, snapshot->units);
  EXPECT_EQ(loaded->restarts, restarts);
}

TEST(UnitsStateTest, RefusesStoredValuesThatBreakTheBounds) {
  testing::TempDir tmp;
  const std::string path = tmp.path() + "/units.json";
  const std::string unit = "{\"name\":\"a.service\",\"load_state\":\"loaded\",\"active_state\":\"active\"}";
  std::string many = "[";
  for (int i = 0; i < 101; ++i) many += std::string(i ? "," : "") + "\"2024-01-02T03:04:05Z\"";
  many += "]";
  struct Case {
    std::string label;
    std::string value;
    bool corrupt;  // else accepted
  };
  const std::vector<Case> cases = {
      {"null tracker", "{\"units\":[" + unit + "],\"restarts\":{\"a.service\":null}}", true},
      {"257-byte tracker name",
       "{\"units\":[],\"restarts\":{\"" + std::string(249, 'a') + ".service\":{\"last_counter\":1}}}", true},
      {"101 timestamps", "{\"units\":[],\"restarts\":{\"a.service\":{\"last_counter\":1,\"timestamps\":" + many + "}}}",
       true},
      {"stored unit without a load state", "{\"units\":[{\"name\":\"a.service\",\"active_state\":\"active\"}]}", true},
      {"the same unit twice", "{\"units\":[" + unit + "," + unit + "]}", true},
      {"no restarts at all", "{\"units\":[" + unit + "]}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Write(path, "{\"version\":1,\"value\":" + c.value + "}");
    auto loaded = LoadState(path);
    if (!c.corrupt) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
      EXPECT_TRUE(loaded->restarts.empty());
      EXPECT_EQ(loaded->snapshot.units.size(), 1u);
      continue;
    }
    ASSERT_FALSE(loaded.has_value());
    // The sentinel itself, not wrapped: the file decoded, its content did not hold.
    EXPECT_TRUE(loaded.error().SameAs(observe::ErrCorruptState())) << loaded.error().Text();
  }

  // An exit field wider than 32 bits does not decode.
  Write(path, "{\"version\":1,\"value\":{\"units\":[{\"name\":\"a.service\",\"load_state\":\"loaded\","
              "\"active_state\":\"active\",\"exec_main_code\":2147483648}]}}");
  auto wide = LoadState(path);
  ASSERT_FALSE(wide.has_value());
  EXPECT_TRUE(base::Is(wide.error(), observe::ErrCorruptState()));
  EXPECT_THAT(wide.error().Text(), ::testing::HasSubstr("into unit.exec_main_code of type int32"));

  // The record's own errors pass through as they are.
  std::filesystem::remove(path);
  auto missing = LoadState(path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(observe::IsNotExist(missing.error()));
  Write(path, "{\"version\":2,\"value\":{}}");
  auto other = LoadState(path);
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(base::Is(other.error(), observe::ErrIncompatibleState()));
}

}  // namespace
}  // namespace rarada::sensor::servicewatch
