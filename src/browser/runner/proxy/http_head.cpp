#include "browser/runner/proxy/http_head.h"

#include <array>

#include "base/strconv.h"
#include "base/text.h"
#include "net/eof.h"
#include "net/http_request_rules.h"

namespace rarada::browser::runner {
namespace {

constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade",
};

bool EqualFold(std::string_view a, std::string_view b) { return base::AsciiLower(a) == base::AsciiLower(b); }

// A field value holds no control byte but horizontal tab.
bool CleanValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string_view TrimOws(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> RequestHead::Get(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

bool RequestHead::KeepAlive() const {
  bool close = minor == 0;
  for (const auto& [key, value] : fields) {
    if (!EqualFold(key, "Connection")) continue;
    for (const std::string& token : base::Split(value, ",")) {
      std::string_view t = TrimOws(token);
      if (EqualFold(t, "close")) return false;
      if (EqualFold(t, "keep-alive")) close = false;
    }
  }
  return !close;
}

base::Expected<std::string> ReadCrlfLine(net::BufferedReader& reader) {
  auto slice = reader.ReadSlice('\n');
  if (!slice) {
    if (base::Is(slice.error(), net::ErrBufferFull())) return base::Fail(base::Error::New("header line too long"));
    return base::Fail(slice.error());
  }
  std::string_view line = *slice;
  if (line.size() < 2 || line[line.size() - 2] != '\r') return base::Fail(base::Error::New("bare LF in the head"));
  line.remove_suffix(2);
  if (line.find('\r') != std::string_view::npos) return base::Fail(base::Error::New("bare CR in the head"));
  return std::string(line);
}

bool IsHopByHop(std::string_view name) {
  for (std::string_view hop : kHopByHop) {
    if (EqualFold(hop, name)) return true;
  }
  return false;
}

HeaderFields EndToEnd(const HeaderFields& fields) {
  std::vector<std::string> named;
  for (const auto& [key, value] : fields) {
    if (!EqualFold(key, "Connection")) continue;
    for (const std::string& token : base::Split(value, ",")) {
      std::string_view t = TrimOws(token);
      if (!t.empty()) named.push_back(base::AsciiLower(t));
    }
  }
  HeaderFields kept;
  for (const auto& field : fields) {
    if (IsHopByHop(field.first)) continue;
    std::string lower = base::AsciiLower(field.first);
    bool listed = false;
    for (const std::string& n : named) listed = listed || n == lower;
    if (!listed) kept.push_back(field);
  }
  return kept;
}

base::Expected<BodyFraming> RequestFraming(const HeaderFields& fields) {
  std::optional<std::string> length;
  std::optional<std::string> coding;
  for (const auto& [key, value] : fields) {
    if (EqualFold(key, "Content-Length")) {
      if (length) return base::Fail(base::Error::New("more than one Content-Length"));
      length = std::string(TrimOws(value));
    } else if (EqualFold(key, "Transfer-Encoding")) {
      if (coding) return base::Fail(base::Error::New("more than one Transfer-Encoding"));
      coding = std::string(TrimOws(value));
    }
  }
  if (length && coding) return base::Fail(base::Error::New("both Content-Length and Transfer-Encoding"));
  if (coding) {
    if (!EqualFold(*coding, "chunked")) return base::Fail(base::Error::New("unsupported Transfer-Encoding"));
    return BodyFraming{BodyFraming::Kind::kChunked, 0};
  }
  if (length) {
    auto n = AllDigits(*length) ? base::ParseInt64(*length) : base::Expected<std::int64_t>(base::Fail("bad"));
    if (!n) return base::Fail(base::Error::New("malformed Content-Length"));
    return BodyFraming{*n == 0 ? BodyFraming::Kind::kNone : BodyFraming::Kind::kLength, *n};
  }
  return BodyFraming{};
}

base::Expected<RequestHead> ReadRequestHead(net::BufferedReader& reader) {
  auto first = ReadCrlfLine(reader);
  if (!first) return base::Fail(first.error());
  RequestHead head;
  // method SP request-target SP HTTP-version, with single spaces.
  auto sp1 = first->find(' ');
  auto sp2 = sp1 == std::string::npos ? std::string::npos : first->find(' ', sp1 + 1);
  if (sp2 == std::string::npos || first->find(' ', sp2 + 1) != std::string::npos) {
    return base::Fail(base::Error::New("malformed request line"));
  }
  head.method = first->substr(0, sp1);
  head.target = first->substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = std::string_view(*first).substr(sp2 + 1);
  if (!net::IsHttpToken(head.method) || head.target.empty() || !CleanValue(head.target) ||
      head.target.find('\t') != std::string::npos) {
    return base::Fail(base::Error::New("malformed request line"));
  }
  if (version == "HTTP/1.1") {
    head.minor = 1;
  } else if (version == "HTTP/1.0") {
    head.minor = 0;
  } else {
    return base::Fail(base::Error::New("unsupported HTTP version"));
  }
  for (;;) {
    auto line = ReadCrlfLine(reader);
    if (!line) {
      if (base::Is(line.error(), net::ErrEof())) return base::Fail(net::ErrUnexpectedEof());
      return base::Fail(line.error());
    }
    if (line->empty()) break;
    // A folded continuation line could be read as a field of its own.
    if (line->front() == ' ' || line->front() == '\t') return base::Fail(base::Error::New("folded header line"));
    auto colon = line->find(':');
    if (colon == std::string::npos) return base::Fail(base::Error::New("malformed header line"));
    std::string name = line->substr(0, colon);
    std::string_view value = TrimOws(std::string_view(*line).substr(colon + 1));
    if (!net::IsHttpToken(name)) return base::Fail(base::Error::New("malformed header name"));
    if (!CleanValue(value)) return base::Fail(base::Error::New("malformed header value"));
    if (head.fields.size() == kMaxHeadFields) return base::Fail(base::Error::New("too many header fields"));
    head.fields.emplace_back(std::move(name), std::string(value));
  }
  auto framing = RequestFraming(head.fields);
  if (!framing) return base::Fail(framing.error());
  head.body = *framing;
  return head;
}

}  // namespace rarada::browser::runner
