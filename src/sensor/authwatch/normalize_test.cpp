#include "sensor/authwatch/normalize.h"

#include <gtest/gtest.h>

#include <string>

namespace rarada::sensor::authwatch {
namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSudo = "/usr/bin/sudo";
constexpr const char* kAgent = "/usr/libexec/auth-agent";

const observe::Time kWhen{.unix_seconds = 1767225600, .nanos = 0, .offset_seconds = 3600};

std::map<std::string, Adapter> Adapters() {
  return {{"openssh", Adapter{"openssh", kSshd, "debian13"}}, {"sudo", Adapter{"sudo", kSudo, "debian13"}}};
}
const std::map<std::string, std::string> kCategories = {{"alice", "human"}, {"deploy", "service"}};

Entry SshLine(std::string message, std::string unit = "ssh.service", std::string transport = "syslog",
              std::string identifier = "sshd") {
  return Entry{.cursor = "s=1;i=2",
               .timestamp = kWhen,
               .fields = {{"_EXE", kSshd},
                          {"_SYSTEMD_UNIT", std::move(unit)},
                          {"_TRANSPORT", std::move(transport)},
                          {"SYSLOG_IDENTIFIER", std::move(identifier)},
                          {"MESSAGE", std::move(message)}}};
}

Entry SudoLine(std::string message) {
  return Entry{.cursor = "s=1;i=3",
               .timestamp = kWhen,
               .fields = {{"_EXE", kSudo},
                          {"_TRANSPORT", "syslog"},
                          {"SYSLOG_IDENTIFIER", "sudo"},
                          {"MESSAGE", std::move(message)}}};
}

Entry Structured(const char* exe, const char* provider, const char* outcome, const char* account,
                 const char* remote) {
  Entry e{.cursor = "s=1;i=4",
          .timestamp = kWhen,
          .fields = {{"_EXE", exe},
                     {"AUTHWATCH_SCHEMA", "1"},
                     {"AUTHWATCH_EVENT", "authentication"},
                     {"AUTHWATCH_PROVIDER", provider},
                     {"AUTHWATCH_OUTCOME", outcome},
                     {"AUTHWATCH_ACCOUNT", account}}};
  if (remote) e.fields["AUTHWATCH_REMOTE"] = remote;
  return e;
}

// "provider outcome category prefix", or the refusal's text.
std::string Brief(const base::Expected<AuthEvent>& e) {
  if (!e) return e.error().Text();
  return e->provider + " " + e->outcome + " " + e->category + " " + e->prefix;
}

constexpr const char* kEvidence = "unsupported Debian 13 authentication evidence";

TEST(AuthNormalizeTest, Debian13Lines) {
  const struct {
    Entry entry;
    std::string want;
  } cases[] = {
      {SshLine("Failed password for alice from 192.0.2.77 port 50022 ssh2"), "openssh failure human 192.0.2.0/24"},
      {SshLine("Failed publickey for invalid user mallory from 198.51.100.9 port 22 ssh2"),
       "openssh failure unknown 198.51.100.0/24"},
      {SshLine("Failed password for invalid user deploy from 2001:db8:1:2:3:4:5:6 port 22 ssh2"),
       "openssh failure service 2001:db8:1:2::/64"},
      {SshLine("Accepted publickey for root from 203.0.113.5 port 4242 ssh2: ED25519 SHA256:abc"),
       "openssh success root 203.0.113.0/24"},
      {SshLine("Accepted password for alice from ::ffff:192.0.2.1 port 22 ssh2"),
       "openssh success human 192.0.2.0/24"},
      {SshLine("Accepted password for alice from 192.0.2.1 port 22 ssh2 extra"), kEvidence},
      {SshLine("Accepted password for alice from 192.0.2.1 port 22 ssh2:no-blank"), kEvidence},
      {SshLine("Failed password for alice from 192.0.2.1 port 0 ssh2"), kEvidence},
      {SshLine("Failed password for alice from 192.0.2.1 port 65536 ssh2"), kEvidence},
      {SshLine("Failed password for alice from 192.0.2.1 port 00022 ssh2"), "openssh failure human 192.0.2.0/24"},
      {SshLine("Failed password for alice from 192.0.2.1 port 22 ssh2", "sshd.service", "syslog", "sshd-session"),
       "openssh failure human 192.0.2.0/24"},
      {SshLine("Failed password for alice from 192.0.2.1 port 22 ssh2", "cron.service"), kEvidence},
      {SshLine("Failed password for alice from 192.0.2.1 port 22 ssh2", "ssh.service", "journal"), kEvidence},
      {SshLine("Failed password for alice from 192.0.2.1 port 22 ssh2", "ssh.service", "syslog", "su"), kEvidence},
      {SshLine("Failed password for alice from 192.0.2.256 port 22 ssh2"), "invalid remote address"},
      {SshLine("Connection closed by 192.0.2.1 port 22"), kEvidence},
      {SshLine(""), "unsupported Debian 13 authentication message"},
      {SshLine(std::string(4097, 'x')), "unsupported Debian 13 authentication message"},
      {SshLine("Failed password for alice from 192.0.2.1 port 22 ssh2\n"),
       "unsupported Debian 13 authentication message"},
      {SudoLine("pam_unix(sudo:auth): authentication failure; logname=alice uid=1000 euid=0 tty=/dev/pts/0 "
                "ruser=alice rhost=  user=alice"),
       "sudo failure human "},
      {SudoLine("pam_unix(sudo:auth): authentication failure; logname= uid=0  user=root"), "sudo failure root "},
      {SudoLine("pam_unix(sudo:auth): authentication failure; logname=alice uid=1000 user=alice"), kEvidence},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Brief(NormalizeEntry(c.entry, Adapters(), kCategories)), c.want) << c.entry.fields.at("MESSAGE");
  }
}

