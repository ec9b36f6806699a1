// The line-level dialogues of the mail checks: bounded lines and replies,
// greetings, capabilities, the switch to TLS, logins and the goodbye of
// SMTP, IMAP and POP3 over one connection. What a server does wrong comes
// back as a Failure (the words a check shows and the cause); errors of the
// connection itself come back unchanged.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/buffered_reader.h"
#include "net/stream.h"
#include "net/tls_conn.h"

namespace rarada::addon::mailcheck {

// Any value other than kImap and kPop3 is served as SMTP.
enum class Protocol : int { kSmtp = 1, kImap = 2, kPop3 = 3 };

// The typed payload of a server's fault: text "<detail>: <cause>".
struct Failure {
  std::string detail;
  base::Error err;
};
base::Error MakeFailure(std::string detail, base::Error cause);
// The failure anywhere in `err`'s chain, or null.
const Failure* AsFailure(const base::Error& err);

// More than 120 bytes become the first 120 and "…" (a cut on a byte).
std::string Truncate(std::string_view text);
// The text between double quotes, backslashes and quotes escaped.
std::string ImapQuote(std::string_view text);
// The rest after `prefix` (letter case ignored) and true, else `text`
// unchanged and false.
std::pair<std::string_view, bool> CutPrefixFold(std::string_view text, std::string_view prefix);
bool HasPrefixFold(std::string_view text, std::string_view prefix);

struct Reply {
  std::string code;                // the first three characters of its lines
  std::vector<std::string> texts;  // what follows the fourth character of each
};

// The client name sent in EHLO: under ".invalid", so it never resolves.
inline constexpr std::string_view kClientName = "rarada.invalid";
inline constexpr std::size_t kLineBuffer = 4096;
inline constexpr int kMaxLines = 100;

// One mail connection of one check run, used by one thread. Every read and
// write also ends with `ctx`.
class Session {
 public:
  Session(const base::Context& ctx, std::unique_ptr<net::Stream> conn);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  base::Expected<std::string> ReadLine();
  base::Expected<void> WriteLine(std::string_view text);
  base::Expected<Reply> ReadReply();

  base::Expected<std::string> Greet(Protocol protocol);
  // The keywords after the first line, upper-cased, with their parameters.
  base::Expected<std::map<std::string, std::string>> Ehlo();
  base::Expected<std::set<std::string>> ImapCapabilities(std::string_view tag);
  // The status word of the completion tagged `tag`, upper-cased.
  base::Expected<std::string> ImapTagged(std::string_view tag);
  // Empty when the server refuses CAPA.
  base::Expected<std::set<std::string>> PopCapabilities();
  base::Expected<void> PopOk(std::string_view refused_detail);

  // Asks for TLS; success means the next bytes may be the handshake.
  base::Expected<void> StartTls(Protocol protocol);
  // A failure when bytes wait in the reader that were not read yet.
  base::Expected<void> ReadyForTls() const;

  // Hands the connection over to be wrapped in TLS; the session has none
  // until Upgrade.
  std::unique_ptr<net::Stream> ReleaseConn();
  // Continues over `tls`, its handshake done, with a fresh reader (what
  // the old reader held is dropped: ReadyForTls refused it, or nothing
  // was read before an implicit handshake).
  void Upgrade(std::unique_ptr<net::TlsConn> tls);
  // Empty until Upgrade.
  const std::optional<net::ConnectionState>& TlsState() const { return tls_state_; }

  base::Expected<void> Login(Protocol protocol, std::string_view user, std::string_view password);
  base::Expected<void> SmtpAuth(std::string_view user, std::string_view password);
  // Says goodbye; every answer and error is ignored.
  void Quit(Protocol protocol);

  // Closes the current connection; also done when the session goes.
  void Close();

 private:
  void Attach(std::unique_ptr<net::Stream> conn);

  base::Context ctx_;
  std::unique_ptr<net::Stream> conn_;
  std::unique_ptr<net::BufferedReader> reader_;
  std::optional<net::ConnectionState> tls_state_;
};

}  // namespace rarada::addon::mailcheck
