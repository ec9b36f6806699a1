#include "sensor/listeningports/owners.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace rarada::sensor::listeningports {
namespace {

// A /proc-shaped tree: <pid>/comm and <pid>/fd/<n> links with given texts.
class FakeProc {
 public:
  void Process(const std::string& pid, const std::string& comm, const std::vector<std::string>& links) {
    const std::string dir = dir_.path() + "/" + pid;
    std::filesystem::create_directories(dir + "/fd");
    if (!comm.empty()) std::ofstream(dir + "/comm") << comm;
    for (std::size_t i = 0; i < links.size(); ++i) {
      ::symlink(links[i].c_str(), (dir + "/fd/" + std::to_string(i)).c_str());
    }
  }
  const std::string& root() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
};

TEST(ScanOwnersTest, FindsTheProcessesHoldingWantedSockets) {
  FakeProc proc;
  proc.Process("100", "  sshd\n", {"socket:[11]", "socket:[11]", "pipe:[42]", "socket:[abc]", "/dev/null"});
  proc.Process("20", "nginx\n", {"socket:[11]", "socket:[12]", "socket:[99]", "socket:[4294967296]"});
  proc.Process("self", "nope\n", {"socket:[11]"});
  proc.Process("30", "", {"socket:[12]"});
  std::ofstream(proc.root() + "/40") << "a file, not a process";
  const auto owners = ScanOwners(base::Background(), proc.root(), {11, 12});
  ASSERT_EQ(owners.size(), 2u);
  // Sorted by name: "100" before "20" before "30".
  ASSERT_EQ(owners.at(11).size(), 2u);
  EXPECT_EQ(owners.at(11)[0], (ProcessIdentity{.pid = 100, .tgid = 100, .uid = 0, .cgroup_id = 0, .command = "sshd"}));
  EXPECT_EQ(owners.at(11)[1].command, "nginx");
  ASSERT_EQ(owners.at(12).size(), 2u);
  EXPECT_EQ(owners.at(12)[1].pid, 30u);
  EXPECT_EQ(owners.at(12)[1].command, "");
}

TEST(ScanOwnersTest, AnEndedContextOrAMissingRootFindsNothing) {
  FakeProc proc;
  proc.Process("1", "init", {"socket:[5]"});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_TRUE(ScanOwners(ctx, proc.root(), {5}).empty());
  EXPECT_TRUE(ScanOwners(base::Background(), proc.root() + "/missing", {5}).empty());
  EXPECT_EQ(ScanOwners(base::Background(), proc.root(), {5}).size(), 1u);
}

TEST(NamespaceIDTest, ReadsTheNumberOfANamespaceLink) {
  testing::TempDir dir;
  auto link = [&](const std::string& name, const std::string& target) {
    const std::string path = dir.path() + "/" + name;
    ::symlink(target.c_str(), path.c_str());
    return path;
  };
  EXPECT_EQ(NamespaceID(link("good", "net:[4026531840]")).value(), 4026531840u);
  EXPECT_EQ(NamespaceID(link("odd", "mnt-4026531840")).error().Text(),
            "identify network namespace: unexpected link \"mnt-4026531840\"");
  EXPECT_EQ(NamespaceID(link("nan", "net:[x1]")).error().Text(),
            "identify network namespace from \"net:[x1]\": strconv.ParseUint: parsing \"x1\": invalid syntax");
  EXPECT_EQ(NamespaceID(dir.path() + "/none").error().Text(),
            "identify network namespace: readlink " + dir.path() + "/none: No such file or directory");
  EXPECT_TRUE(NamespaceID("/proc/self/ns/net").has_value());
}

}  // namespace
}  // namespace rarada::sensor::listeningports
