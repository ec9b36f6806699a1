#include "addon/grpccheck/settings.h"

#include <gtest/gtest.h>

#include <chrono>

namespace rarada::addon::grpccheck {
namespace {

using namespace std::chrono_literals;

TEST(GrpcSettingsTest, Defaults) {
  auto s = ParseConfig({{"address", "[2001:db8::1]:50051"}});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->host, "2001:db8::1");
  EXPECT_EQ(s->port, "50051");
  EXPECT_TRUE(s->tls);
  EXPECT_EQ(s->service, "");
  EXPECT_EQ(s->server_name, "");
  EXPECT_EQ(s->max_rpc, 0s);

  auto all = ParseConfig({{"address", "grpc.test:443"},
                          {"service", "pkg.Svc"},
                          {"tls", "false"},
                          {"server_name", "other.test"},
                          {"max_rpc", "1.5s"}});
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_FALSE(all->tls);
  EXPECT_EQ(all->service, "pkg.Svc");
  EXPECT_EQ(all->server_name, "other.test");
  EXPECT_EQ(all->max_rpc, 1500ms);
  // A bare number is milliseconds.
  EXPECT_EQ(ParseConfig({{"address", "h:1"}, {"max_rpc", std::int64_t{250}}})->max_rpc, 250ms);
}

TEST(GrpcSettingsTest, FirstProblemInOrder) {
  const std::pair<base::ValueMap, std::string> cases[] = {
      {{}, "param address: required"},
      {{{"address", ""}}, "param address: required"},
      {{{"address", std::int64_t{5}}}, "param address: want a string, got int"},
      {{{"address", "grpc.test"}}, "param address: want host:port, got \"grpc.test\""},
      {{{"address", "::1:50051"}}, "param address: want host:port, got \"::1:50051\""},
      {{{"address", ":50051"}}, "param address: no host in \":50051\""},
      {{{"address", "h:0"}}, "param address: \"0\" is not a port number"},
      {{{"address", "h:65536"}}, "param address: \"65536\" is not a port number"},
      {{{"address", "h:grpc"}}, "param address: \"grpc\" is not a port number"},
      {{{"address", "h:1"}, {"tls", "maybe"}}, "param tls: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {{{"address", "h:1"}, {"max_rpc", "-1s"}}, "param max_rpc: negative"},
      {{{"address", "h:1"}, {"max_rpc", "soon"}, {"zzz", "1"}}, "param max_rpc: time: invalid duration \"soon\""},
      {{{"address", "h:1"}, {"zzz", "1"}, {"deadline", "1s"}}, "unknown param(s): deadline, zzz"},
  };
  for (const auto& [params, error] : cases) {
    auto s = ParseConfig(params);
    ASSERT_FALSE(s) << error;
    EXPECT_EQ(s.error().Text(), error);
  }
}

}  // namespace
}  // namespace rarada::addon::grpccheck
