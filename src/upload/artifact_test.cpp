#include "upload/artifact.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace rarada::upload {
namespace {

using ::testing::HasSubstr;

namespace fs = std::filesystem;

constexpr std::string_view kRun = "bc-0123456789abcdef01234567";

class ArtifactTest : public ::testing::Test {
 public:  // the case table's setup functions reach in

  // The case table calls these again to start each case afresh.
  void SetUp() override {
    temp_.emplace("upload-artifact");
    root_ = temp_->path();
    run_dir_ = root_ + "/" + std::string(kRun);
  }
  void TearDown() override { temp_.reset(); }

  void WriteFile(const std::string& path, std::size_t size) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out << std::string(size, 'a');
  }

  std::optional<rarada::testing::TempDir> temp_;
  std::string root_;
  std::string run_dir_;
};

TEST_F(ArtifactTest, OpensEachKindWithinItsSize) {
  struct Case {
    std::string kind;
    std::string file;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"trace", "trace.zip", 1},
      {"video", "video.webm", 52428800},
      {"screenshot", "screenshot.png", 5242880},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    WriteFile(run_dir_ + "/" + c.file, c.size);
    auto file = OpenArtifact(root_, kRun, c.kind);
    ASSERT_TRUE(file) << file.error().err.Text();
    EXPECT_EQ(file->size, static_cast<std::int64_t>(c.size));
    EXPECT_EQ(file->path, run_dir_ + "/" + c.file);
    EXPECT_TRUE(file->fd.valid());
  }
}

