#include "addon/mailcheck/session.h"

#include <fmt/format.h>

#include "base/hash.h"
#include "base/text.h"

namespace rarada::addon::mailcheck {

namespace {

constexpr std::size_t kQuotedBytes = 120;

base::Error TooManyLines() {
  return MakeFailure("server sent an overlong reply", base::Error::New(fmt::format("more than {} lines", kMaxLines)));
}

base::Error Replied(std::string_view what) { return base::Error::New(fmt::format("server replied {}", what)); }

// The word after "<tag> " of a tagged IMAP line, or nullopt for another line.
std::optional<std::string> TaggedStatus(std::string_view line, std::string_view tag) {
  if (line.size() <= tag.size() || !line.starts_with(tag) || line[tag.size()] != ' ') return std::nullopt;
  std::string_view rest = line.substr(tag.size() + 1);
  return base::AsciiUpper(rest.substr(0, rest.find(' ')));
}

// "+OK" with case, as POP3 servers write it.
bool PopPositive(std::string_view line) { return line.starts_with("+OK"); }

}  // namespace

base::Error MakeFailure(std::string detail, base::Error cause) {
  std::string text = detail + ": " + cause.Text();
  return base::Error::Typed(std::move(text), Failure{std::move(detail), cause}, {cause});
}

const Failure* AsFailure(const base::Error& err) { return base::As<Failure>(err); }

std::string Truncate(std::string_view text) {
  if (text.size() <= kQuotedBytes) return std::string(text);
  return std::string(text.substr(0, kQuotedBytes)) + "…";
}

std::string ImapQuote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::pair<std::string_view, bool> CutPrefixFold(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size() || base::AsciiUpper(text.substr(0, prefix.size())) != base::AsciiUpper(prefix)) {
    return {text, false};
  }
  return {text.substr(prefix.size()), true};
}

bool HasPrefixFold(std::string_view text, std::string_view prefix) { return CutPrefixFold(text, prefix).second; }

Session::Session(const base::Context& ctx, std::unique_ptr<net::Stream> conn) : ctx_(ctx) { Attach(std::move(conn)); }

Session::~Session() { Close(); }

void Session::Attach(std::unique_ptr<net::Stream> conn) {
  conn_ = std::move(conn);
  net::Stream* stream = conn_.get();
  reader_ = std::make_unique<net::BufferedReader>(
      [stream, &ctx = ctx_](std::span<char> buf) { return stream->Read(ctx, buf); }, kLineBuffer);
}

void Session::Close() {
  if (conn_) (void)conn_->Close();
  conn_.reset();
}

std::unique_ptr<net::Stream> Session::ReleaseConn() {
  reader_.reset();
  return std::move(conn_);
}

void Session::Upgrade(std::unique_ptr<net::TlsConn> tls) {
  tls_state_ = tls->State();
  Attach(std::move(tls));
}

base::Expected<std::string> Session::ReadLine() {
  if (!reader_) return base::Fail("mail session: no connection");
  auto slice = reader_->ReadSlice('\n');
  if (!slice) {
    if (base::Is(slice.error(), net::ErrBufferFull())) {
      return base::Fail(MakeFailure("server sent an overlong line", slice.error()));
    }
    return base::Fail(slice.error());
  }
  std::string_view line = *slice;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return std::string(line);
}

base::Expected<void> Session::WriteLine(std::string_view text) {
  if (!conn_) return base::Fail("mail session: no connection");
  std::string line(text);
  line += "\r\n";
  auto wrote = conn_->Write(ctx_, line);
  if (!wrote) return base::Fail(wrote.error());
  return {};
}

base::Expected<Reply> Session::ReadReply() {
  Reply reply;
  for (int read = 0;; ++read) {
    if (read == kMaxLines) return base::Fail(TooManyLines());
    auto line = ReadLine();
    if (!line) return base::Fail(line.error());
    if (line->size() < 3 || (line->size() > 3 && (*line)[3] != ' ' && (*line)[3] != '-')) {
      return base::Fail(MakeFailure("malformed reply", base::Error::New("line " + base::Quote(Truncate(*line)))));
    }
    std::string_view code = std::string_view(*line).substr(0, 3);
    if (read == 0) {
      reply.code = code;
    } else if (code != reply.code) {
      return base::Fail(MakeFailure(
          "malformed reply", base::Error::New("code changed mid-reply in " + base::Quote(Truncate(*line)))));
    }
    reply.texts.push_back(line->size() > 4 ? line->substr(4) : "");
    if (line->size() == 3 || (*line)[3] == ' ') return reply;
  }
}

