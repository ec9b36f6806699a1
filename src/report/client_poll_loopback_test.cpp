// The polls and the artifact route against the fake zarn over real HTTP on
// loopback, through the default transport.
#include "report/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>

#include "base/log.h"
#include "report/artifact_poster.h"
#include "report/client_errors.h"
#include "report/loopback_fixture.h"
#include "tests/support/fake_zarn.h"
#include "tests/support/fake_zarn_config.h"

namespace rarada::report {
namespace {

using namespace std::chrono_literals;
using rarada::testing::FakeConfigRoutes;
using rarada::testing::ZarnAnswer;

const std::string kID = "0123456789abcdef0123456789abcdef";

class StringReader final : public upload::BodyReader {
 public:
  explicit StringReader(std::string bytes) : bytes_(std::move(bytes)) {}
  base::Expected<std::size_t> Read(std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), bytes_.size() - pos_);
    std::copy_n(bytes_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

class ClientPollLoopbackTest : public testing_support::ZarnLoopbackTest {
 protected:
  FakeConfigRoutes config_{zarn_};
};

TEST_F(ClientPollLoopbackTest, APollIsHeldUntilTheSetChanges) {
  Client client = Make({.agent = zarn_.options().agent_token});
  config_.Publish("v1", R"([{"id":"asg_1"}])");
  config_.SetReruns({"asg_1"});

  auto first = client.AgentConfig(base::Background(), "", 30s);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->version, "v1");
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->assignments, R"([{"id":"asg_1"}])");
  EXPECT_EQ(first->reruns, std::vector<std::string>{"asg_1"});

  auto held = std::async(std::launch::async, [&] { return client.AgentConfig(base::Background(), "v1", 30s); });
  ASSERT_TRUE(config_.WaitForHeld(1));
  config_.Publish("v2", "[]");
  auto second = held.get();
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(second->version, "v2");
  EXPECT_TRUE(second->changed);
  EXPECT_EQ(second->assignments, "[]");

  auto requests = zarn_.RequestsTo("/v1/agent/config");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query, "version=0&wait=30");
  EXPECT_EQ(requests[1].query, "version=v1&wait=30");
}

TEST_F(ClientPollLoopbackTest, TheCallersCancelEndsAHeldPoll) {
  Client client = Make({.fleet = zarn_.options().fleet_token});
  config_.Publish("v1", "[]");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto held = std::async(std::launch::async, [&, ctx = ctx] { return client.FleetConfig(ctx, "v1", 30s); });
  ASSERT_TRUE(config_.WaitForHeld(1));
  cancel();
  auto answer = held.get();
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(Cancelled(answer.error()));
  EXPECT_EQ(zarn_.RequestsTo("/v1/fleet/config")[0].query, "version=v1&wait=30");
}

TEST_F(ClientPollLoopbackTest, UploadsSendTheExactBytesWithTheirLength) {
  ArtifactPoster poster(Make({.fleet = zarn_.options().fleet_token}));
  config_.SetUploads({{kID, "bc-0123456789abcdef01234567", "trace"}});
  std::string bytes(100000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);

  StringReader reader(bytes);
  auto sent = poster.UploadArtifact(base::Background(), kID, reader, static_cast<std::int64_t>(bytes.size()));
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  ASSERT_TRUE(poster.ArtifactMissing(base::Background(), kID).has_value());

  auto posted = config_.Posted(kID);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_TRUE(posted[0].body == bytes);
  EXPECT_FALSE(posted[0].missing);
  EXPECT_EQ(posted[0].content_length, std::to_string(bytes.size()));
  EXPECT_EQ(posted[0].content_type, "application/octet-stream");
  EXPECT_EQ(posted[1].body, "");
  EXPECT_TRUE(posted[1].missing);
  EXPECT_EQ(posted[1].content_length, "0");
  EXPECT_EQ(posted[1].content_type, "application/octet-stream");
  EXPECT_EQ(zarn_.RequestsTo("/v1/fleet/artifacts/" + kID)[1].query, "missing=1");

  // An upload the zarn no longer lists is no longer pending.
  const std::string other = "fedcba9876543210fedcba9876543210";
  auto gone = poster.ArtifactMissing(base::Background(), other);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().SameAs(ErrUploadNotPending()));
  EXPECT_TRUE(poster.NotPending(gone.error()));
}

}  // namespace
}  // namespace rarada::report