TEST_F(ArtifactTest, AbsentOrUnfitIsMissing) {
  struct Case {
    std::string name;
    std::function<void(ArtifactTest&)> setup;
    std::string run_id;
    std::string kind;
    std::string error;  // a part of the error's text
  };
  const std::string run(kRun);
  const std::vector<Case> cases = {
      {"no file", [](ArtifactTest& t) { fs::create_directories(t.run_dir_); }, run, "trace",
       "trace.zip: No such file or directory"},
      {"no run directory", [](ArtifactTest&) {}, run, "video", "No such file or directory"},
      {"no artifact directory", [](ArtifactTest& t) { fs::remove_all(t.root_); }, run, "video",
       "No such file or directory"},
      {"unknown kind", [](ArtifactTest&) {}, run, "har", "kind \"har\": not an artifact kind"},
      {"short run id", [](ArtifactTest&) {}, "bc-123", "trace", "run \"bc-123\": not a run id"},
      {"upper-case run id", [](ArtifactTest&) {}, "bc-0123456789ABCDEF01234567", "trace", "not a run id"},
      {"empty file", [](ArtifactTest& t) { t.WriteFile(t.run_dir_ + "/screenshot.png", 0); }, run, "screenshot",
       "screenshot.png: 0 bytes, outside 1..5242880"},
      {"screenshot one byte over",
       [](ArtifactTest& t) { t.WriteFile(t.run_dir_ + "/screenshot.png", 5242881); }, run, "screenshot",
       "5242881 bytes, outside 1..5242880"},
      {"trace one byte over", [](ArtifactTest& t) { t.WriteFile(t.run_dir_ + "/trace.zip", 52428801); }, run,
       "trace", "52428801 bytes, outside 1..52428800"},
      {"symbolic link in place of the file",
       [](ArtifactTest& t) {
         t.WriteFile(t.root_ + "/elsewhere.webm", 10);
         fs::create_directories(t.run_dir_);
         fs::create_symlink(t.root_ + "/elsewhere.webm", t.run_dir_ + "/video.webm");
       },
       run, "video", "video.webm: Too many levels of symbolic links"},
      {"symbolic link in place of the run directory",
       [](ArtifactTest& t) {
         t.WriteFile(t.root_ + "/real/video.webm", 10);
         fs::create_directory_symlink(t.root_ + "/real", t.run_dir_);
       },
       run, "video", std::string(kRun) + ": "},
      {"directory in place of the file", [](ArtifactTest& t) { fs::create_directories(t.run_dir_ + "/video.webm"); },
       run, "video", "video.webm: Invalid argument"},
      {"named pipe in place of the file",
       [](ArtifactTest& t) {
         fs::create_directories(t.run_dir_);
         ASSERT_EQ(::mkfifo((t.run_dir_ + "/trace.zip").c_str(), 0600), 0);
       },
       run, "trace", "trace.zip: Invalid argument"},
      {"socket in place of the file",
       [](ArtifactTest& t) {
         fs::create_directories(t.run_dir_);
         int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::string path = t.run_dir_ + "/trace.zip";
         ASSERT_LT(path.size(), sizeof addr.sun_path);
         path.copy(addr.sun_path, path.size());
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(s);
       },
       run, "trace", "trace.zip"},
      {"regular file in place of the run directory", [](ArtifactTest& t) { t.WriteFile(t.run_dir_, 10); }, run,
       "trace", "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.setup(*this);
    if (HasFatalFailure()) return;
    auto file = OpenArtifact(root_, c.run_id, c.kind);
    ASSERT_FALSE(file);
    EXPECT_TRUE(file.error().missing);
    EXPECT_THAT(file.error().err.Text(), HasSubstr(c.error));
  }
}

TEST_F(ArtifactTest, PathEscapesAreRefusedBeforeTheDiskIsTouched) {
  // A root path too long to open: were it opened, the failure would not
  // count as missing.
  std::string unopenable = root_ + "/" + std::string(5000, 'd');
  for (std::string run_id : {"../../etc", "bc-0123456789abcdef0123456/", "bc-../../../../../../../../..",
                             "/bc-0123456789abcdef01234567", "bc-0123456789abcdef01234567/.."}) {
    SCOPED_TRACE(run_id);
    auto file = OpenArtifact(unopenable, run_id, "trace");
    ASSERT_FALSE(file);
    EXPECT_TRUE(file.error().missing);
    EXPECT_THAT(file.error().err.Text(), HasSubstr("not a run id"));
  }
  auto opened = OpenArtifact(unopenable, kRun, "trace");
  ASSERT_FALSE(opened);
  EXPECT_FALSE(opened.error().missing) << opened.error().err.Text();
}

TEST_F(ArtifactTest, OtherOpenFailuresAreNotMissing) {
  WriteFile(run_dir_ + "/trace.zip", 10);
  // Leave room for exactly one more descriptor: the artifact directory opens,
  // the run's directory hits the limit.
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(probe) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto file = OpenArtifact(root_, kRun, "trace");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_FALSE(file);
  EXPECT_FALSE(file.error().missing);
  auto* e = base::As<base::SysErrno>(file.error().err);
  ASSERT_NE(e, nullptr) << file.error().err.Text();
  EXPECT_EQ(e->value, EMFILE);
}

TEST(ValidIds, Rules) {
  EXPECT_TRUE(ValidRunID("bc-0123456789abcdef01234567"));
  for (std::string_view bad : {"", "bc-", "bc-0123456789abcdef0123456", "bc-0123456789abcdef012345678",
                               "BC-0123456789abcdef01234567", "bc-0123456789abcdeg01234567",
                               "xx-0123456789abcdef01234567"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ValidRunID(bad));
  }
  EXPECT_TRUE(ValidUploadID("0123456789abcdef0123456789abcdef"));
  for (std::string_view bad : {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                               "0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ValidUploadID(bad));
  }
}

TEST(LimitedFileReader, StopsAtTheLimit) {
  base::UniqueFd fd(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  LimitedFileReader reader(fd.get(), 10);
  char buf[8];
  std::size_t total = 0;
  for (;;) {
    auto n = reader.Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, 10u);
}

TEST(LimitedFileReader, StartsOverFromTheFirstByte) {
  char path[] = "/tmp/rarada-reader-XXXXXX";
  base::UniqueFd fd(::mkstemp(path));
  ASSERT_TRUE(fd.valid());
  ::unlink(path);
  ASSERT_EQ(::write(fd.get(), "abcdefgh", 8), 8);
  LimitedFileReader reader(fd.get(), 6);
  auto read_all = [&] {
    std::string out;
    char buf[4];
    for (;;) {
      auto n = reader.Read(buf);
      EXPECT_TRUE(n);
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  };
  EXPECT_EQ(read_all(), "abcdef");
  ASSERT_TRUE(reader.Rewind());
  EXPECT_EQ(read_all(), "abcdef");
}

}  // namespace
}  // namespace rarada::upload
