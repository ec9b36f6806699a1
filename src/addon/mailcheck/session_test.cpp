#include "addon/mailcheck/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/hash.h"
#include "net/conn.h"
#include "net/eof.h"

namespace rarada::addon::mailcheck {
namespace {

using ::testing::HasSubstr;

// A session over one end of a socket pair whose other end has already
// written everything the server says; what the client wrote is read back
// from that end.
class Scripted {
 public:
  explicit Scripted(const std::string& server_says, bool hang_up = true) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_.reset(fds[1]);
    for (std::size_t done = 0; done < server_says.size();) {
      ssize_t n = ::write(peer_.get(), server_says.data() + done, server_says.size() - done);
      EXPECT_GT(n, 0);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (hang_up) ::shutdown(peer_.get(), SHUT_WR);
    auto conn = net::Conn::FromSocket(base::UniqueFd(fds[0]), "unix");
    EXPECT_TRUE(conn);
    session_ = std::make_unique<Session>(base::Background(), std::move(*conn));
  }

  Session& session() { return *session_; }

  // Every line the client sent, once the session is closed.
  std::vector<std::string> Sent() {
    session_->Close();
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(peer_.get(), buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < all.size();) {
      std::size_t end = all.find("\r\n", at);
      if (end == std::string::npos) end = all.size();
      lines.push_back(all.substr(at, end - at));
      at = end + 2;
    }
    return lines;
  }

