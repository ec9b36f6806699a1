#include "addon/statefile/state_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/fs.h"
#include "base/regular_file.h"
#include "base/replace_file.h"
#include "tests/support/kill_while_writing.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unfit_file.h"

namespace rarada::addon::statefile {
namespace {

TEST(StatePath, NamesTheFileByTheCheckIdsDigestInTheCleanedDirectory) {
  EXPECT_EQ(StatePath("/var/state//logwatch/", "abc"),
            "/var/state/logwatch/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.json");
}

TEST(WriteStateFile, ReplacesTheFileWithMode0600AndLeavesNoTemporaryName) {
  testing::TempDir dir;
  const std::string path = StatePath(dir.path(), "check");
  ASSERT_TRUE(WriteStateFile(path, "{\"a\":1}", {}));
  ASSERT_TRUE(WriteStateFile(path, "{\"a\":2}", {.write_context = "write temp state"}));
  auto read = ReadStateFile(path, 100);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, "{\"a\":2}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(WriteStateFile, AMissingDirectoryFailsAtTheTemporaryFile) {
  testing::TempDir dir;
  auto written = WriteStateFile(dir.path() + "/gone/x.json", "{}", {});
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().Text().starts_with("create temp state: open " + dir.path() + "/gone/x.json."))
      << written.error().Text();
}

TEST(ReadStateFile, TellsAMissingFileOversizeAndNonRegularFilesApart) {
  testing::TempDir dir;
  auto missing = ReadStateFile(dir.path() + "/none", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);
  EXPECT_EQ(base::ReadFailureOf(missing.error())->kind, base::ReadFailure::kOpen);

  const std::string big = dir.path() + "/big";
  std::ofstream(big) << std::string(11, 'x');
  auto oversize = ReadStateFile(big, 10);
  ASSERT_FALSE(oversize);
  EXPECT_EQ(oversize.error().Text(), big + " is larger than 10 bytes");
  EXPECT_TRUE(ReadStateFile(big, 11));

  auto directory = ReadStateFile(dir.path(), 10);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Text(), dir.path() + " is not a regular file");
  EXPECT_EQ(base::ReadFailureOf(directory.error())->kind, base::ReadFailure::kNotRegular);

  // A link in the state file's place is not followed, even to a file.
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(::symlink(big.c_str(), link.c_str()), 0);
  auto linked = ReadStateFile(link, 100);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Text(), "open " + link + ": Too many levels of symbolic links");
}

// Whatever is in the state file's place, the read answers at once and says
// what it met, so the addon can tell a file it cannot use from none.
TEST(ReadStateFile, AnswersAtOnceWhateverIsInTheFilesPlace) {
  testing::TempDir dir;
  const std::string path = StatePath(dir.path(), "check");
  constexpr std::size_t kCap = 100;
  using testing::Unfit;
  const std::map<Unfit, std::string> errors = testing::LinkRefusingReadErrors(path, kCap);
  const std::map<Unfit, base::ReadFailure::Kind> failures = {
      {Unfit::kFifo, base::ReadFailure::kNotRegular},      {Unfit::kCharDevice, base::ReadFailure::kNotRegular},
      {Unfit::kZeroLink, base::ReadFailure::kOpen},        {Unfit::kDirectory, base::ReadFailure::kNotRegular},
      {Unfit::kOverCap, base::ReadFailure::kTooLarge},
  };
  testing::ForEveryUnfit(path, kCap, [&](Unfit kind) {
    auto read = ReadStateFile(path, kCap);
    if (kind == Unfit::kEmpty) {
      ASSERT_TRUE(read) << read.error().Text();
      EXPECT_EQ(*read, "");
      return;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Text(), errors.at(kind));
    ASSERT_NE(base::ReadFailureOf(read.error()), nullptr);
    EXPECT_EQ(base::ReadFailureOf(read.error())->kind, failures.at(kind));
  });
}

// A write killed at any moment leaves the old file or the new one whole;
// after the next start's sweep of the directory no temporary file is left.
TEST(WriteStateFile, AKilledWriteLeavesAWholeFileAndTheNextReadNoLeftover) {
  testing::TempDir dir;
  const std::string path = StatePath(dir.path(), "check");
  const std::string body(8192, 'x');
  testing::KillWhileWriting(
      40, [&](long n) { (void)WriteStateFile(path, std::to_string(n) + ":" + body, {}); },
      [&] {
        base::RemoveReplaceLeftoversIn(dir.path());  // the next start
        auto read = ReadStateFile(path, 100000);
        if (!read) {
          EXPECT_EQ(base::ErrnoOf(read.error()), ENOENT) << read.error().Text();
        } else {
          EXPECT_TRUE(read->ends_with(":" + body)) << read->size();
        }
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
          EXPECT_EQ(e.path().string(), path);
        }
      });
}

}  // namespace
}  // namespace rarada::addon::statefile
