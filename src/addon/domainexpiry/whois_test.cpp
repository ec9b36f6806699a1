#include "addon/domainexpiry/whois.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "addon/addon.h"
#include "base/cancel_on_exit.h"
#include "base/rfc3339.h"
#include "net/plain_network.h"
#include "net/test_listener.h"

namespace rarada::addon::domainexpiry {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

base::WallTime At(const char* text) { return base::ParseRfc3339(text).value(); }

TEST(ParseWhoisTest, ExpiryLinesInTheirCommonForms) {
  struct Case {
    std::string name;
    std::string answer;
    std::optional<base::WallTime> expiry;
    bool not_registered;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"registry expiry date", "Domain Name: EXAMPLE.IO\r\nRegistry Expiry Date: 2030-05-01T04:00:00Z\r\n",
       At("2030-05-01T04:00:00Z"), false, ""},
      {"fraction and offset", "  registry expiry date :  2030-05-01T04:00:00.123+02:00  \n",
       At("2030-05-01T02:00:00.123Z"), false, ""},
      {"expires with a date alone", "expires: 2030-05-01\n", At("2030-05-01T00:00:00Z"), false, ""},
      {"first parsable line wins", "Expires: soon\nExpires: 2031-01-02\nExpires: 2032-01-02\n",
       At("2031-01-02T00:00:00Z"), false, ""},
      {"comments are skipped", "% Expires: 2030-01-01\n# Expires: 2030-01-01\n>>> Expires: 2030-01-01\n"
                               "Expires: 2031-01-01\n",
       At("2031-01-01T00:00:00Z"), false, ""},
      {"an expiry beats a not-found line", "Domain not found.\nExpires: 2030-05-01\n", At("2030-05-01T00:00:00Z"),
       false, ""},
      {"not found", "Domain not found.\n", std::nullopt, true, ""},
      {"NOT FOUND in capitals", "%% header\nNOT FOUND.\r\n", std::nullopt, true, ""},
      {"another key is not read", "Expiry: 2030-05-01\n", std::nullopt, false, "whois answer has no expiry line"},
      {"a bad date", "Expires: 2030-13-01\n", std::nullopt, false, "whois answer has no expiry line"},
      {"bytes that are no UTF-8", "Registrant: \xff\xfe\nExpires: 2030-05-01\n", At("2030-05-01T00:00:00Z"), false, ""},
      {"empty", "", std::nullopt, false, "whois answer has no expiry line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseWhois(c.answer);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->expiry, c.expiry);
    EXPECT_EQ(got->not_registered, c.not_registered);
  }
}

// A WHOIS server on loopback that serves one connection the test's way.
class WhoisServer {
 public:
  explicit WhoisServer(std::function<void(int fd, const std::string& query)> serve) {
    thread_ = std::jthread([this, serve = std::move(serve)] {
      base::UniqueFd conn = listener_.Accept();
      if (!conn) return;
      std::string query;
      char c;
      while (query.find("\r\n") == std::string::npos && ::read(conn.get(), &c, 1) == 1) query += c;
      {
        std::lock_guard lock(mu_);
        query_ = query;
      }
      serve(conn.get(), query);
    });
  }
  ~WhoisServer() { thread_.join(); }
  std::string Address() const { return listener_.address(); }
  std::string Query() {
    std::lock_guard lock(mu_);
    return query_;
  }

 private:
  net::testing::LoopbackSocket listener_;
  std::jthread thread_;
  std::mutex mu_;
  std::string query_;
};

void WriteAll(int fd, const std::string& text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

TEST(LookupWhoisTest, AskedOverTcpAndBounded) {
  net::PlainNetwork network;
  struct Case {
    std::string name;
    std::function<void(int, const std::string&)> serve;
    std::string reason;  // empty: a result
    std::string cause;
    bool not_registered = false;
  };
  const std::vector<Case> cases = {
      {"an answer", [](int fd, const std::string&) { WriteAll(fd, "Registry Expiry Date: 2030-05-01T04:00:00Z\r\n"); },
       "", ""},
      {"not registered", [](int fd, const std::string&) { WriteAll(fd, "No match.\r\nDomain not found.\r\n"); }, "",
       "", true},
      {"no expiry", [](int fd, const std::string&) { WriteAll(fd, "Expiry: 2030-05-01\r\n"); }, kNoExpiryPublished,
       "whois answer has no expiry line"},
      {"an endless answer is read to its bound",
       [](int fd, const std::string&) {
         const std::string chunk(4096, 'x');
         for (int i = 0; i < 1000; ++i) {
           if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) return;
         }
       },
       kNoExpiryPublished, "whois answer has no expiry line"},
      {"a server that never closes ends at the deadline",
       [](int fd, const std::string&) {
         WriteAll(fd, "Registrar: still typing\r\n");
         char c;
         (void)::read(fd, &c, 1);  // until the client gives up
       },
       kRegistryUnreachable, "whois: read: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WhoisServer server(c.serve);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 1s);
    base::CancelOnExit cancel_on_exit(cancel);
    auto got = LookupWhois(ctx, network, server.Address(), "example.io");
    if (c.reason.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->source, "whois");
      EXPECT_EQ(got->not_registered, c.not_registered);
      EXPECT_EQ(got->expiry_from, c.not_registered ? "" : "registry");
    } else {
      ASSERT_FALSE(got.has_value());
      const auto* unknown = base::As<UnknownError>(got.error());
      ASSERT_NE(unknown, nullptr) << got.error().Text();
      EXPECT_EQ(unknown->reason, c.reason);
      EXPECT_THAT(got.error().Text(), HasSubstr(c.cause));
    }
    cancel();
    EXPECT_EQ(server.Query(), "example.io\r\n");
  }
}

TEST(LookupWhoisTest, ARefusedConnectionIsUnreachable) {
  net::PlainNetwork network;
  net::testing::LoopbackSocket closed(false, /*listen=*/false);
  auto got = LookupWhois(base::Background(), network, closed.address(), "example.io");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), ::testing::StartsWith("registry_unreachable: whois: "));
}

}  // namespace
}  // namespace rarada::addon::domainexpiry
