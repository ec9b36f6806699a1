// The check against a real OpenSSH server that the test starts on loopback.
#include "addon/sshcheck/sshcheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "guard/guard.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/fake_clock.h"
#include "base/fd.h"
#include "base/fs.h"
#include "net/plain_network.h"
#include "net/test_listener.h"
#include "tests/support/test_sshd.h"
#include "tests/support/file_text.h"

namespace rarada::addon::sshcheck {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> MetricNames(const Result& result) {
  std::vector<std::string> names;
  for (const auto& [name, value] : result.metrics) names.push_back(name);
  return names;
}

class SshcheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sshd = testing::TestSshd::Start();
    ASSERT_TRUE(sshd.has_value()) << sshd.error().Text();
    sshd_ = std::move(*sshd);
    auto key = sshd_->NewClientKey("id_ed25519");
    ASSERT_TRUE(key.has_value()) << key.error().Text();
    key_ = *key;
    known_hosts_ = WriteKnownHosts("known_hosts", "[127.0.0.1]:" + std::to_string(sshd_->Port()) + " " +
                                                      sshd_->HostKey() + "\n");
  }

  std::string WriteKnownHosts(const std::string& name, const std::string& text) {
    std::string path = sshd_->Dir() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  base::ValueMap Params(base::ValueMap extra = {}) {
    base::ValueMap params = {{"address", sshd_->Address()},
                             {"user", sshd_->User()},
                             {"key_file", key_},
                             {"known_hosts", known_hosts_}};
    for (auto& [k, v] : extra) params[k] = v;
    return params;
  }

  base::Expected<Result> Run(base::ValueMap params, base::Duration timeout = 0s,
                             std::shared_ptr<net::Network> network = nullptr) {
    Target target;
    target.check_id = "ssh-1";
    target.params = std::move(params);
    target.timeout = timeout;
    target.network = std::move(network);
    return CheckOnce(addon_, base::Background(), target);
  }

  Result MustRun(base::ValueMap params, base::Duration timeout = 0s) {
    auto result = Run(std::move(params), timeout);
    EXPECT_TRUE(result.has_value()) << result.error().Text() << "\n" << sshd_->Log();
    return result.value_or(Result{});
  }

  Addon addon_;
  std::unique_ptr<testing::TestSshd> sshd_;
  std::string key_;
  std::string known_hosts_;
};

TEST_F(SshcheckTest, LogsInAndTimesEachPhase) {
  Result result = MustRun(Params());
  EXPECT_EQ(result.status, Status::kUp) << result.detail << " " << result.err.Text() << "\n" << sshd_->Log();
  EXPECT_EQ(result.detail, "login succeeded");
  EXPECT_EQ(MetricNames(result), (std::vector<std::string>{"auth_ms", "connect_ms", "handshake_ms"}));
  EXPECT_TRUE(result.labels.empty());
  EXPECT_GT(result.duration, 0s);
}

// The login's packets go out as they are written: a socket that holds one
// back until the peer acknowledges the one before adds the peer's delayed
// acknowledgement (40 ms and more) to every login on loopback. A busy
// machine slows some logins as much, so the fastest of ten is judged
// against the stall's own floor: the stall is a timer's that never fires
// sooner than 40 ms, and no login escapes it, whereas an idle machine logs
// in within a few milliseconds.
TEST_F(SshcheckTest, LoginOnLoopbackIsNotHeldUpByDelayedAcknowledgements) {
  constexpr int kRuns = 10;
  constexpr double kDelayedAcknowledgementMs = 40;
  std::vector<double> auth_ms;
  for (int i = 0; i < kRuns; ++i) {
    Result result = MustRun(Params());
    ASSERT_EQ(result.status, Status::kUp) << result.detail << " " << result.err.Text() << "\n" << sshd_->Log();
    auth_ms.push_back(result.metrics.at("auth_ms"));
  }
  EXPECT_LT(*std::min_element(auth_ms.begin(), auth_ms.end()), kDelayedAcknowledgementMs)
      << ::testing::PrintToString(auth_ms);
}

