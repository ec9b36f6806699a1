#include "sensor/filewatch/inventory.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/hash.h"
#include "sensor/filewatch/state.h"
#include "tests/support/temp_dir.h"

namespace rarada::sensor::filewatch {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

void Put(const std::string& path, std::string_view text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

std::vector<std::string> Paths(const Snapshot& s) {
  std::vector<std::string> paths;
  for (const Entry& e : s.entries) paths.push_back(e.path);
  return paths;
}

// "path kind" per change, in the order Diff gives them.
std::vector<std::string> Changes(const Snapshot& before, const Snapshot& after) {
  std::vector<std::string> got;
  for (const Change& c : Diff(before, after)) got.push_back(c.Path() + " " + std::string(c.kind));
  return got;
}

ScanParams Params(std::vector<std::string> roots, int depth = 2, std::int64_t objects = 256,
                  std::int64_t bytes = 1048576) {
  return ScanParams{std::move(roots), depth, objects, bytes};
}

TEST(ScanTest, InventoriesARootInPathOrderWithoutFollowingLinks) {
  testing::TempDir tmp;
  const std::string root = tmp.path() + "/ssh";
  Put(root + "/sshd_config", "Port 22\n", 0600);
  Put(root + "/a-b", "", 0640);
  Put(root + "/a/x", "x");
  ASSERT_EQ(::symlink("/nonexistent/target", (root + "/dangling").c_str()), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0750), 0);

  auto snap = Scan(Params({root}));
  ASSERT_TRUE(snap.has_value()) << snap.error().Text();
  // Byte order, not walk order: "ssh/a-b" sorts before "ssh/a/x".
  EXPECT_THAT(Paths(*snap), ElementsAre("ssh", "ssh/a", "ssh/a-b", "ssh/a/x", "ssh/dangling", "ssh/sshd_config"));
  EXPECT_EQ(snap->omitted, 0);
  const Entry* dir = snap->Find("ssh");
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->type, "directory");
  EXPECT_EQ(dir->mode, 0750u);
  EXPECT_EQ(dir->hash, "");
  EXPECT_EQ(dir->uid, ::getuid());
  const Entry* config = snap->Find("ssh/sshd_config");
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->type, "file");
  EXPECT_EQ(config->mode, 0600u);
  EXPECT_EQ(config->hash, base::Sha256Hex("Port 22\n"));
  EXPECT_EQ(snap->Find("ssh/a-b")->hash, kEmptySha);
  const Entry* link = snap->Find("ssh/dangling");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->type, "symlink");
  EXPECT_EQ(link->hash, base::Sha256Hex("/nonexistent/target"));
}

