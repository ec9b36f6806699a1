#include "addon/sshcheck/verdict.h"

#include <gtest/gtest.h>

#include "addon/sshcheck/bounded_buffer.h"

namespace rarada::addon::sshcheck {
namespace {

using namespace std::chrono_literals;

TEST(BoundedBufferTest, KeepsTheFirst4096BytesAndTakesEveryWrite) {
  BoundedBuffer buffer;
  EXPECT_EQ(buffer.Write(std::string(4000, 'a')), 4000u);
  EXPECT_FALSE(buffer.Truncated());
  EXPECT_EQ(buffer.Write(std::string(96, 'b')), 96u);
  EXPECT_FALSE(buffer.Truncated());
  EXPECT_EQ(buffer.Write(""), 0u);
  EXPECT_FALSE(buffer.Truncated());
  EXPECT_EQ(buffer.Write("c"), 1u);
  EXPECT_TRUE(buffer.Truncated());
  EXPECT_EQ(buffer.Bytes(), std::string(4000, 'a') + std::string(96, 'b'));

  BoundedBuffer split;
  split.Write(std::string(4095, 'a'));
  split.Write("xyz");
  EXPECT_TRUE(split.Truncated());
  EXPECT_EQ(split.Bytes().size(), 4096u);
  EXPECT_EQ(split.Bytes().back(), 'x');
}

TEST(ClassifyCommandTest, FirstMatchWins) {
  Config cfg;
  cfg.expect_exit_code = 0;
  cfg.expect_output = std::make_shared<const re2::RE2>("ok");
  cfg.max_command = 2s;
  struct Case {
    std::string name;
    std::int64_t exit_code;
    std::string output;
    bool truncated;
    base::Duration took;
    Status status;
    std::string detail;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"wrong exit code before output", 3, "nope", false, 5s, Status::kDown, "exit code 3, want 0",
       "sshcheck: exit code 3, want 0"},
      {"no match", 0, "  nope \n", false, 1s, Status::kDown, "output did not match: nope",
       "sshcheck: output did not match expect_output"},
      {"no match in cut output", 0, "nope", true, 1s, Status::kDown,
       "output did not match: nope (output truncated at 4096 bytes; a match past the cutoff would be missed)",
       "sshcheck: output did not match expect_output"},
      {"long output excerpted", 0, std::string(300, 'x'), false, 1s, Status::kDown,
       "output did not match: " + std::string(200, 'x') + "\u2026", "sshcheck: output did not match expect_output"},
      {"over budget", 0, "all ok", false, 2001ms, Status::kDegraded, "command took 2s, budget 2s", ""},
      {"at the budget", 0, "all ok", false, 2s, Status::kUp, "exit 0 in 2s", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Verdict v = ClassifyCommand(c.exit_code, c.output, c.truncated, c.took, cfg);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.detail, c.detail);
    EXPECT_EQ(v.err.Text(), c.err);
  }
}

}  // namespace
}  // namespace rarada::addon::sshcheck