// Dials as the plain network does and keeps a descriptor of its own for
// each socket it hands out, so a test can read a socket's options after the
// check has closed its descriptor.
class SocketKeepingNetwork final : public net::Network {
 public:
  base::Expected<std::unique_ptr<net::Conn>> DialContext(const base::Context& ctx, std::string_view network,
                                                         std::string_view address) override {
    auto conn = plain_.DialContext(ctx, network, address);
    if (conn) kept.emplace_back(::dup((*conn)->Fd()));
    return conn;
  }
  base::Expected<std::vector<net::IpAddress>> LookupIPAddr(const base::Context& ctx, std::string_view host) override {
    return plain_.LookupIPAddr(ctx, host);
  }
  std::vector<base::UniqueFd> kept;

 private:
  net::PlainNetwork plain_;
};

// The stall itself, told by the socket the login ran over rather than by a
// time a busy machine blurs: once the login is done, that socket still sends
// each write at once.
TEST_F(SshcheckTest, TheLoginRunsOverASocketThatSendsEachWriteAtOnce) {
  auto network = std::make_shared<SocketKeepingNetwork>();
  auto result = Run(Params(), 0s, network);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  ASSERT_EQ(result->status, Status::kUp) << result->detail << " " << result->err.Text() << "\n" << sshd_->Log();
  ASSERT_EQ(network->kept.size(), 1u);
  ASSERT_TRUE(network->kept[0]);
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(network->kept[0].get(), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_EQ(on, 1);
}

TEST_F(SshcheckTest, KeyFormsAndKnownHostsForms) {
  auto rsa_pem = sshd_->NewClientKey("id_rsa_pem", {.type = "rsa", .pem = true});
  ASSERT_TRUE(rsa_pem.has_value()) << rsa_pem.error().Text();
  auto ecdsa = sshd_->NewClientKey("id_ecdsa", {.type = "ecdsa"});
  ASSERT_TRUE(ecdsa.has_value()) << ecdsa.error().Text();

  const std::string port = std::to_string(sshd_->Port());
  auto other = sshd_->OtherHostKey();
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  // Hashed by OpenSSH itself, so the form is the one users' files hold.
  const std::string hashed = WriteKnownHosts("hashed", "[127.0.0.1]:" + port + " " + sshd_->HostKey() + "\n");
  auto rc = testing::RunToEnd({"/usr/bin/ssh-keygen", "-H", "-f", hashed}, sshd_->Dir() + "/keygen.log");
  ASSERT_TRUE(rc.has_value() && *rc == 0);
  ASSERT_THAT(rarada::testing::FileText(hashed).value_or(""), StartsWith("|1|"));

  struct Case {
    std::string name;
    std::string key;
    std::string known_hosts;
  };
  const std::vector<Case> cases = {
      {"RSA key in PEM form", *rsa_pem, known_hosts_},
      {"ECDSA key", *ecdsa, known_hosts_},
      {"hashed entry", key_, hashed},
      {"wildcard and a second key for the host",
       key_,
       WriteKnownHosts("wild", "[127.0.0.*]:" + port + " " + *other + "\n[127.0.0.*]:" + port + " " +
                                   sshd_->HostKey() + "\n")},
      {"negation does not hide another host's line",
       key_,
       WriteKnownHosts("neg", "!example.org,[127.0.0.1]:" + port + " " + sshd_->HostKey() + "\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result result = MustRun(Params({{"key_file", c.key}, {"known_hosts", c.known_hosts}}));
    EXPECT_EQ(result.status, Status::kUp) << result.detail << ": " << result.err.Text();
  }
}

TEST_F(SshcheckTest, HostKeyAndLoginFailures) {
  const std::string port = std::to_string(sshd_->Port());
  auto other = sshd_->OtherHostKey();
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  auto stranger = sshd_->NewClientKey("id_stranger", {.passphrase = "", .authorized = false});
  ASSERT_TRUE(stranger.has_value());

  struct Case {
    std::string name;
    base::ValueMap params;
    std::string detail;
    std::string cause;
    std::vector<std::string> metrics;
  };
  const std::vector<std::string> until_host_key = {"connect_ms", "handshake_ms"};
  const std::vector<Case> cases = {
      {"host missing",
       {{"known_hosts", WriteKnownHosts("missing", "[127.0.0.1]:1 " + sshd_->HostKey() + "\n")}},
       "host key verification failed",
       "has no entry for [127.0.0.1]:" + port,
       until_host_key},
      {"entry without a port is for port 22",
       {{"known_hosts", WriteKnownHosts("port22", "127.0.0.1 " + sshd_->HostKey() + "\n")}},
       "host key verification failed",
       "has no entry for [127.0.0.1]:" + port,
       until_host_key},
      {"changed key",
       {{"known_hosts", WriteKnownHosts("changed", "[127.0.0.1]:" + port + " " + *other + "\n")}},
       "host key verification failed",
       "host key of [127.0.0.1]:" + port + " does not match",
       until_host_key},
      {"negated host",
       {{"known_hosts", WriteKnownHosts("negated", "!127.0.0.1,127.0.0.* " + sshd_->HostKey() + "\n[127.0.0.*]:" +
                                                       port + ",![127.0.0.1]:" + port + " " + sshd_->HostKey() +
                                                       "\n")}},
       "host key verification failed",
       "has no entry",
       until_host_key},
      {"revoked key",
       {{"known_hosts", WriteKnownHosts("revoked", "[127.0.0.1]:" + port + " " + sshd_->HostKey() +
                                                       "\n@revoked * " + sshd_->HostKey() + "\n")}},
       "host key verification failed",
       "is revoked",
       until_host_key},
      {"refused key",
       {{"key_file", *stranger}},
       "authentication failed",
       "ssh: the server refused the key",
       {"auth_ms", "connect_ms", "handshake_ms"}},
      {"another user",
       {{"user", "rarada-no-such-user"}},
       "authentication failed",
       "ssh: ",
       {"auth_ms", "connect_ms", "handshake_ms"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result result = MustRun(Params(c.params));
    EXPECT_EQ(result.status, Status::kDown);
    EXPECT_EQ(result.detail, c.detail);
    EXPECT_THAT(result.err.Text(), HasSubstr(c.cause));
    EXPECT_EQ(MetricNames(result), c.metrics);
  }
}

// A server that presents a host certificate beside its plain key, with
// OpenSSH's client beside as the oracle of which lines name the host. The
// certificate itself can never be asked for (libssh 0.10 offers no
// certificate host-key algorithm), so a host its CA alone vouches for is
// refused with that reason, where OpenSSH's client logs in.
TEST_F(SshcheckTest, HostCertificates) {
  const std::string host = "[127.0.0.1]:" + std::to_string(sshd_->Port());
  auto ca = sshd_->CertifyHostKey("127.0.0.1");
  ASSERT_TRUE(ca.has_value()) << ca.error().Text();
  struct Case {
    std::string name;
    std::string known_hosts;
    bool openssh_logs_in;
    std::string cause;  // a part of it; empty: logged in
  };
  const std::string authority = " " + *ca + "\n";
  const std::vector<Case> cases = {
      {"CA for the literal host", "@cert-authority " + host + authority, true, "only through a host CA"},
      {"CA for a wildcard", "@cert-authority [127.0.0.*]:*" + authority, true, "only through a host CA"},
      // A host CA is looked up without the port too.
      {"CA for every host but this one on its port", "@cert-authority *,!" + host + authority, true,
       "only through a host CA"},
      {"CA for every host but this one", "@cert-authority *,!127.0.0.1,!" + host + authority, false,
       "has no entry for " + host},
      {"a revoked CA", "@cert-authority " + host + authority + "@revoked *" + authority, false, "is revoked"},
      {"CA and the plain key", "@cert-authority " + host + authority + host + " " + sshd_->HostKey() + "\n", true,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteKnownHosts("certified", c.known_hosts);
    auto oracle = sshd_->OpenSshLogin(key_, path);
    ASSERT_TRUE(oracle.has_value()) << oracle.error().Text();
    EXPECT_EQ(*oracle == 0, c.openssh_logs_in) << "ssh exit " << *oracle << "\n" << sshd_->Log();
    Result result = MustRun(Params({{"known_hosts", path}}));
    if (c.cause.empty()) {
      EXPECT_EQ(result.status, Status::kUp) << result.detail << " " << result.err.Text();
    } else {
      EXPECT_EQ(result.status, Status::kDown);
      EXPECT_EQ(result.detail, "host key verification failed");
      EXPECT_THAT(result.err.Text(), HasSubstr(c.cause));
    }
  }
}

TEST_F(SshcheckTest, SetupFaultsAreTheChecksErrors) {
  auto locked = sshd_->NewClientKey("id_locked", {.passphrase = "open sesame"});
  ASSERT_TRUE(locked.has_value());
  std::ofstream(sshd_->Dir() + "/not_a_key") << "hello\n";
  struct Case {
    std::string name;
    base::ValueMap params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"pass phrase", {{"key_file", *locked}}, "sshcheck: parse key_file: the key is protected by a pass phrase"},
      {"not a key", {{"key_file", sshd_->Dir() + "/not_a_key"}}, "sshcheck: parse key_file: not an unencrypted"},
      {"public half", {{"key_file", key_ + ".pub"}}, "sshcheck: parse key_file: "},
      {"key is a device", {{"key_file", "/dev/zero"}}, "sshcheck: read key_file: /dev/zero is not a regular file"},
      {"key missing", {{"key_file", sshd_->Dir() + "/none"}}, "sshcheck: read key_file: open "},
      {"known_hosts missing", {{"known_hosts", sshd_->Dir() + "/none"}}, "sshcheck: known_hosts: open "},
      {"known_hosts malformed",
       {{"known_hosts", WriteKnownHosts("bad", "# fine\nhost ssh-ed25519 !!!\n")}},
       "sshcheck: known_hosts: " + sshd_->Dir() + "/bad:2: key is not valid base64"},
      {"bad params", {{"max_command", "1s"}}, "param command: required when"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = Run(Params(c.params));
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().Text(), StartsWith(c.error));
  }
}

TEST_F(SshcheckTest, CommandsAreGraded) {
  struct Case {
    std::string name;
    base::ValueMap params;
    Status status;
    std::string detail;  // a prefix
    std::optional<double> exit_code;
    // 0: the addon's own. Megabytes through a sanitized client take longer
    // than that on a busy machine; a stall still ends at the bound.
    base::Duration timeout = 0s;
  };
  const std::vector<Case> cases = {
      {"exit 0 with matching output", {{"command", "echo hello"}, {"expect_output", "hel+o"}}, Status::kUp,
       "exit 0 in ", 0},
      {"output on stderr counts", {{"command", "echo oops >&2"}, {"expect_output", "^oops"}}, Status::kUp,
       "exit 0 in ", 0},
      {"exit 3", {{"command", "exit 3"}}, Status::kDown, "exit code 3, want 0", 3},
      {"exit 3 expected", {{"command", "exit 3"}, {"expect_exit_code", 3}}, Status::kUp, "exit 3 in ", 3},
      {"killed by a signal", {{"command", "kill -TERM $$"}}, Status::kDown, "exit code 143, want 0", 143},
      {"output past the bound",
       {{"command", "head -c 10000 /dev/zero | tr '\\0' a"}, {"expect_output", "b"}},
       Status::kDown,
       "output did not match: " + std::string(200, 'a') + "\u2026 (output truncated at 4096 bytes; a match past "
                                                          "the cutoff would be missed)",
       0},
      {"megabytes of output do not stall", {{"command", "head -c 8000000 /dev/zero"}}, Status::kUp, "exit 0 in ", 0,
       120s},
      {"over budget", {{"command", "sleep 0.3"}, {"max_command", "1ms"}}, Status::kDegraded, "command took ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result result = MustRun(Params(c.params), c.timeout);
    EXPECT_EQ(result.status, c.status) << result.detail << ": " << result.err.Text();
    EXPECT_THAT(result.detail, StartsWith(c.detail));
    ASSERT_TRUE(result.metrics.contains("command_ms"));
    EXPECT_EQ(result.metrics.contains("exit_code") ? std::optional<double>(result.metrics.at("exit_code"))
                                                   : std::nullopt,
              c.exit_code);
  }
}

TEST_F(SshcheckTest, ADeadlineEndsACommandThatOutlivesIt) {
  // The deadline falls on the addon's clock once the command has said,
  // through a FIFO, that it runs: however long the login takes on a busy
  // machine, it is the command the deadline cuts.
  const std::string fifo = sshd_->Dir() + "/started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  base::UniqueFd started(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(started.valid());
  base::FakeClock clock;
  Addon addon(clock);
  Target target;
  target.params = Params({{"command", "echo go > " + fifo + "; sleep 30"}});
  target.timeout = 1h;
  base::MonoTime expired;
  std::jthread expirer([&] {
    pollfd pfd{.fd = started.get(), .events = POLLIN, .revents = 0};
    ::poll(&pfd, 1, 60000);
    expired = base::SystemClock().MonoNow();
    clock.Advance(2h);
  });
  auto result = CheckOnce(addon, base::Background(), target);
  const base::MonoTime returned = base::SystemClock().MonoNow();
  expirer.join();
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(result->status, Status::kDown);
  EXPECT_EQ(result->detail, "check cancelled before the command finished");
  EXPECT_TRUE(base::Is(result->err, base::ErrDeadlineExceeded())) << result->err.Text();
  EXPECT_TRUE(result->metrics.contains("command_ms"));
  EXPECT_FALSE(result->metrics.contains("exit_code"));
  // Well short of the command's 30 s.
  EXPECT_LT(returned - expired, 20s);
}

TEST_F(SshcheckTest, CancellingTheCallerEndsTheRun) {
  // The command says it has started through a FIFO, so the test cancels
  // while it surely runs.
  const std::string fifo = sshd_->Dir() + "/started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  base::UniqueFd started(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(started.valid());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Target target;
  target.params = Params({{"command", "echo go > " + fifo + "; sleep 30"}});
  std::jthread canceller([&, cancel = cancel] {
    pollfd pfd{.fd = started.get(), .events = POLLIN, .revents = 0};
    ::poll(&pfd, 1, 10000);
    cancel();
  });
  auto result = CheckOnce(addon_, ctx, target);
  canceller.join();
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(result->status, Status::kDown);
  EXPECT_EQ(result->detail, "check cancelled before the command finished");
  EXPECT_TRUE(base::Is(result->err, base::ErrCanceled())) << result->err.Text();
  EXPECT_TRUE(result->metrics.contains("command_ms"));
}

TEST_F(SshcheckTest, PeersThatDoNotSpeakSsh) {
  net::testing::LoopbackSocket junk;
  net::testing::LoopbackSocket silent;
  net::testing::LoopbackSocket closed(false, /*listen=*/false);
  ASSERT_TRUE(junk.ok() && silent.ok() && closed.ok());
  std::jthread junk_server([&] {
    base::UniqueFd conn = junk.Accept();
    const char reply[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
    if (conn) (void)::write(conn.get(), reply, sizeof reply - 1);
  });
  base::UniqueFd held;
  std::jthread silent_server([&] { held = silent.Accept(); });

  struct Case {
    std::string name;
    std::string address;
    base::Duration timeout;
    std::string detail;
    std::vector<std::string> metrics;
  };
  const std::vector<Case> cases = {
      {"junk", junk.address(), 0s, "ssh handshake failed", {"connect_ms"}},
      {"silence", silent.address(), 500ms, "check cancelled before the handshake finished", {"connect_ms"}},
      {"refused", closed.address(), 0s, "connection failed", {"connect_ms"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result result = MustRun(Params({{"address", c.address}}), c.timeout);
    EXPECT_EQ(result.status, Status::kDown);
    EXPECT_EQ(result.detail, c.detail);
    EXPECT_TRUE(result.err) << "no cause";
    EXPECT_EQ(MetricNames(result), c.metrics);
  }
  junk_server.join();
  silent_server.join();
}

TEST_F(SshcheckTest, TheEgressGuardRefusesLoopback) {
  auto result = Run(Params(), 0s, guard::New());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(base::Is(result.error(), guard::ErrBlocked())) << result.error().Text();
}

TEST(SshcheckDescribeTest, FlagsAndParameters) {
  Descriptor d = Addon().Describe();
  EXPECT_TRUE(d.privileged);
  EXPECT_TRUE(d.local_only);
  EXPECT_FALSE(d.agent_only || d.takes_env || d.stateful);
  std::vector<std::string> names;
  for (const ParamDoc& p : d.params) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"address", "user", "key_file", "known_hosts", "command",
                                             "expect_exit_code", "expect_output", "max_command"}));
  EXPECT_EQ(d.requires_, (std::vector<std::string>{"an SSH private key file", "a known_hosts entry for the target"}));
}

}  // namespace
}  // namespace rarada::addon::sshcheck
