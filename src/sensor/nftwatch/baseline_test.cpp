#include "sensor/nftwatch/baseline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/fs.h"
#include "base/replace_file.h"
#include "sensor/observe/record.h"
#include "tests/support/kill_while_writing.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unfit_file.h"
#include "tests/support/file_text.h"

namespace rarada::sensor::nftwatch {
namespace {

const std::string kHash(64, 'a');
const std::string kForm = std::to_string(kRecordForm);

TEST(BaselineTest, AStoredHashReadsBackFromACompactFileOfItsOwn) {
  testing::TempDir tmp;
  const std::string dir = tmp.path() + "/nftwatch/fw";
  ASSERT_TRUE(StoreBaseline(dir, kHash).has_value());
  EXPECT_EQ(*rarada::testing::FileText(dir + "/baseline.json"), R"({"version":1,"hash":")" + kHash + R"(","form":)" + kForm + "}");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/baseline.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(StoreBaseline(dir, std::string(64, 'b')).has_value());
  EXPECT_EQ(*LoadBaseline(dir), std::string(64, 'b'));
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u) << "a temporary file was left behind";

  auto no_dir = StoreBaseline("", kHash);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().Text(), "state directory is required");
}

TEST(BaselineTest, WhatLoadingMakesOfTheFile) {
  testing::TempDir tmp;
  struct Case {
    std::string content;
    std::string hash;   // the hash read, when it loads
    std::string error;  // the beginning of the error otherwise
  };
  const std::string not_hex(64, 'z');
  const Case cases[] = {
      {R"({"version":1,"hash":")" + kHash + R"(","form":)" + kForm + "}", kHash, ""},
      {R"({"VERSION":1,"Hash":")" + kHash + R"(","extra":[1],"Form":)" + kForm + "}", kHash, ""},
      {R"({"version":1,"hash":")" + not_hex + R"(","form":)" + kForm + "}", not_hex, ""},
      // Written over the records of an earlier listing, or of a later one.
      {R"({"version":1,"hash":")" + kHash + R"("})", "", "baseline of another record form"},
      {R"({"version":1,"hash":")" + kHash + R"(","form":2})", "", "baseline of another record form"},
      {R"({"version":1,"hash":")" + kHash + R"(","form":)" + std::to_string(kRecordForm + 1) + "}", "",
       "baseline of another record form"},
      {R"({"version":1,"hash":")" + kHash + R"(","form":"2"})", "", "decode baseline: "},
      {R"({"version":2,"hash":")" + kHash + R"("})", "", "invalid baseline schema or hash"},
      {R"({"version":1,"hash":")" + kHash.substr(1) + R"("})", "", "invalid baseline schema or hash"},
      {R"({"hash":")" + kHash + R"("})", "", "invalid baseline schema or hash"},
      {"null", "", "invalid baseline schema or hash"},
      {"", "", "decode baseline: "},
      {"{", "", "decode baseline: "},
      {R"({"version":"1","hash":")" + kHash + R"("})", "", "decode baseline: "},
      {"[1]", "", "decode baseline: "},
  };
  for (const Case& c : cases) {
    std::ofstream(tmp.path() + "/baseline.json", std::ios::trunc) << c.content;
    auto got = LoadBaseline(tmp.path());
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.content << ": " << got.error().Text();
      EXPECT_EQ(*got, c.hash);
    } else {
      ASSERT_FALSE(got.has_value()) << c.content;
      EXPECT_THAT(got.error().Text(), ::testing::StartsWith(c.error)) << c.content;
      EXPECT_FALSE(observe::IsNotExist(got.error()));
    }
  }
  for (const std::string& dir : {std::string(), tmp.path() + "/missing"}) {
    auto missing = LoadBaseline(dir);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(observe::IsNotExist(missing.error())) << missing.error().Text();
  }
}

// Whatever is in the baseline's place, the load answers at once with what
// it met; none of it reads as a missing baseline or one of another form,
// so the start says the baseline is corrupt before it takes a new one.
TEST(BaselineTest, WhatIsNotABaselineFileIsToldAtOnce) {
  testing::TempDir tmp;
  const std::string path = tmp.path() + "/baseline.json";
  using testing::Unfit;
  std::map<Unfit, std::string> wants = testing::LinkRefusingReadErrors(path, 4096);
  wants[Unfit::kEmpty] = "decode baseline: invalid JSON: syntax error while parsing value - unexpected end of input; "
      "expected '[', '{', or a literal at line 1, column 1";
  testing::ForEveryUnfit(path, 4096, [&](Unfit kind) {
    auto got = LoadBaseline(tmp.path());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), wants.at(kind));
    EXPECT_FALSE(observe::IsNotExist(got.error()));
    EXPECT_FALSE(base::Is(got.error(), ErrBaselineOfOtherForm()));
  });
}

// A store killed at any moment leaves a loadable baseline (or none yet),
// and the next start's sweep removes what the killed store left beside it.
TEST(BaselineTest, AKilledStoreLeavesALoadableBaselineAndNoLeftover) {
  testing::TempDir tmp;
  const std::string dir = tmp.path() + "/nftwatch/fw";
  testing::KillWhileWriting(
      40, [&](long n) { (void)StoreBaseline(dir, std::string(64, n % 2 == 0 ? 'a' : 'b')); },
      [&] {
        base::RemoveReplaceLeftoversIn(dir);  // the next start
        auto loaded = LoadBaseline(dir);
        if (!loaded) {
          EXPECT_TRUE(observe::IsNotExist(loaded.error())) << loaded.error().Text();
          return;
        }
        EXPECT_EQ(loaded->size(), 64u);
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
          EXPECT_EQ(e.path().filename(), "baseline.json");
        }
      });
}

}  // namespace
}  // namespace rarada::sensor::nftwatch
