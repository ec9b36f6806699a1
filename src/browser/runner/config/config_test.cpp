#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>

#include "browser/runner/config/config.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unfit_file.h"

namespace rarada::browser::runner {
namespace {

using namespace std::chrono_literals;

class ConfigFile : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    std::string path = dir_.path() + "/runner.yaml";
    std::ofstream(path, std::ios::trunc) << text;
    return path;
  }
  testing::TempDir dir_{"runner-config"};
};

constexpr const char* kMinimal = "runsc: /usr/bin/runsc\nrootfs: /srv/rootfs\n";

TEST_F(ConfigFile, OnlyRunscAndRootfsGiveEveryDefault) {
  auto cfg = LoadConfig(Write(kMinimal));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->socket, "/run/rarada-browser/runner.sock");
  EXPECT_EQ(cfg->socket_group, "rarada");
  EXPECT_EQ(cfg->runsc, "/usr/bin/runsc");
  EXPECT_EQ(cfg->rootfs, "/srv/rootfs");
  EXPECT_EQ(cfg->state_dir, "/var/lib/rarada-browser");
  EXPECT_EQ(cfg->runsc_root, "/run/rarada-browser-runsc");
  EXPECT_EQ(cfg->artifacts_dir, "/var/lib/rarada-browser-artifacts");
  EXPECT_EQ(cfg->artifacts_max_mib, 4096);
  EXPECT_EQ(cfg->cpus, 1.0);
  EXPECT_EQ(cfg->memory_mib, 1536);
  EXPECT_EQ(cfg->pids, 4096);
  EXPECT_EQ(cfg->tmp_mib, 256);
  EXPECT_EQ(cfg->shm_mib, 256);
  EXPECT_EQ(cfg->work_mib, 512);
  EXPECT_EQ(cfg->max_concurrent, 1);
  EXPECT_EQ(cfg->queue_wait, 15s);
  EXPECT_EQ(cfg->debug_log_dir, "");
  EXPECT_EQ(cfg->RunsDir(), "/var/lib/rarada-browser/runs");
  EXPECT_EQ(cfg->StagingDir(), "/var/lib/rarada-browser-artifacts/.staging");
}

TEST_F(ConfigFile, ZeroMeansDefaultAndUnknownKeysAreIgnored) {
  auto cfg = LoadConfig(Write(std::string(kMinimal) +
                              "cpus: 0\nqueue_wait: 0s\nmemory_mb: 300\nmax_concurrent: 0\nsocket: ''\n"));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->cpus, 1.0);
  EXPECT_EQ(cfg->queue_wait, 15s);
  EXPECT_EQ(cfg->memory_mib, 1536);
  EXPECT_EQ(cfg->max_concurrent, 1);
  EXPECT_EQ(cfg->socket, "/run/rarada-browser/runner.sock");
}

TEST_F(ConfigFile, GivenValuesAreKept) {
  auto cfg = LoadConfig(Write(std::string(kMinimal) +
                              "cpus: 0.5\nmemory_mib: 2048\nqueue_wait: 1m30s\nmax_concurrent: 3\n"
                              "debug_log_dir: /var/log/runsc/\n"));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->cpus, 0.5);
  EXPECT_EQ(cfg->memory_mib, 2048);
  EXPECT_EQ(cfg->queue_wait, 90s);
  EXPECT_EQ(cfg->max_concurrent, 3);
  EXPECT_EQ(cfg->debug_log_dir, "/var/log/runsc/");
}

