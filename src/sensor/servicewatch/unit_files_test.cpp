#include "sensor/servicewatch/unit_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sensor/observe/canonical_hash.h"
#include "tests/support/temp_dir.h"

namespace rarada::sensor::servicewatch {
namespace {

TEST(HashUnitFilesTest, HashesPathsAndContentsInByteOrderFollowingLinks) {
  testing::TempDir tmp;
  const std::string a = tmp.path() + "/a.conf";
  const std::string b = tmp.path() + "/b.conf";
  std::ofstream(a) << "A";
  std::ofstream(b) << "B";
  const std::string want = observe::CanonicalHash({a, "A", b, "B"});
  EXPECT_EQ(HashUnitFiles({b, "", a}).value_or(""), want);
  EXPECT_EQ(HashUnitFiles({a, b}).value_or(""), want);
  EXPECT_EQ(HashUnitFiles({}).value_or("x"), "");
  EXPECT_EQ(HashUnitFiles({""}).value_or("x"), "");

  const std::string link = tmp.path() + "/link.conf";
  std::filesystem::create_symlink(a, link);
  EXPECT_EQ(HashUnitFiles({link}).value_or(""), observe::CanonicalHash({link, "A"}));
}

TEST(HashUnitFilesTest, WhatIsNotASmallRegularFileHashesAsItsMarkerBesideTheOthers) {
  testing::TempDir tmp;
  const std::string exact = tmp.path() + "/exact";
  const std::string over = tmp.path() + "/over";
  const std::string fifo = tmp.path() + "/fifo";
  const std::string masked = tmp.path() + "/masked.service";
  std::ofstream(exact) << std::string(kMaxUnitFileBytes, 'x');
  std::ofstream(over) << std::string(kMaxUnitFileBytes + 1, 'x');
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/null", masked);  // what a mask makes
  const struct {
    std::string path;
    std::string_view marker;
  } cases[] = {
      {over, kUnsafeUnitFileMarker},
      {fifo, kUnsafeUnitFileMarker},
      {tmp.path(), kUnsafeUnitFileMarker},
      {"/dev/zero", kUnsafeUnitFileMarker},
      {"/dev/null", kMaskedUnitFileMarker},
      {masked, kMaskedUnitFileMarker},
  };
  const std::string content(kMaxUnitFileBytes, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto hashed = HashUnitFiles({exact, c.path});
    ASSERT_TRUE(hashed.has_value()) << hashed.error().Text();
    // The file beside it is hashed all the same, in its place in path order.
    const std::string want = c.path < exact ? observe::CanonicalHash({c.marker, c.path, exact, content})
                                            : observe::CanonicalHash({exact, content, c.marker, c.path});
    EXPECT_EQ(*hashed, want);
    EXPECT_EQ(HashUnitFiles({c.path}).value_or(""), observe::CanonicalHash({c.marker, c.path}));
  }
  // A file of the bound is content; a mask differs from an empty file.
  const std::string empty = tmp.path() + "/empty.service";
  std::ofstream(empty) << "";
  EXPECT_EQ(HashUnitFiles({exact}).value_or(""), observe::CanonicalHash({exact, content}));
  EXPECT_NE(HashUnitFiles({masked}).value_or(""), HashUnitFiles({empty}).value_or(""));
  EXPECT_NE(HashUnitFiles({masked}).value_or(""), HashUnitFiles({fifo}).value_or(""));
}

TEST(HashUnitFilesTest, AMissingFileHashesAsItsMarkerAndPath) {
  testing::TempDir tmp;
  const std::string a = tmp.path() + "/a.conf";
  const std::string gone = tmp.path() + "/gone.conf";
  const std::string dangling = tmp.path() + "/dangling.conf";
  std::ofstream(a) << "A";
  std::filesystem::create_symlink(tmp.path() + "/nowhere", dangling);
  EXPECT_EQ(HashUnitFiles({gone, a}).value_or(""),
            observe::CanonicalHash({a, "A", kMissingUnitFileMarker, gone}));
  EXPECT_EQ(HashUnitFiles({dangling}).value_or(""), observe::CanonicalHash({kMissingUnitFileMarker, dangling}));
  // Not the hash of any present file: not of an empty one, nor of one
  // holding the marker's text.
  const std::string empty = tmp.path() + "/empty.conf";
  std::ofstream(empty) << "";
  EXPECT_NE(HashUnitFiles({gone}).value_or(""), HashUnitFiles({empty}).value_or(""));
  EXPECT_NE(HashUnitFiles({gone}).value_or(""), observe::CanonicalHash({gone, kMissingUnitFileMarker}));

  // A directory on the way that is no directory is no missing file.
  auto refused = HashUnitFiles({a + "/inside"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "stat " + a + "/inside: Not a directory");
}

}  // namespace
}  // namespace rarada::sensor::servicewatch
