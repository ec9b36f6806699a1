// `rarada check` for the checks that drive a program: each against peers
// the test arranged on loopback or in network namespaces of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/test_listener.h"
#include "report/event.h"
#include "tests/e2e/process.h"

namespace rarada::e2e {
namespace {

using ::testing::HasSubstr;

RunOptions NoZarn() {
  return RunOptions{.env = {{"QUORLANE_URL", std::nullopt}, {"QUORLANE_INGEST_TOKEN", std::nullopt}}};
}

// The printed event, without the status line after it.
base::Expected<report::Event> PrintedEvent(const std::string& out) {
  std::size_t last = out.size() >= 2 ? out.rfind('\n', out.size() - 2) : std::string::npos;
  if (last == std::string::npos) return base::Fail("no event in: " + out);
  return report::Decode(out.substr(0, last + 1));
}

TEST(ProgramChecksE2eTest, PortscanListsTheArrangedPorts) {
  net::testing::LoopbackSocket open(false), closed(false, /*listen=*/false);
  ASSERT_TRUE(open.ok() && closed.ok());
  const std::string o = std::to_string(open.port()), c = std::to_string(closed.port());
  auto f = RunRarada({"check", "portscan", "--param", "host=127.0.0.1", "--param", "ports=" + o + "," + c,
                      "--param", "baseline=" + o + "," + c, "--param", "host_timeout=20s"},
                     NoZarn());
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  EXPECT_EQ(f->exit_status, 0) << f->err;
  auto event = PrintedEvent(f->out);
  ASSERT_TRUE(event.has_value()) << event.error().Text();
  EXPECT_THAT(event->message, HasSubstr("(baseline port(s) not open: " + c + ")"));
  EXPECT_EQ(event->keys.at("open_ports"), base::Value(1.0));
  EXPECT_EQ(event->keys.at("missing"), base::Value(c));
  EXPECT_EQ(event->keys.at("unexpected"), base::Value(""));
}

}  // namespace
}  // namespace rarada::e2e
