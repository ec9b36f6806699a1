// `rarada check sshcheck` against a real OpenSSH server the test starts on
// loopback: up with its phase metrics when key and host key agree, down
// with the reason when the host key is not the one known.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "report/event.h"
#include "tests/e2e/process.h"
#include "tests/support/test_sshd.h"

namespace rarada::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(CheckSshE2eTest, UpWithPhaseMetricsThenDownOnAChangedHostKey) {
  auto sshd = testing::TestSshd::Start();
  ASSERT_TRUE(sshd.has_value()) << sshd.error().Text();
  auto key = (*sshd)->NewClientKey("id_ed25519");
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  auto other = (*sshd)->OtherHostKey();
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  const std::string entry = "[127.0.0.1]:" + std::to_string((*sshd)->Port()) + " ";
  const std::string good = (*sshd)->Dir() + "/known_hosts";
  std::ofstream(good) << entry << (*sshd)->HostKey() << "\n";
  const std::string changed = (*sshd)->Dir() + "/known_hosts_changed";
  std::ofstream(changed) << entry << *other << "\n";

  struct Case {
    std::string known_hosts;
    std::string status;
    std::string message;
    std::vector<std::string> metrics;
  };
  const std::vector<Case> cases = {
      {good, "up", "sshcheck ok: check ssh-e2e (exit 0 in ", {"auth_ms", "command_ms", "connect_ms", "exit_code", "handshake_ms"}},
      {changed, "down", "sshcheck failed: check ssh-e2e (host key verification failed)", {"connect_ms", "handshake_ms"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    auto f = RunRarada({"check", "sshcheck", "--id", "ssh-e2e", "--param", "address=" + (*sshd)->Address(),
                        "--param", "user=" + (*sshd)->User(), "--param", "key_file=" + *key, "--param",
                        "known_hosts=" + c.known_hosts, "--param", "command=echo ready", "--param",
                        "expect_output=^ready\\n"},
                       RunOptions{.env = {{"QUORLANE_URL", std::nullopt}, {"QUORLANE_INGEST_TOKEN", std::nullopt}}});
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    EXPECT_EQ(f->exit_status, 0) << f->err;
    std::size_t last = f->out.rfind('\n', f->out.size() - 2);
    ASSERT_NE(last, std::string::npos) << f->out;
    auto event = report::Decode(f->out.substr(0, last + 1));
    ASSERT_TRUE(event.has_value()) << event.error().Text() << "\n" << f->out;
    EXPECT_THAT(event->message, StartsWith(c.message));
    EXPECT_THAT(event->tags, ::testing::Contains("status:" + c.status));
    for (const std::string& metric : c.metrics) EXPECT_TRUE(event->keys.contains(metric)) << metric;
    EXPECT_EQ(event->keys.contains("auth_ms"), c.status == "up");
  }
}

}  // namespace
}  // namespace rarada::e2e