base::Expected<std::string> Session::Greet(Protocol protocol) {
  auto unexpected = [](std::string_view greeting) {
    return MakeFailure("unexpected greeting", base::Error::New("greeting " + base::Quote(Truncate(greeting))));
  };
  if (protocol == Protocol::kImap || protocol == Protocol::kPop3) {
    auto line = ReadLine();
    if (!line) return base::Fail(line.error());
    const bool ok = protocol == Protocol::kImap ? HasPrefixFold(*line, "* OK") || HasPrefixFold(*line, "* PREAUTH")
                                                : PopPositive(*line);
    if (!ok) return base::Fail(unexpected(*line));
    return *line;
  }
  auto reply = ReadReply();
  if (!reply) return base::Fail(reply.error());
  if (reply->code != "220") return base::Fail(unexpected(base::Join(reply->texts, " ")));
  return base::Join(reply->texts, "\n");
}

base::Expected<std::map<std::string, std::string>> Session::Ehlo() {
  if (auto sent = WriteLine(fmt::format("EHLO {}", kClientName)); !sent) return base::Fail(sent.error());
  auto reply = ReadReply();
  if (!reply) return base::Fail(reply.error());
  if (reply->code != "250") return base::Fail(MakeFailure("EHLO refused", Replied(reply->code)));
  std::map<std::string, std::string> keywords;
  for (std::size_t i = 1; i < reply->texts.size(); ++i) {
    std::string_view text = reply->texts[i];
    const std::size_t space = text.find(' ');
    std::string_view params = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    keywords[base::AsciiUpper(text.substr(0, space))] = std::string(params);
  }
  return keywords;
}

base::Expected<std::set<std::string>> Session::ImapCapabilities(std::string_view tag) {
  if (auto sent = WriteLine(std::string(tag) + " CAPABILITY"); !sent) return base::Fail(sent.error());
  std::set<std::string> caps;
  for (int read = 0; read < kMaxLines; ++read) {
    auto line = ReadLine();
    if (!line) return base::Fail(line.error());
    if (auto [rest, listed] = CutPrefixFold(*line, "* CAPABILITY "); listed) {
      for (std::string_view word : base::Fields(rest)) caps.insert(base::AsciiUpper(word));
      continue;
    }
    if (auto status = TaggedStatus(*line, tag)) {
      if (*status == "OK") return caps;
      return base::Fail(MakeFailure("CAPABILITY refused", Replied(*status)));
    }
  }
  return base::Fail(TooManyLines());
}

base::Expected<std::string> Session::ImapTagged(std::string_view tag) {
  for (int read = 0; read < kMaxLines; ++read) {
    auto line = ReadLine();
    if (!line) return base::Fail(line.error());
    if (auto status = TaggedStatus(*line, tag)) return *status;
  }
  return base::Fail(TooManyLines());
}

base::Expected<std::set<std::string>> Session::PopCapabilities() {
  if (auto sent = WriteLine("CAPA"); !sent) return base::Fail(sent.error());
  auto first = ReadLine();
  if (!first) return base::Fail(first.error());
  std::set<std::string> caps;
  if (!PopPositive(*first)) return caps;
  for (int read = 0; read < kMaxLines; ++read) {
    auto line = ReadLine();
    if (!line) return base::Fail(line.error());
    if (*line == ".") return caps;
    caps.insert(base::AsciiUpper(std::string_view(*line).substr(0, line->find(' '))));
  }
  return base::Fail(TooManyLines());
}

base::Expected<void> Session::PopOk(std::string_view refused_detail) {
  auto line = ReadLine();
  if (!line) return base::Fail(line.error());
  if (!PopPositive(*line)) return base::Fail(MakeFailure(std::string(refused_detail), Replied("-ERR")));
  return {};
}