TEST(ScanTest, DepthAndBudgetBoundWhatIsLookedAt) {
  testing::TempDir tmp;
  const std::string root = tmp.path() + "/r";
  Put(root + "/f1", "1");
  Put(root + "/f2", "2");
  Put(root + "/sub/g", "g");
  Put(root + "/sub/deeper/h", "h");
  // Neither a FIFO past the depth nor one inside a directory that the full
  // budget keeps closed is ever examined (it would fail the scan).
  ASSERT_EQ(::mkfifo((root + "/sub/deeper/fifo").c_str(), 0644), 0);

  struct Case {
    int depth;
    std::int64_t objects;
    std::vector<std::string> paths;
    std::int64_t omitted;
  };
  const std::vector<Case> cases = {
      // Depth 0: the root only; its files are omitted, its directory not counted.
      {0, 256, {"r"}, 2},
      // Depth 1: the root's children; the files of sub are omitted.
      {1, 256, {"r", "r/f1", "r/f2", "r/sub"}, 1},
      // Budget 1: the root; its three children omitted, nothing inside sub looked at.
      {2, 1, {"r"}, 3},
      // Budget 4 fills inside the walk: sub/deeper and sub/g are counted, not entered.
      {2, 4, {"r", "r/f1", "r/f2", "r/sub"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "depth " << c.depth << " objects " << c.objects);
    auto snap = Scan(Params({root}, c.depth, c.objects));
    ASSERT_TRUE(snap.has_value()) << snap.error().Text();
    EXPECT_EQ(Paths(*snap), c.paths);
    EXPECT_EQ(snap->omitted, c.omitted);
  }
}

TEST(ScanTest, MissingRootsAddNothingAndTheBudgetSpansRoots) {
  testing::TempDir tmp;
  Put(tmp.path() + "/b/file", "x");
  Put(tmp.path() + "/c/file", "y");
  auto none = Scan(Params({tmp.path() + "/absent"}));
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_TRUE(none->entries.empty());

  auto snap = Scan(Params({tmp.path() + "/a", tmp.path() + "/b", tmp.path() + "/c"}, 2, 3));
  ASSERT_TRUE(snap.has_value()) << snap.error().Text();
  EXPECT_THAT(Paths(*snap), ElementsAre("b", "b/file", "c"));
  EXPECT_EQ(snap->omitted, 1);
}

TEST(ScanTest, FilesPastTheByteLimitAreNotHashed) {
  testing::TempDir tmp;
  const std::string root = tmp.path() + "/r";
  Put(root + "/exact", "12345");
  Put(root + "/over", "123456");
  Put(root + "/empty", "");
  auto snap = Scan(Params({root}, 2, 256, 5));
  ASSERT_TRUE(snap.has_value()) << snap.error().Text();
  EXPECT_EQ(snap->Find("r/exact")->hash, base::Sha256Hex("12345"));
  EXPECT_EQ(snap->Find("r/over")->hash, "omitted-size");

  auto zero = Scan(Params({root}, 2, 256, 0));
  ASSERT_TRUE(zero.has_value()) << zero.error().Text();
  EXPECT_EQ(zero->Find("r/empty")->hash, kEmptySha);
  EXPECT_EQ(zero->Find("r/exact")->hash, "omitted-size");
}

TEST(ScanTest, AFileThatGrewPastTheLimitAfterTheWalkSawItIsOmittedNotHashedInPart) {
  testing::TempDir tmp;
  const std::string file = tmp.path() + "/growing";
  Put(file, "1234");
  struct stat seen {};
  ASSERT_EQ(::lstat(file.c_str(), &seen), 0);
  Put(file, "123456789");
  auto hash = HashStable(AT_FDCWD, file, seen, 5, file);
  ASSERT_TRUE(hash.has_value()) << hash.error().Text();
  EXPECT_EQ(*hash, "omitted-size");

  // Rewritten once since the walk: the second attempt finds it settled.
  Put(file, "abc");
  auto settled = HashStable(AT_FDCWD, file, seen, 5, file);
  ASSERT_TRUE(settled.has_value()) << settled.error().Text();
  EXPECT_EQ(*settled, base::Sha256Hex("abc"));
}

TEST(ScanTest, FifosSocketsAndDevicesAreEntriesOfTheirOwnKindNeverOpened) {
  testing::TempDir tmp;
  const std::string root = tmp.path() + "/r";
  Put(root + "/f", "x");
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0640), 0);  // opening it for reading would block
  ASSERT_EQ(::mknod((root + "/null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0) << errno;
  ASSERT_EQ(::mknod((root + "/disk").c_str(), S_IFBLK | 0600, ::makedev(7, 0)), 0) << errno;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = root + "/sock";
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string fifo_root = tmp.path() + "/p";
  ASSERT_EQ(::mkfifo(fifo_root.c_str(), 0600), 0);
  // The modes as given, whatever the umask.
  for (const auto& [node, mode] : {std::pair{"/pipe", 0640}, {"/null", 0666}, {"/disk", 0600}, {"/sock", 0700}}) {
    ASSERT_EQ(::chmod((root + node).c_str(), static_cast<mode_t>(mode)), 0) << node;
  }

  auto snap = Scan(Params({fifo_root, root}));
  ::close(fd);
  ASSERT_TRUE(snap.has_value()) << snap.error().Text();
  const struct {
    const char* path;
    const char* type;
    std::uint32_t mode;
  } want[] = {{"p", "fifo", 0600},       {"r/disk", "block-device", 0600}, {"r/null", "char-device", 0666},
              {"r/pipe", "fifo", 0640},  {"r/sock", "socket", 0700},          {"r/f", "file", 0644}};
  EXPECT_EQ(snap->entries.size(), 7u);  // and the root directory
  for (const auto& w : want) {
    SCOPED_TRACE(w.path);
    const Entry* e = snap->Find(w.path);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, w.type);
    if (std::string_view(w.type) == "file") {
      EXPECT_EQ(e->hash, base::Sha256Hex("x"));
    } else {
      EXPECT_EQ(e->hash, "");
      EXPECT_EQ(e->mode, w.mode);
    }
  }
}

TEST(ScanTest, NamesTheStateCannotHoldAsTheyStandAreKeptEscaped) {
  testing::TempDir tmp;
  const std::string root = tmp.path() + "/r";
  Put(root + "/plain", "p");
  Put(root + std::string("/line\nbreak"), "l");
  Put(root + std::string("/bad\xff") + "/inner", "i");  // a directory: its contents follow its stored name
  Put(root + "/back\\slash", "b");                   // storable as it stands
  Put(root + std::string("/a\nb"), "escaped");
  Put(root + "/a\\x0ab", "taken");  // the stored form of the name above, as a plain name
  auto snap = Scan(Params({root}));
  ASSERT_TRUE(snap.has_value()) << snap.error().Text();
  std::vector<std::string> paths;
  for (const Entry& e : snap->entries) paths.push_back(e.path);
  EXPECT_THAT(paths, ::testing::ElementsAre("r", "r/a\\x0ab", "r/back\\slash", "r/bad\\xff", "r/bad\\xff/inner",
                                            "r/line\\x0abreak", "r/plain"));
  EXPECT_EQ(snap->Find("r/a\\x0ab")->hash, base::Sha256Hex("taken"));  // the plain name keeps its path
  EXPECT_EQ(snap->omitted, 1);                                         // the escaped one gave way
  EXPECT_EQ(snap->Find("r/line\\x0abreak")->hash, base::Sha256Hex("l"));

  // Stored and loaded, the inventory is what was scanned: a restart sees
  // no change.
  const std::string state = tmp.path() + "/files.json";
  ASSERT_TRUE(StoreState(state, *snap).has_value());
  auto loaded = LoadState(state, 256);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_THAT(Diff(*loaded, *snap), ::testing::IsEmpty());
}

TEST(ScanTest, RootsEndingAlikeCollideOnEveryScan) {
  testing::TempDir tmp;
  Put(tmp.path() + "/etc/ssh/a", "1");
  Put(tmp.path() + "/opt/ssh/b", "2");
  auto snap = Scan(Params({tmp.path() + "/etc/ssh", tmp.path() + "/opt/ssh"}));
  ASSERT_FALSE(snap.has_value());
  EXPECT_EQ(snap.error().Text(), "duplicate path \"ssh\"");
}

// Runs `scan` in a child that has given up root, so that permissions bind.
std::string ScanAsNobody(const ScanParams& params) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    std::string out;
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      out = "could not drop privileges";
    } else {
      auto snap = Scan(params);
      if (!snap) {
        out = "error: " + snap.error().Text();
      } else {
        for (const Entry& e : snap->entries) out += e.path + "=" + e.hash + "\n";
      }
    }
    (void)!::write(pipefd[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST(ScanTest, AFileTheSensorMayNotReadIsUnreadableAndADirectoryItMayNotListFails) {
  testing::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string root = tmp.path() + "/r";
  Put(root + "/key", "secret", 0600);
  Put(root + "/pub", "public", 0644);
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  EXPECT_EQ(ScanAsNobody(Params({root})),
            "r=\nr/key=unreadable\nr/pub=" + base::Sha256Hex("public") + "\n");

  ASSERT_EQ(::chmod(root.c_str(), 0711), 0);
  EXPECT_THAT(ScanAsNobody(Params({root})), HasSubstr("error: open " + root + ": Permission denied"));
}

TEST(CanonicalizeTest, RefusesWhatNoScanGives) {
  auto entry = [](std::string path) { return Entry{path, "file", 0644, 0, 0, kEmptySha}; };
  struct Case {
    std::vector<Entry> entries;
    std::int64_t budget;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{entry("a"), entry("b")}, 1, "inventory exceeds budget 1"},
      {{}, 0, "inventory exceeds budget 0"},
      {{entry("")}, 8, "invalid path"},
      {{entry("a\nb")}, 8, "invalid path"},
      {{entry(std::string("a\0b", 3))}, 8, "invalid path"},
      {{entry(std::string(4097, 'x'))}, 8, "invalid path"},
      {{entry("a"), entry("b"), entry("a"), entry("")}, 8, "duplicate path \"a\""},
  };
  for (const Case& c : cases) {
    auto snap = Canonicalize(c.entries, 0, c.budget);
    ASSERT_FALSE(snap.has_value()) << c.error;
    EXPECT_EQ(snap.error().Text(), c.error);
  }
  auto ok = Canonicalize({entry("b"), entry(std::string(4096, 'x')), entry("a")}, 3, 3);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->entries.front().path, "a");
  EXPECT_EQ(ok->omitted, 3);
}