TEST(AuthNormalizeTest, AnEntryIsTrustedOnlyFromItsAdaptersExecutableAndContract) {
  std::map<std::string, Adapter> adapters = {{"openssh", Adapter{"openssh", kSshd, "debian13"}},
                                             {"sudo", Adapter{"sudo", kAgent, "structured-v1"}}};
  Entry wrong_exe = SshLine("Failed password for alice from 192.0.2.1 port 22 ssh2");
  wrong_exe.fields["_EXE"] = "/usr/local/sbin/sshd";
  Entry schema2 = Structured(kAgent, "sudo", "failure", "alice", nullptr);
  schema2.fields["AUTHWATCH_SCHEMA"] = "2";
  Entry other_event = Structured(kAgent, "sudo", "failure", "alice", nullptr);
  other_event.fields["AUTHWATCH_EVENT"] = "session";
  other_event.fields["MESSAGE"] = "opened";
  const struct {
    const char* name;
    Entry entry;
    std::string want;
  } cases[] = {
      {"structured sudo", Structured(kAgent, "sudo", "failure", "alice", nullptr), "sudo failure human "},
      {"structured sudo ignores the address", Structured(kAgent, "sudo", "success", "bob", "not an address"),
       "sudo success unknown "},
      {"other executable", Structured(kSshd, "sudo", "failure", "alice", nullptr), "untrusted authentication provider"},
      {"provider of a debian13 adapter", Structured(kSshd, "openssh", "failure", "alice", "192.0.2.1"),
       "untrusted authentication provider"},
      {"unconfigured provider", Structured(kAgent, "login", "failure", "alice", nullptr),
       "untrusted authentication provider"},
      {"bad outcome", Structured(kAgent, "sudo", "maybe", "alice", nullptr), "invalid authentication outcome"},
      {"schema 2 is read as a line", schema2, "unsupported Debian 13 authentication message"},
      {"another event is read as a line", other_event, kEvidence},
      {"line from another executable", wrong_exe, kEvidence},
  };
  for (const auto& c : cases) EXPECT_EQ(Brief(NormalizeEntry(c.entry, adapters, kCategories)), c.want) << c.name;

  std::map<std::string, Adapter> structured_ssh = {{"openssh", Adapter{"openssh", kAgent, "structured-v1"}}};
  EXPECT_EQ(Brief(NormalizeEntry(Structured(kAgent, "openssh", "success", "alice", nullptr), structured_ssh, {})),
            "invalid remote address");
  EXPECT_EQ(Brief(NormalizeEntry(Structured(kAgent, "openssh", "success", "alice", "2001:db8::1"), structured_ssh, {})),
            "openssh success unknown 2001:db8::/64");
}

TEST(AuthNormalizeTest, TheEventKeepsTheEntrysIdentityAndRefusesAnEntryWithout) {
  Entry e = SshLine("Failed password for alice from 192.0.2.1 port 22 ssh2");
  auto event = NormalizeEntry(e, Adapters(), kCategories);
  ASSERT_TRUE(event.has_value()) << event.error().Text();
  EXPECT_EQ(event->cursor, e.cursor);
  EXPECT_EQ(event->timestamp, kWhen);

  Entry no_cursor = e;
  no_cursor.cursor.clear();
  Entry long_cursor = e;
  long_cursor.cursor = std::string(2049, 'c');
  Entry no_time = e;
  no_time.timestamp = observe::Time{};
  for (const Entry& bad : {no_cursor, long_cursor, no_time}) {
    EXPECT_EQ(Brief(NormalizeEntry(bad, Adapters(), kCategories)), "invalid journal identity");
  }
  Entry longest = e;
  longest.cursor = std::string(2048, 'c');
  EXPECT_TRUE(NormalizeEntry(longest, Adapters(), kCategories).has_value());
}

TEST(AuthNormalizeTest, RedactPrefix) {
  const struct {
    const char* address;
    const char* want;  // null: refused
  } cases[] = {
      {"192.0.2.77", "192.0.2.0/24"},
      {"::ffff:192.0.2.77", "192.0.2.0/24"},
      {"2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff", "2001:db8:aaaa:bbbb::/64"},
      {"2001:db8::1", "2001:db8::/64"},
      {"2001:0:0:1::5", "2001:0:0:1::/64"},
      {"fe80::1%eth0", nullptr},
      {"[2001:db8::1]", nullptr},
      {"192.0.2.1:22", nullptr},
      {"192.0.2", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = RedactPrefix(c.address);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.address;
      EXPECT_EQ(*got, c.want) << c.address;
    } else {
      ASSERT_FALSE(got.has_value()) << c.address;
      EXPECT_EQ(got.error().Text(), "invalid remote address");
    }
  }
}

}  // namespace
}  // namespace rarada::sensor::authwatch
