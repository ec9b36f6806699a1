#include "addon/securityupdates/metadata.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "addon/securityupdates/line_scanner.h"
#include "base/clock.h"
#include "tests/support/temp_dir.h"

namespace rarada::addon::securityupdates {
namespace {

using namespace std::chrono_literals;

const std::string kSecurity = "Origin: Debian\nLabel: Debian-Security\nSuite: stable-security\nCodename: bookworm-security\n";
const std::string kMain = "Origin: Debian\nLabel: Debian\nSuite: stable\nCodename: bookworm\n";

class ListsDir {
 public:
  void Write(const std::string& name, const std::string& data, std::optional<base::WallTime> mtime = std::nullopt) {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    if (mtime) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime->time_since_epoch()).count();
      const timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
      ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
  }
  std::string Path(const std::string& name = "") const { return name.empty() ? dir_.path() : dir_.path() + "/" + name; }
  base::Expected<MetadataStatus> Read(base::WallTime now, const std::string& reboot = "") const {
    return SystemMetadata(dir_.path(), reboot.empty() ? dir_.path() + "/no-reboot-marker" : reboot).Read(now);
  }

 private:
  testing::TempDir dir_{"apt-lists"};
};

base::WallTime At(int64_t seconds) { return base::WallTime(std::chrono::seconds(seconds)); }

TEST(SystemMetadataTest, ReadsTheReleaseFiles) {
  ListsDir lists;
  lists.Write("deb.debian.org_debian-security_dists_bookworm-security_InRelease",
              "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\nHash: SHA512\n\n" + kSecurity +
                  "SHA256:\n 0123 12 main/Contents\n-----BEGIN PGP SIGNATURE-----\n\nnot: a: field\x01\n",
              At(1000));
  lists.Write("deb.debian.org_debian_dists_bookworm_Release", kMain, At(2000));
  lists.Write("deb.debian.org_debian_dists_bookworm_main_binary-amd64_Packages", "Package: x\n", At(5000));
  std::filesystem::create_directory(lists.Path("partialRelease"));
  auto status = lists.Read(At(2000 + 3600));
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(status->age, 1h);
  EXPECT_TRUE(status->has_security);
  EXPECT_EQ(status->security_suites, (std::set<std::string>{"stable-security", "bookworm-security"}));
  EXPECT_FALSE(status->reboot_required);

  auto future = lists.Read(At(10));
  ASSERT_TRUE(future.has_value());
  EXPECT_EQ(future->age, 0s);
}

TEST(SystemMetadataTest, RebootMarker) {
  ListsDir lists;
  lists.Write("x_Release", kMain);
  lists.Write("reboot-required", "*** System restart required ***\n");
  auto marked = lists.Read(At(0), lists.Path("reboot-required"));
  ASSERT_TRUE(marked.has_value()) << marked.error().Text();
  EXPECT_TRUE(marked->reboot_required);
  // Neither there nor absent: a marker path that cannot be looked up.
  auto unreadable = lists.Read(At(0), lists.Path("x_Release") + "/reboot-required");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().Text().starts_with("read reboot-required signal: ")) << unreadable.error().Text();
}

TEST(SystemMetadataTest, Failures) {
  struct Case {
    std::string name;
    std::function<void(ListsDir&)> arrange;
    std::string error;  // a prefix
  };
  const std::vector<Case> cases = {
      {"empty", [](ListsDir&) {}, "apt metadata is missing"},
      {"only indexes", [](ListsDir& l) { l.Write("a_Packages", "Package: a\n"); }, "apt metadata is missing"},
      {"zero bytes", [](ListsDir& l) { l.Write("a_Release", ""); }, "apt release metadata size is invalid"},
      {"too big", [](ListsDir& l) { l.Write("a_Release", kMain + std::string(kMaxReleaseBytes, '#')); },
       "apt release metadata size is invalid"},
      {"1025 release files",
       [](ListsDir& l) {
         for (int i = 0; i < kMaxReleaseFiles + 1; ++i) l.Write(fmt::format("r{:04}_Release", i), kMain);
         l.Write("other_Packages", "Package: a\n");
       },
       "apt release-file budget exceeded"},
      {"malformed", [](ListsDir& l) { l.Write("a_Release", kMain + "no colon here\n"); },
       "parse apt metadata: malformed release field"},
      {"no suite", [](ListsDir& l) { l.Write("a_InRelease", "Origin: Debian\nSuite:\n"); },
       "parse apt metadata: release has no suite or codename"},
      {"duplicate after empty", [](ListsDir& l) { l.Write("a_Release", "Suite:\nCodename: x\nSuite: y\n"); },
       "parse apt metadata: invalid or duplicate release field"},
      {"linked", [](ListsDir& l) {
         l.Write("real", kMain);
         std::filesystem::create_symlink(l.Path("real"), l.Path("a_Release"));
       },
       "read apt metadata: open "},
      // A FIFO behind a link: the open neither follows the link nor waits
      // for a writer, so the check does not hang.
      {"linked fifo",
       [](ListsDir& l) {
         ::mkfifo(l.Path("fifo").c_str(), 0600);
         std::filesystem::create_symlink(l.Path("fifo"), l.Path("a_InRelease"));
       },
       "read apt metadata: open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListsDir lists;
    c.arrange(lists);
    auto got = lists.Read(At(0));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text().substr(0, c.error.size()), c.error) << got.error().Text();
  }
  auto no_dir = SystemMetadata("/nonexistent-apt-lists", "/nonexistent").Read(At(0));
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_TRUE(no_dir.error().Text().starts_with("read apt lists: ")) << no_dir.error().Text();
}

TEST(ParseReleaseTest, LinesAndFields) {
  auto long_line = ParseRelease("Suite: a\nDescription: " + std::string(kMaxLineBytes, 'x') + "\n");
  EXPECT_FALSE(long_line.has_value());
  auto long_name = ParseRelease("Suite: a\n" + std::string(65, 'N') + ": v\n");
  ASSERT_FALSE(long_name.has_value());
  EXPECT_EQ(long_name.error().Text(), "invalid or duplicate release field");
  auto long_value = ParseRelease("Suite: a\nX: " + std::string(1025, 'v') + "\n");
  ASSERT_FALSE(long_value.has_value());
  auto fields = ParseRelease("Codename:  trixie \r\nEmpty:\n \n");
  ASSERT_TRUE(fields.has_value()) << fields.error().Text();
  EXPECT_EQ(fields->at("Codename"), "trixie");
  EXPECT_EQ(fields->at("Empty"), "");
}

TEST(IsSecurityReleaseTest, OriginLabelAndSuite) {
  struct Case {
    ReleaseFields fields;
    bool security;
  };
  const std::vector<Case> cases = {
      {{{"Origin", "Debian"}, {"Label", "Debian"}, {"Suite", "stable-security"}}, true},
      {{{"Origin", "Debian"}, {"Codename", "bookworm-security"}}, true},
      {{{"Origin", "Other"}, {"Label", "Debian-Security"}, {"Suite", "x"}}, true},
      {{{"Origin", "Ubuntu"}, {"Suite", "jammy-security"}}, false},
      {{{"Origin", "Debian"}, {"Suite", "bookworm-updates"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSecurityRelease(c.fields), c.security);
}

// The host's own lists, read only: this machine carries Debian's security
// repository.
TEST(SystemMetadataTest, HostLists) {
  auto status = SystemMetadata(kAptListsDir, kRebootRequiredPath).Read(base::SystemClock().Now());
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_TRUE(status->has_security);
  EXPECT_FALSE(status->security_suites.empty());
}

}  // namespace
}  // namespace rarada::addon::securityupdates