 private:
  base::UniqueFd peer_;
  std::unique_ptr<Session> session_;
};

std::string Repeat(std::string_view line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line;
  return out;
}

// The failure's detail and cause, or the plain error's text after "plain: ".
std::string Outcome(const base::Error& err) {
  if (const Failure* f = AsFailure(err)) return f->detail + " | " + f->err.Text();
  return "plain: " + err.Text();
}

TEST(SessionTest, LinesAreBoundedByTheReaderWhichNeverGrows) {
  const std::string longest(4095, 'x');
  Scripted s(longest + "\n" + longest + "x\nafter\r\r\nlast without a line feed");
  EXPECT_EQ(s.session().ReadLine().value(), longest);
  auto overlong = s.session().ReadLine();
  ASSERT_FALSE(overlong);
  EXPECT_EQ(Outcome(overlong.error()), "server sent an overlong line | buffer full");
  EXPECT_TRUE(base::Is(overlong.error(), net::ErrBufferFull()));
  // Whatever followed the refused line is still read as lines.
  EXPECT_EQ(s.session().ReadLine().value(), "");
  EXPECT_EQ(s.session().ReadLine().value(), "after");
  auto last = s.session().ReadLine();
  ASSERT_FALSE(last);
  EXPECT_TRUE(base::Is(last.error(), net::ErrUnexpectedEof()));
  EXPECT_EQ(AsFailure(last.error()), nullptr);
}

TEST(SessionTest, GreetingsOfTheThreeProtocols) {
  struct Case {
    std::string name;
    Protocol protocol;
    std::string server_says;
    std::string want;  // the greeting, or the outcome of the error
    bool ok;
  };
  const std::string long_text(130, 'g');
  const std::vector<Case> cases = {
      {"smtp multi-line", Protocol::kSmtp, "220-mx.example ESMTP\r\n220 ready\r\n", "mx.example ESMTP\nready", true},
      {"smtp 100 lines", Protocol::kSmtp, Repeat("220-x\r\n", 99) + "220 end\r\n", "", true},
      {"smtp 101 lines", Protocol::kSmtp, Repeat("220-x\r\n", 100) + "220 end\r\n",
       "server sent an overlong reply | more than 100 lines", false},
      {"smtp code changes", Protocol::kSmtp, "220-first\r\n250 second\r\n",
       "malformed reply | code changed mid-reply in \"250 second\"", false},
      {"smtp two characters", Protocol::kSmtp, "22\r\n", "malformed reply | line \"22\"", false},
      {"smtp letter fourth", Protocol::kSmtp, "220x ready\r\n", "malformed reply | line \"220x ready\"", false},
      {"smtp code only", Protocol::kSmtp, "220\r\n", "", true},
      {"smtp refused", Protocol::kSmtp, "554-go\r\n554 away\r\n", "unexpected greeting | greeting \"go away\"",
       false},
      {"smtp long text cut", Protocol::kSmtp, "554 " + long_text + "\r\n",
       "unexpected greeting | greeting \"" + long_text.substr(0, 120) + "…\"", false},
      {"smtp digits not required", Protocol::kSmtp, "abc-x\r\nabc y\r\n", "unexpected greeting | greeting \"x y\"",
       false},
      {"imap ok lower case", Protocol::kImap, "* ok IMAP ready\r\n", "* ok IMAP ready", true},
      {"imap preauth", Protocol::kImap, "* PREAUTH hello\r\n", "* PREAUTH hello", true},
      {"imap bye", Protocol::kImap, "* BYE busy\r\n", "unexpected greeting | greeting \"* BYE busy\"", false},
      {"pop ok", Protocol::kPop3, "+OK POP3 ready\r\n", "+OK POP3 ready", true},
      {"pop ok lower case", Protocol::kPop3, "+ok ready\r\n", "unexpected greeting | greeting \"+ok ready\"", false},
      {"closed before a line", Protocol::kPop3, "", "plain: EOF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s(c.server_says);
    auto greeting = s.session().Greet(c.protocol);
    if (c.ok) {
      ASSERT_TRUE(greeting) << greeting.error().Text();
      if (!c.want.empty()) {
        EXPECT_EQ(*greeting, c.want);
      }
    } else {
      ASSERT_FALSE(greeting);
      EXPECT_EQ(Outcome(greeting.error()), c.want);
    }
  }
}

TEST(SessionTest, StartTlsIsAskedForAndNothingMayFollowTheYes) {
  struct Case {
    std::string name;
    Protocol protocol;
    std::string server_says;
    std::string want;  // empty: ready for the handshake
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"smtp", Protocol::kSmtp, "250-mx\r\n250-starttls\r\n250 8BITMIME\r\n220 go ahead\r\n", "",
       {"EHLO rarada.invalid", "STARTTLS"}},
      {"smtp bytes after the yes", Protocol::kSmtp, "250-mx\r\n250 STARTTLS\r\n220 go ahead\r\n250 injected\r\n",
       "server sent data before the TLS handshake | unexpected clear-text bytes",
       {"EHLO rarada.invalid", "STARTTLS"}},
      {"smtp not offered", Protocol::kSmtp, "250-mx\r\n250 SIZE 100\r\n", "STARTTLS not offered | not offered",
       {"EHLO rarada.invalid"}},
      {"smtp refused", Protocol::kSmtp, "250-mx\r\n250 STARTTLS\r\n454 not now\r\n",
       "STARTTLS refused | server replied 454", {"EHLO rarada.invalid", "STARTTLS"}},
      {"smtp ehlo refused", Protocol::kSmtp, "502 no\r\n", "EHLO refused | server replied 502",
       {"EHLO rarada.invalid"}},
      {"imap", Protocol::kImap, "* CAPABILITY IMAP4rev1 starttls\r\na1 ok done\r\na2 OK begin\r\n", "",
       {"a1 CAPABILITY", "a2 STARTTLS"}},
      {"imap bytes after the yes", Protocol::kImap, "* CAPABILITY STARTTLS\r\na1 OK\r\na2 OK begin\r\n* extra\r\n",
       "server sent data before the TLS handshake | unexpected clear-text bytes", {"a1 CAPABILITY", "a2 STARTTLS"}},
      {"imap capability refused", Protocol::kImap, "a1 bad what\r\n", "CAPABILITY refused | server replied BAD",
       {"a1 CAPABILITY"}},
      {"imap starttls refused", Protocol::kImap, "* CAPABILITY STARTTLS\r\na1 OK\r\na2 NO later\r\n",
       "STARTTLS refused | server replied NO", {"a1 CAPABILITY", "a2 STARTTLS"}},
      {"imap tag in another case", Protocol::kImap, "* CAPABILITY STARTTLS\r\nA1 OK\r\n" + Repeat("* noise\r\n", 99),
       "server sent an overlong reply | more than 100 lines", {"a1 CAPABILITY"}},
      {"pop", Protocol::kPop3, "+OK\r\nUSER\r\nstls\r\n.\r\n+OK begin\r\n", "", {"CAPA", "STLS"}},
      {"pop capa refused", Protocol::kPop3, "-ERR unknown command\r\n", "STARTTLS not offered | not offered",
       {"CAPA"}},
      {"pop stls refused", Protocol::kPop3, "+OK\r\nSTLS\r\n.\r\n-ERR no\r\n",
       "STARTTLS refused | server replied -ERR", {"CAPA", "STLS"}},
      {"pop capa without end", Protocol::kPop3, "+OK\r\n" + Repeat("X\r\n", 100) + ".\r\n",
       "server sent an overlong reply | more than 100 lines", {"CAPA"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s(c.server_says);
    auto started = s.session().StartTls(c.protocol);
    EXPECT_EQ(started ? "" : Outcome(started.error()), c.want);
    EXPECT_EQ(s.Sent(), c.sent);
  }
}

TEST(SessionTest, LoginsSendTheCredentialsAsEachProtocolWantsThem) {
  const std::string plain = base::Base64Encode(std::string("\0bob\0pa ss", 10));
  struct Case {
    std::string name;
    Protocol protocol;
    std::string user;
    std::string server_says;
    std::string want;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"smtp plain in lower case", Protocol::kSmtp, "bob", "250-mx\r\n250 auth login plain\r\n235 ok\r\n", "",
       {"EHLO rarada.invalid", "AUTH PLAIN " + plain}},
      {"smtp login only", Protocol::kSmtp, "bob", "250-mx\r\n250 AUTH LOGIN\r\n334 VXNlcm5hbWU6\r\n334 UGFzc3dvcmQ6\r\n235 ok\r\n",
       "", {"EHLO rarada.invalid", "AUTH LOGIN", base::Base64Encode("bob"), base::Base64Encode("pa ss")}},
      {"smtp old form only", Protocol::kSmtp, "bob", "250-mx\r\n250 AUTH=PLAIN LOGIN\r\n",
       "server offers no supported login mechanism | neither AUTH PLAIN nor AUTH LOGIN", {"EHLO rarada.invalid"}},
      {"smtp rejected", Protocol::kSmtp, "bob", "250-mx\r\n250 AUTH PLAIN\r\n535 no\r\n",
       "authentication rejected | server replied 535", {"EHLO rarada.invalid", "AUTH PLAIN " + plain}},
      {"smtp login step refused", Protocol::kSmtp, "bob", "250-mx\r\n250 AUTH LOGIN\r\n504 no\r\n",
       "authentication rejected | server replied 504", {"EHLO rarada.invalid", "AUTH LOGIN"}},
      {"imap quoted", Protocol::kImap, "a\"b\\c", "* untagged\r\na3 OK in\r\n", "",
       {"a3 LOGIN \"a\\\"b\\\\c\" \"pa ss\""}},
      {"imap rejected", Protocol::kImap, "bob", "a3 no [AUTHENTICATIONFAILED]\r\n",
       "authentication rejected | server replied NO", {"a3 LOGIN \"bob\" \"pa ss\""}},
      {"pop", Protocol::kPop3, "bob", "+OK\r\n+OK in\r\n", "", {"USER bob", "PASS pa ss"}},
      {"pop user refused", Protocol::kPop3, "bob", "-ERR who\r\n", "authentication rejected | server replied -ERR",
       {"USER bob"}},
      {"pop pass refused", Protocol::kPop3, "bob", "+OK\r\n-ERR [AUTH] bad\r\n",
       "authentication rejected | server replied -ERR", {"USER bob", "PASS pa ss"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s(c.server_says);
    auto in = s.session().Login(c.protocol, c.user, "pa ss");
    EXPECT_EQ(in ? "" : Outcome(in.error()), c.want);
    EXPECT_EQ(s.Sent(), c.sent);
  }
}

TEST(SessionTest, QuitSaysGoodbyeAndIgnoresTheAnswer) {
  struct Case {
    Protocol protocol;
    std::string server_says;
    std::string sent;
  };
  for (const Case& c : std::vector<Case>{{Protocol::kSmtp, "221 bye\r\n", "QUIT"},
                                         {Protocol::kImap, "* BYE\r\n", "a9 LOGOUT"},
                                         {Protocol::kPop3, "", "QUIT"}}) {
    Scripted s(c.server_says);
    s.session().Quit(c.protocol);
    EXPECT_EQ(s.Sent(), std::vector<std::string>{c.sent});
  }
}

TEST(SessionTextTest, QuotingAndCutting) {
  EXPECT_EQ(ImapQuote("plain"), "\"plain\"");
  EXPECT_EQ(ImapQuote("a\\b\"c"), "\"a\\\\b\\\"c\"");
  EXPECT_EQ(Truncate(std::string(120, 'a')), std::string(120, 'a'));
  // The cut falls on a byte, even inside a character.
  EXPECT_EQ(Truncate(std::string(119, 'a') + "é"), std::string(119, 'a') + "\xC3" + "…");
  EXPECT_EQ(CutPrefixFold("* capability X", "* CAPABILITY ").first, "X");
  EXPECT_FALSE(HasPrefixFold("* CAP", "* CAPABILITY "));
}

}  // namespace
}  // namespace rarada::addon::mailcheck