base::Expected<void> Session::StartTls(Protocol protocol) {
  const base::Error not_offered = MakeFailure("STARTTLS not offered", base::Error::New("not offered"));
  if (protocol == Protocol::kImap) {
    auto caps = ImapCapabilities("a1");
    if (!caps) return base::Fail(caps.error());
    if (!caps->contains("STARTTLS")) return base::Fail(not_offered);
    if (auto sent = WriteLine("a2 STARTTLS"); !sent) return base::Fail(sent.error());
    auto status = ImapTagged("a2");
    if (!status) return base::Fail(status.error());
    if (*status != "OK") return base::Fail(MakeFailure("STARTTLS refused", Replied(*status)));
  } else if (protocol == Protocol::kPop3) {
    auto caps = PopCapabilities();
    if (!caps) return base::Fail(caps.error());
    if (!caps->contains("STLS")) return base::Fail(not_offered);
    if (auto sent = WriteLine("STLS"); !sent) return base::Fail(sent.error());
    if (auto ok = PopOk("STARTTLS refused"); !ok) return base::Fail(ok.error());
  } else {
    auto keywords = Ehlo();
    if (!keywords) return base::Fail(keywords.error());
    if (!keywords->contains("STARTTLS")) return base::Fail(not_offered);
    if (auto sent = WriteLine("STARTTLS"); !sent) return base::Fail(sent.error());
    auto reply = ReadReply();
    if (!reply) return base::Fail(reply.error());
    if (reply->code != "220") return base::Fail(MakeFailure("STARTTLS refused", Replied(reply->code)));
  }
  return ReadyForTls();
}

base::Expected<void> Session::ReadyForTls() const {
  // A server (or someone on the path) that sends ahead of the handshake
  // would have those bytes taken as protected data after it.
  if (reader_ && reader_->Buffered() > 0) {
    return base::Fail(MakeFailure("server sent data before the TLS handshake",
                                  base::Error::New("unexpected clear-text bytes")));
  }
  return {};
}

base::Expected<void> Session::Login(Protocol protocol, std::string_view user, std::string_view password) {
  const std::string rejected = "authentication rejected";
  if (protocol == Protocol::kImap) {
    if (auto sent = WriteLine(fmt::format("a3 LOGIN {} {}", ImapQuote(user), ImapQuote(password))); !sent) {
      return base::Fail(sent.error());
    }
    auto status = ImapTagged("a3");
    if (!status) return base::Fail(status.error());
    if (*status != "OK") return base::Fail(MakeFailure(rejected, Replied(*status)));
    return {};
  }
  if (protocol == Protocol::kPop3) {
    if (auto sent = WriteLine(fmt::format("USER {}", user)); !sent) return base::Fail(sent.error());
    if (auto ok = PopOk(rejected); !ok) return base::Fail(ok.error());
    if (auto sent = WriteLine(fmt::format("PASS {}", password)); !sent) return base::Fail(sent.error());
    return PopOk(rejected);
  }
  return SmtpAuth(user, password);
}

base::Expected<void> Session::SmtpAuth(std::string_view user, std::string_view password) {
  auto keywords = Ehlo();
  if (!keywords) return base::Fail(keywords.error());
  std::set<std::string> mechanisms;
  if (auto auth = keywords->find("AUTH"); auth != keywords->end()) {
    for (std::string_view m : base::Fields(auth->second)) mechanisms.insert(base::AsciiUpper(m));
  }
  std::vector<std::string> lines;
  if (mechanisms.contains("PLAIN")) {
    std::string credentials;
    credentials += '\0';
    credentials += user;
    credentials += '\0';
    credentials += password;
    lines.push_back("AUTH PLAIN " + base::Base64Encode(credentials));
  } else if (mechanisms.contains("LOGIN")) {
    lines = {"AUTH LOGIN", base::Base64Encode(user), base::Base64Encode(password)};
  } else {
    return base::Fail(MakeFailure("server offers no supported login mechanism",
                                  base::Error::New("neither AUTH PLAIN nor AUTH LOGIN")));
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (auto sent = WriteLine(lines[i]); !sent) return base::Fail(sent.error());
    auto reply = ReadReply();
    if (!reply) return base::Fail(reply.error());
    const std::string_view want = i + 1 == lines.size() ? "235" : "334";
    if (reply->code != want) return base::Fail(MakeFailure("authentication rejected", Replied(reply->code)));
  }
  return {};
}

void Session::Quit(Protocol protocol) {
  if (protocol == Protocol::kImap) {
    if (WriteLine("a9 LOGOUT")) (void)ImapTagged("a9");
  } else if (protocol == Protocol::kPop3) {
    if (WriteLine("QUIT")) (void)ReadLine();
  } else {
    if (WriteLine("QUIT")) (void)ReadReply();
  }
}

}  // namespace rarada::addon::mailcheck
