#include "addon/mailcheck/mailcheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "guard/blocked.h"
#include "guard/guard.h"
#include "base/fake_clock.h"
#include "net/plain_network.h"
#include "net/test_listener.h"
#include "net/x509.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_dovecot.h"
#include "tests/support/test_smtpd.h"

namespace rarada::addon::mailcheck {
namespace {

using namespace std::chrono_literals;
namespace ts = rarada::testing;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "correct horse";

base::ValueMap Params(std::vector<std::pair<std::string, std::string>> texts) {
  base::ValueMap params;
  for (auto& [k, v] : texts) params[k] = base::Value(v);
  return params;
}

Target TargetFor(base::ValueMap params, bool login = false) {
  Target t;
  t.check_id = "mail-1";
  t.params = std::move(params);
  if (login) {
    t.params["username"] = base::Value(std::string(kUser));
    t.env = Env(std::map<std::string, std::string>{{"PASSWORD", kPassword}});
  }
  return t;
}

std::shared_ptr<const net::CertPool> Trusting(const ts::TestCa& ca) {
  auto pool = net::CertPool::New();
  pool->AppendCertsFromPem(ca.CertPem());
  return pool;
}

// A leaf for 127.0.0.1 and localhost that the test's authority signed.
ts::PemPair Leaf(const ts::TestCa& ca, std::chrono::seconds valid_for = 60 * 24h, ts::LeafOptions options = {}) {
  options.not_after = valid_for;
  return ca.Issue(options).value();
}

struct Outcome {
  Result result;
  base::Error err;
};

Outcome CheckWith(Protocol protocol, const Target& target, std::shared_ptr<const net::CertPool> roots) {
  Addon addon(protocol, base::SystemClock(), std::move(roots));
  auto got = CheckOnce(addon, base::Background(), target);
  if (!got) return {.result = {}, .err = got.error()};
  return {.result = *got, .err = {}};
}

// The result's status, detail and cause in one line, for failure output.
std::string Show(const Outcome& run) {
  if (run.err) return "error: " + run.err.Text();
  return std::string(StatusText(run.result.status)) + " | " + run.result.detail + " | " + run.result.err.Text();
}

class SmtpCheckTest : public ::testing::Test {};

TEST_F(SmtpCheckTest, AgainstARealServerOverEachTlsMode) {
  auto ca = ts::TestCa::New().value();
  auto roots = Trusting(ca);
  auto starttls = ts::TestSmtpd::Start({.mode = "starttls", .leaf = Leaf(ca)});
  auto implicit = ts::TestSmtpd::Start({.mode = "implicit", .leaf = Leaf(ca)});
  auto login_only = ts::TestSmtpd::Start({.mode = "starttls", .leaf = Leaf(ca), .exclude_mechanisms = {"PLAIN"}});
  ASSERT_TRUE(starttls && implicit && login_only);

  struct Case {
    std::string name;
    std::string address, tls;
    bool login;
    std::string detail;
    std::string authenticator;  // what the server's record must show; empty: no login
  };
  const std::vector<Case> cases = {
      {"starttls greeting", (*starttls)->Address(), "starttls", false, "STARTTLS ok, certificate valid for 59d", ""},
      {"starttls login plain", (*starttls)->Address(), "starttls", true,
       "STARTTLS ok, logged in, certificate valid for 59d", "authenticator PLAIN alice"},
      {"starttls login with LOGIN", (*login_only)->Address(), "starttls", true,
       "STARTTLS ok, logged in, certificate valid for 59d", "authenticator LOGIN alice"},
      {"implicit greeting", (*implicit)->Address(), "implicit", false, "TLS ok, certificate valid for 59d", ""},
      {"implicit login", (*implicit)->Address(), "implicit", true, "TLS ok, logged in, certificate valid for 59d",
       "authenticator PLAIN alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = CheckWith(Protocol::kSmtp,
                        TargetFor(Params({{"address", c.address}, {"tls", c.tls}, {"expect_banner", "mx.test"}}),
                                  c.login),
                        roots);
    ASSERT_EQ(run.result.status, Status::kUp) << Show(run);
    EXPECT_EQ(run.result.detail, c.detail);
    const auto& m = run.result.metrics;
    for (const char* name : {"connect_ms", "tls_ms", "banner_ms", "days_until_expiry", "total_ms"}) {
      EXPECT_TRUE(m.contains(name)) << name;
    }
    EXPECT_FALSE(m.contains("dns_ms"));
    EXPECT_EQ(m.contains("auth_ms"), c.login);
    EXPECT_NEAR(m.at("days_until_expiry"), 60, 0.01);
    EXPECT_THAT(run.result.labels.at("tls_version"), ::testing::AnyOf("1.2", "1.3"));
  }
  EXPECT_THAT((*starttls)->Record(), HasSubstr("authenticator PLAIN alice"));
  EXPECT_THAT((*login_only)->Record(), HasSubstr("authenticator LOGIN alice"));
  EXPECT_THAT((*login_only)->Record(), Not(HasSubstr("authenticator PLAIN")));

  // A wrong password is the server's refusal, in the words of the check.
  Target wrong = TargetFor(Params({{"address", (*starttls)->Address()}}), true);
  wrong.env = Env(std::map<std::string, std::string>{{"PASSWORD", "wrong"}});
  Outcome refused = CheckWith(Protocol::kSmtp, wrong, roots);
  EXPECT_EQ(refused.result.status, Status::kDown);
  EXPECT_EQ(refused.result.detail, "authentication rejected") << Show(refused);
  EXPECT_EQ(refused.result.err.Text(), "server replied 535");
}

TEST_F(SmtpCheckTest, APasswordNeverGoesToAServerWithoutTls) {
  auto plain = ts::TestSmtpd::Start({.mode = "plain"});
  ASSERT_TRUE(plain);
  // Asked for STARTTLS, the server has none: down, with no fall-back to
  // clear text.
  Outcome run = CheckWith(Protocol::kSmtp, TargetFor(Params({{"address", (*plain)->Address()}}), true), nullptr);
  EXPECT_EQ(run.result.status, Status::kDown) << Show(run);
  EXPECT_EQ(run.result.detail, "STARTTLS not offered");
  EXPECT_FALSE(run.result.metrics.contains("auth_ms"));

  // Told to use no TLS, the check refuses before it connects.
  Outcome none = CheckWith(Protocol::kSmtp, TargetFor(Params({{"address", (*plain)->Address()}, {"tls", "none"}}), true),
                       nullptr);
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err.Text(),
            "param username: needs tls starttls or implicit; credentials are never sent in clear text");