TEST_F(ConfigFile, ProblemsNameTheFileAndTheFirstFailingRule) {
  struct Case {
    std::string text;
    std::string problem;
  };
  const Case cases[] = {
      {"rootfs: /srv/rootfs\n", "runsc: required"},
      {"runsc: bin/runsc\nrootfs: /srv/rootfs\n", "runsc: \"bin/runsc\" is not an absolute path"},
      {"runsc: /usr/bin/runsc\n", "rootfs: required"},
      {"runsc: bin/runsc\n", "runsc: \"bin/runsc\" is not an absolute path"},
      {std::string(kMinimal) + "socket: run.sock\n", "socket: \"run.sock\" is not an absolute path"},
      {std::string(kMinimal) + "artifacts_dir: a\n", "artifacts_dir: \"a\" is not an absolute path"},
      {std::string(kMinimal) + "debug_log_dir: logs\n", "debug_log_dir: \"logs\" is not an absolute path"},
      {std::string(kMinimal) + "cpus: -1\n", "cpus: want more than 0"},
      {std::string(kMinimal) + "cpus: .nan\n", "cpus: want a finite number"},
      {std::string(kMinimal) + "cpus: .inf\n", "cpus: want a finite number"},
      {std::string(kMinimal) + "cpus: 1e300\n", "cpus: want at most 1024"},
      {std::string(kMinimal) + "memory_mib: 255\n", "memory_mib: want at least 256"},
      {std::string(kMinimal) + "memory_mib: 9223372036854775807\n", "memory_mib: want at most 16777216"},
      {std::string(kMinimal) + "pids: 63\n", "pids: want at least 64"},
      {std::string(kMinimal) + "tmp_mib: -1\n", "tmp_mib, shm_mib: want more than 0"},
      {std::string(kMinimal) + "shm_mib: -5\n", "tmp_mib, shm_mib: want more than 0"},
      {std::string(kMinimal) + "memory_mib: 512\n", "tmp_mib + shm_mib: must leave room inside memory_mib"},
      {std::string(kMinimal) + "tmp_mib: 9223372036854775807\nshm_mib: 9223372036854775807\n",
       "tmp_mib + shm_mib: must leave room inside memory_mib"},
      {std::string(kMinimal) + "work_mib: 100\n", "work_mib: want at least 256"},
      {std::string(kMinimal) + "max_concurrent: -1\n", "max_concurrent: want at least 1"},
      {std::string(kMinimal) + "queue_wait: -1s\n", "queue_wait: negative"},
      {std::string(kMinimal) + "artifacts_max_mib: 100\n", "artifacts_max_mib: want at least 256"},
      {std::string(kMinimal) + "artifacts_max_mib: 9223372036854775807\n",
       "artifacts_max_mib: want at most 1073741824"},
  };
  for (const Case& c : cases) {
    std::string path = Write(c.text);
    auto cfg = LoadConfig(path);
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_EQ(cfg.error().Text(), "browser runner config " + path + ": " + c.problem) << c.text;
  }
}

TEST_F(ConfigFile, DecodingFailuresNameTheLine) {
  struct Case {
    std::string text;
    std::string problem;
  };
  const Case cases[] = {
      {std::string(kMinimal) + "queue_wait: 15\n", "line 3: queue_wait: want a duration such as 15s or 1m30s"},
      {std::string(kMinimal) + "queue_wait: soon\n", "line 3: queue_wait: "},
      {std::string(kMinimal) + "memory_mib: lots\n", "line 3: memory_mib: want an integer, got text \"lots\""},
      {std::string(kMinimal) + "cpus: [1]\n", "line 3: cpus: want a number, got list"},
      {"- runsc\n", "want a mapping"},
  };
  for (const Case& c : cases) {
    std::string path = Write(c.text);
    auto cfg = LoadConfig(path);
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_NE(cfg.error().Text().find("browser runner config " + path + ": "), std::string::npos);
    EXPECT_NE(cfg.error().Text().find(c.problem), std::string::npos) << cfg.error().Text();
  }
}

TEST_F(ConfigFile, EmptyFileOnlyLacksTheRequiredKeys) {
  std::string path = Write("# nothing yet\n");
  auto cfg = LoadConfig(path);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), "browser runner config " + path + ": runsc: required");
}

TEST_F(ConfigFile, MissingFileIsAReadError) {
  std::string path = dir_.path() + "/absent.yaml";
  auto cfg = LoadConfig(path);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text().rfind("browser runner config: open " + path + ":", 0), 0u) << cfg.error().Text();
}

// The path is the operator's to choose, so a link is followed; whatever it
// leads to, the load answers at once: only a regular file within the bound
// is read, and an empty one is a file without the required keys.
TEST_F(ConfigFile, WhatIsNotASmallRegularFileIsRefusedAtOnce) {
  const std::string path = dir_.path() + "/runner.yaml";
  constexpr std::size_t kBound = 4 << 20;
  const std::string not_regular = "browser runner config: " + path + " is not a regular file";
  using testing::Unfit;
  const std::map<Unfit, std::string> errors = {
      {Unfit::kFifo, not_regular},
      {Unfit::kCharDevice, not_regular},
      {Unfit::kZeroLink, not_regular},
      {Unfit::kDirectory, not_regular},
      {Unfit::kOverCap, "browser runner config: " + path + " is larger than 4194304 bytes"},
      {Unfit::kEmpty, "browser runner config " + path + ": runsc: required"},
  };
  testing::ForEveryUnfit(path, kBound, [&](Unfit kind) {
    auto cfg = LoadConfig(path);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Text(), errors.at(kind));
  });
}

TEST_F(ConfigFile, CheckLineNamesTheFile) {
  std::string path = Write(kMinimal);
  auto line = CheckLine(path);
  ASSERT_TRUE(line) << line.error().Text();
  EXPECT_EQ(*line, "browser runner config " + path + ": ok\n");
  auto bad = CheckLine(Write("rootfs: /srv\n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "browser runner config " + path + ": runsc: required");
}

}  // namespace
}  // namespace rarada::browser::runner