TEST(DiffTest, GivesTheFirstDifferencePerPathInPathOrder) {
  auto snap = [](std::vector<Entry> entries) { return *Canonicalize(std::move(entries), 0, 100); };
  const Snapshot before = snap({
      {"r", "directory", 0755, 0, 0, ""},
      {"r/all", "file", 0644, 0, 0, "h1"},
      {"r/gone", "file", 0644, 0, 0, "h1"},
      {"r/group", "file", 0644, 0, 0, "h1"},
      {"r/mode", "file", 0644, 0, 0, "h1"},
      {"r/same", "symlink", 0777, 0, 0, "t1"},
      {"r/x", "file", 0644, 0, 0, "h1"},
  });
  const Snapshot after = snap({
      {"r", "directory", 0755, 0, 0, ""},
      {"r/all", "file", 0600, 1, 1, "h2"},
      {"r/group", "file", 0644, 0, 5, "h1"},
      {"r/mode", "file", 0600, 0, 0, "h1"},
      {"r/new", "file", 0644, 0, 0, "h3"},
      {"r/same", "symlink", 0777, 0, 0, "t1"},
      {"r/x", "directory", 0755, 0, 0, ""},
  });
  EXPECT_THAT(Changes(before, after), ElementsAre("r/all content-changed", "r/gone deleted", "r/group ownership-changed",
                               "r/mode mode-changed", "r/new created", "r/x type-changed"));
  EXPECT_TRUE(Diff(after, after).empty());
}

TEST(DiffTest, ScansOfRealChangesCompareAsTheirKindSays) {
  testing::TempDir tmp;
  const std::string root = tmp.path() + "/r";
  Put(root + "/target", "one");
  Put(root + "/suid", "x", 0755);
  ASSERT_EQ(::symlink("target", (root + "/link").c_str()), 0);
  auto before = Scan(Params({root}));
  ASSERT_TRUE(before.has_value());

  Put(root + "/target", "two");  // the link's entry stays: it is never followed
  ASSERT_EQ(::chmod((root + "/suid").c_str(), 04755), 0);  // outside the nine bits
  auto middle = Scan(Params({root}));
  ASSERT_TRUE(middle.has_value());
  EXPECT_THAT(Changes(*before, *middle), ElementsAre("r/target content-changed"));

  ASSERT_EQ(::unlink((root + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("elsewhere", (root + "/link").c_str()), 0);
  auto after = Scan(Params({root}));
  ASSERT_TRUE(after.has_value());
  EXPECT_THAT(Changes(*middle, *after), ElementsAre("r/link content-changed"));
}

}  // namespace
}  // namespace rarada::sensor::filewatch