  // Without a login the same server answers the greeting check.
  Outcome greeting = CheckWith(Protocol::kSmtp, TargetFor(Params({{"address", (*plain)->Address()}, {"tls", "none"}})),
                           nullptr);
  EXPECT_EQ(greeting.result.status, Status::kUp) << Show(greeting);
  EXPECT_EQ(greeting.result.detail, "greeting ok");
  EXPECT_FALSE(greeting.result.metrics.contains("days_until_expiry"));
  EXPECT_FALSE(greeting.result.labels.contains("tls_version"));

  const std::string record = (*plain)->Record();
  EXPECT_THAT(record, HasSubstr("EHLO rarada.invalid"));
  EXPECT_THAT(record, Not(HasSubstr("readline: b'AUTH")));
  EXPECT_THAT(record, Not(HasSubstr("authenticator")));
  EXPECT_THAT(record, Not(HasSubstr(kPassword)));
}

TEST_F(SmtpCheckTest, CertificatesJudgedByTheCheck) {
  auto ca = ts::TestCa::New().value();
  auto roots = Trusting(ca);
  const ts::LeafOptions other_name{.common_name = "other.test", .dns_names = {"other.test"}, .ip_addresses = {}};
  const ts::LeafOptions ip_only{.common_name = "ip", .dns_names = {}, .ip_addresses = {"127.0.0.1"}};
  // One server per certificate; the cases of a certificate share it.
  const std::vector<ts::PemPair> leaves = {ts::TestCa::SelfSigned().value(), Leaf(ca, 60 * 24h, other_name),
                                           Leaf(ca, 60 * 24h, ip_only), Leaf(ca, 20 * 24h)};
  std::vector<std::unique_ptr<ts::TestSmtpd>> servers;
  for (const ts::PemPair& leaf : leaves) {
    auto server = ts::TestSmtpd::Start({.mode = "starttls", .leaf = leaf});
    ASSERT_TRUE(server) << server.error().Text();
    servers.push_back(std::move(*server));
  }
  struct Case {
    std::string name;
    std::size_t server;
    std::vector<std::pair<std::string, std::string>> extra;
    Status status;
    std::string detail;
    double days;
  };
  const std::vector<Case> cases = {
      {"self-signed", 0, {}, Status::kDown, "certificate issuer is not trusted", 1},
      {"wrong name", 1, {}, Status::kDown, "certificate is not valid for this hostname", 60},
      {"server_name covers it", 1, {{"server_name", "other.test"}}, Status::kUp,
       "STARTTLS ok, certificate valid for 59d", 60},
      {"ip SAN", 2, {}, Status::kUp, "STARTTLS ok, certificate valid for 59d", 60},
      {"20 days left", 3, {}, Status::kDegraded, "STARTTLS ok; certificate expires in 19d", 20},
      {"20 days, warn_before off", 3, {{"warn_before", "0"}}, Status::kUp, "STARTTLS ok, certificate valid for 19d",
       20},
      {"20 days, warn_before 10 days", 3, {{"warn_before", "240h"}}, Status::kUp,
       "STARTTLS ok, certificate valid for 19d", 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto params = Params(c.extra);
    params["address"] = base::Value(servers[c.server]->Address());
    Outcome run = CheckWith(Protocol::kSmtp, TargetFor(params), roots);
    EXPECT_EQ(run.result.status, c.status) << Show(run);
    EXPECT_EQ(run.result.detail, c.detail);
    ASSERT_TRUE(run.result.metrics.contains("days_until_expiry"));
    EXPECT_NEAR(run.result.metrics.at("days_until_expiry"), c.days, 0.05);
  }
}

class MailCheckTest : public ::testing::Test {};

TEST_F(MailCheckTest, ImapAndPop3AgainstARealDovecot) {
  auto ca = ts::TestCa::New().value();
  auto roots = Trusting(ca);
  ts::PemPair leaf = Leaf(ca);
  auto dovecot = ts::TestDovecot::Start({.cert_pem = leaf.cert_pem, .key_pem = leaf.key_pem, .user = kUser,
                                         .password = kPassword});
  ASSERT_TRUE(dovecot) << dovecot.error().Text();
  const ts::TestDovecot& d = **dovecot;

  struct Case {
    std::string name;
    Protocol protocol;
    std::string address, tls;
    bool login;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"imap starttls", Protocol::kImap, d.Imap(), "starttls", false, "STARTTLS ok, certificate valid for 59d"},
      {"imap starttls login", Protocol::kImap, d.Imap(), "starttls", true,
       "STARTTLS ok, logged in, certificate valid for 59d"},
      {"imap implicit login", Protocol::kImap, d.Imaps(), "implicit", true,
       "TLS ok, logged in, certificate valid for 59d"},
      {"imap greeting only", Protocol::kImap, d.Imap(), "none", false, "greeting ok"},
      {"pop3 starttls", Protocol::kPop3, d.Pop3(), "starttls", false, "STARTTLS ok, certificate valid for 59d"},
      {"pop3 starttls login", Protocol::kPop3, d.Pop3(), "starttls", true,
       "STARTTLS ok, logged in, certificate valid for 59d"},
      {"pop3 implicit login", Protocol::kPop3, d.Pop3s(), "implicit", true,
       "TLS ok, logged in, certificate valid for 59d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = CheckWith(c.protocol,
                        TargetFor(Params({{"address", c.address}, {"tls", c.tls}, {"expect_banner", "Dovecot"}}),
                                  c.login),
                        roots);
    ASSERT_EQ(run.result.status, Status::kUp) << Show(run) << "\n" << d.Log();
    EXPECT_EQ(run.result.detail, c.detail);
    EXPECT_EQ(run.result.metrics.contains("auth_ms"), c.login);
    EXPECT_TRUE(run.result.metrics.contains("banner_ms"));
    EXPECT_EQ(run.result.metrics.contains("tls_ms"), c.tls != "none");
  }

  for (Protocol protocol : {Protocol::kImap, Protocol::kPop3}) {
    Target wrong = TargetFor(Params({{"address", protocol == Protocol::kImap ? d.Imap() : d.Pop3()}}), true);
    wrong.env = Env(std::map<std::string, std::string>{{"PASSWORD", "wrong"}});
    Outcome refused = CheckWith(protocol, wrong, roots);
    EXPECT_EQ(refused.result.status, Status::kDown);
    EXPECT_EQ(refused.result.detail, "authentication rejected") << Show(refused);
    EXPECT_EQ(refused.result.err.Text(), protocol == Protocol::kImap ? "server replied NO" : "server replied -ERR");
  }
  // Implicit TLS against the clear-text port fails in the handshake.
  Outcome clear = CheckWith(Protocol::kImap, TargetFor(Params({{"address", d.Imap()}, {"tls", "implicit"}})), roots);
  EXPECT_EQ(clear.result.status, Status::kDown);
  EXPECT_EQ(clear.result.detail, "TLS handshake failed") << Show(clear);
  EXPECT_FALSE(clear.result.metrics.contains("tls_ms"));
  EXPECT_THAT(d.Log(), HasSubstr("user=<alice>"));
}

// A server that says what the test scripts, for what real servers will
// not do: it sends `greeting`, then one answer per line it reads, and
// keeps every line it read.
class ScriptedServer {
 public:
  ScriptedServer(std::string greeting, std::vector<std::string> answers, bool hang_up = false)
      : greeting_(std::move(greeting)), answers_(std::move(answers)), hang_up_(hang_up) {
    thread_ = std::jthread([this] { Serve(); });
  }
  ~ScriptedServer() {
    ::shutdown(stop_[0], SHUT_RDWR);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string Address() const { return listener_.address(); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits until the greeting has gone out; false after ten seconds.
  bool WaitGreeted() {
    std::unique_lock lock(mu_);
    return greeted_cv_.wait_for(lock, 10s, [this] { return greeted_; });
  }

 private:
  void Serve() {
    base::UniqueFd conn = listener_.Accept(10000);
    if (!conn) return;
    Send(conn.get(), greeting_);
    {
      std::lock_guard lock(mu_);
      greeted_ = true;
    }
    greeted_cv_.notify_all();
    if (hang_up_) return;
    std::string pending;
    std::size_t next = 0;
    char buf[4096];
    for (;;) {
      pollfd fds[2] = {{conn.get(), POLLIN, 0}, {stop_[1], POLLIN, 0}};
      if (::poll(fds, 2, 10000) <= 0 || fds[1].revents != 0) return;
      ssize_t n = ::read(conn.get(), buf, sizeof buf);
      if (n <= 0) return;
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find("\r\n")) != std::string::npos;) {
        {
          std::lock_guard lock(mu_);
          lines_.push_back(pending.substr(0, end));
        }
        pending.erase(0, end + 2);
        if (next < answers_.size()) Send(conn.get(), answers_[next++]);
      }
    }
  }
  static void Send(int fd, const std::string& text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

  net::testing::LoopbackSocket listener_;
  std::string greeting_;
  std::vector<std::string> answers_;
  bool hang_up_;
  int stop_[2] = {-1, -1};
  bool made_ = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stop_) == 0;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::condition_variable greeted_cv_;
  bool greeted_ = false;
  std::jthread thread_;
};

TEST_F(MailCheckTest, ScriptedServersTheCheckMustRefuse) {
  struct Case {
    std::string name;
    Protocol protocol;
    std::string greeting;
    std::vector<std::string> answers;
    std::vector<std::pair<std::string, std::string>> params;
    bool login;
    bool hang_up;
    std::string detail;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"smtp bytes after the STARTTLS answer", Protocol::kSmtp, "220 mx\r\n",
       {"250-mx\r\n250 STARTTLS\r\n", "220 go ahead\r\n250 AUTH PLAIN\r\n"}, {}, true, false,
       "server sent data before the TLS handshake", {"EHLO rarada.invalid", "STARTTLS"}},
      {"imap without STARTTLS", Protocol::kImap, "* OK ready\r\n", {"* CAPABILITY IMAP4rev1\r\na1 OK\r\n"}, {}, true,
       false, "STARTTLS not offered", {"a1 CAPABILITY"}},
      {"pop3 CAPA refused", Protocol::kPop3, "+OK ready\r\n", {"-ERR what\r\n"}, {}, true, false,
       "STARTTLS not offered", {"CAPA"}},
      {"banner lacks the text", Protocol::kSmtp, "220-mx.example\r\n220 ESMTP ready\r\n", {"221 bye\r\n"},
       {{"expect_banner", "ESMTP Ready"}, {"tls", "none"}}, false, false, "greeting does not contain the expected text",
       {}},
      {"smtp refused greeting", Protocol::kSmtp, "554 go away\r\n", {}, {{"tls", "none"}}, false, false,
       "unexpected greeting", {}},
      {"closed mid-reply", Protocol::kSmtp, "220-mx\r\n", {}, {{"tls", "none"}}, false, true,
       "connection closed by the server", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.greeting, c.answers, c.hang_up);
    auto params = Params(c.params);
    params["address"] = base::Value(server.Address());
    Outcome run = CheckWith(c.protocol, TargetFor(params, c.login), nullptr);
    EXPECT_EQ(run.result.status, Status::kDown) << Show(run);
    EXPECT_EQ(run.result.detail, c.detail) << Show(run);
    if (!c.sent.empty()) {
      auto lines = server.Lines();
      EXPECT_EQ(lines, c.sent);
      for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr(kPassword)));
    }
  }
}

TEST_F(MailCheckTest, TheRunsDeadlineEndsAServerThatStopsMidReply) {
  ScriptedServer server("220-mx.example\r\n", {});
  base::FakeClock clock;
  Addon addon(Protocol::kSmtp, clock, nullptr);
  Target target = TargetFor(Params({{"address", server.Address()}, {"tls", "none"}}));
  target.timeout = 3s;
  base::Expected<Result> got;
  std::jthread run([&] { got = CheckOnce(addon, base::Background(), target); });
  // The deadline passes once the server has sent half its greeting, so
  // the rest of it is what the check waits for.
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  ASSERT_TRUE(server.WaitGreeted());
  clock.Advance(3s);
  run.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->status, Status::kDown);
  EXPECT_EQ(got->detail, "timed out");
  EXPECT_TRUE(got->metrics.contains("connect_ms"));
  EXPECT_FALSE(got->metrics.contains("banner_ms"));
}

TEST_F(MailCheckTest, ANameIsDialledOnItsFirstAddressOnly) {
  ScriptedServer server("220 mx ready\r\n", {"221 bye\r\n"});
  const std::string port = server.Address().substr(server.Address().rfind(':') + 1);
  struct Case {
    std::vector<std::string> answer;
    Status status;
    std::string detail;
  };
  // Nothing listens on 127.0.0.2, so a check that moved on to the second
  // address would come up.
  for (const Case& c : std::vector<Case>{{{"127.0.0.1", "127.0.0.2"}, Status::kUp, "greeting ok"},
                                         {{"127.0.0.2", "127.0.0.1"}, Status::kDown, "connection refused"}}) {
    Target target = TargetFor(Params({{"address", "mail.test:" + port}, {"tls", "none"}}));
    target.network = std::make_shared<net::PlainNetwork>(
        [&c](const std::string&) -> base::Expected<std::vector<net::IpAddress>> {
          std::vector<net::IpAddress> out;
          for (const std::string& a : c.answer) out.push_back(net::ParseIp(a).value());
          return out;
        });
    Outcome run = CheckWith(Protocol::kSmtp, target, nullptr);
    EXPECT_EQ(run.result.status, c.status) << Show(run);
    EXPECT_EQ(run.result.detail, c.detail);
    EXPECT_TRUE(run.result.metrics.contains("dns_ms"));
    EXPECT_TRUE(run.result.metrics.contains("connect_ms"));
  }
}

TEST_F(MailCheckTest, BlockedAddressesAreTheChecksError) {
  Target target = TargetFor(Params({{"address", "127.0.0.1:25"}}));
  target.network = guard::New();
  Outcome run = CheckWith(Protocol::kSmtp, target, nullptr);
  ASSERT_TRUE(run.err);
  EXPECT_TRUE(base::Is(run.err, guard::ErrBlocked())) << run.err.Text();
}

}  // namespace
}  // namespace rarada::addon::mailcheck
