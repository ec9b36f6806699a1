#include "net/url.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/hash.h"
#include "base/text.h"

namespace rarada::net {

namespace {

// The parts of a URL whose escaping differs.
enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath:
          // The path is handled as a whole, so of the reserved characters
          // only the one that would start the query needs escaping.
          return c == '?';
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!ShouldEscape(c, mode)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

base::Error EscapeError(std::string_view seq) {
  return base::Error::New("invalid URL escape " + base::Quote(seq));
}

base::Expected<std::string> Unescape(std::string_view s, Mode mode) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || base::HexDigitValue(s[i + 1]) < 0 || base::HexDigitValue(s[i + 2]) < 0) {
        return base::Fail(EscapeError(s.substr(i, 3)));
      }
      std::string_view seq = s.substr(i, 3);
      // A host may %-encode only non-ASCII bytes; "%25" introduces a zone.
      if (mode == Mode::kHost && base::HexDigitValue(s[i + 1]) < 8 && seq != "%25") {
        return base::Fail(EscapeError(seq));
      }
      if (mode == Mode::kZone) {
        unsigned char v = static_cast<unsigned char>(base::HexDigitValue(s[i + 1]) << 4 |
                                                     base::HexDigitValue(s[i + 2]));
        if (seq != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) return base::Fail(EscapeError(seq));
      }
      i += 3;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return base::Fail(base::Error::New("invalid character " + base::Quote(s.substr(i, 1)) + " in host name"));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(base::HexDigitValue(s[i + 1]) << 4 |
                                      base::HexDigitValue(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool ValidEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// ":digits" or nothing.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

base::Expected<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::Fail("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return base::Fail("invalid port " + base::Quote(colon_port) + " after host");
    }
    // A zone may use %-escapes the host itself may not.
    std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto before = Unescape(host.substr(0, zone), Mode::kHost);
      if (!before) return before;
      auto zone_text = Unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!zone_text) return zone_text;
      auto after = Unescape(host.substr(close), Mode::kHost);
      if (!after) return after;
      return *before + *zone_text + *after;
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return base::Fail("invalid port " + base::Quote(colon_port) + " after host");
    }
  }
  return Unescape(host, Mode::kHost);
}

base::Expected<void> ParseAuthority(std::string_view authority, Url& url) {
  std::size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return base::Fail(host.error());
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return base::Fail("net/url: invalid userinfo");
  url.has_user = true;
  std::size_t colon = userinfo.find(':');
  auto user = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!user) return base::Fail(user.error());
  url.username = std::move(*user);
  if (colon != std::string_view::npos) {
    auto pass = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!pass) return base::Fail(pass.error());
    url.password = std::move(*pass);
    url.has_password = true;
  }
  return {};
}

// "scheme", the rest after ':'; no scheme at all gives an empty one.
base::Expected<std::pair<std::string_view, std::string_view>> SplitScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail("missing protocol scheme");
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view{}, raw};
}

// The URL text for an error message, with any user information left out:
// the text may not parse, so this cuts by the characters alone.
std::string WithoutUserinfo(std::string_view raw) {
  std::size_t start = raw.find("//");
  if (start == std::string_view::npos) return std::string(raw);
  start += 2;
  std::size_t end = raw.find_first_of("/?#", start);
  std::string_view authority = raw.substr(start, end == std::string_view::npos ? raw.size() - start : end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  std::string out(raw.substr(0, start));
  out.append(raw.substr(start + at + 1));
  return out;
}

base::Expected<Url> Parse(std::string_view raw) {
  if (std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return base::Fail("net/url: invalid control character in URL");
  }
  Url url;
  auto split = SplitScheme(raw);
  if (!split) return base::Fail(split.error());
  auto [scheme, rest] = *split;
  if (scheme.empty()) return base::Fail("missing protocol scheme");
  url.scheme.assign(scheme);
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    url.opaque.assign(rest);
    return url;
  }
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto ok = ParseAuthority(authority, url); !ok) return base::Fail(ok.error());
  } else {
    url.omit_host = true;
  }
  auto path = Unescape(rest, Mode::kPath);
  if (!path) return base::Fail(path.error());
  url.path = std::move(*path);
  if (Escape(url.path, Mode::kPath) != rest) url.raw_path.assign(rest);
  return url;
}

// Host and port of the authority's host text; brackets dropped.
std::pair<std::string, std::string> SplitUrlHost(std::string_view host) {
  std::string_view port;
  if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(port)};
}

}  // namespace

std::string Url::Hostname() const { return SplitUrlHost(host).first; }

std::string Url::Port() const { return SplitUrlHost(host).second; }

std::string Url::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto decoded = Unescape(raw_path, Mode::kPath);
    if (decoded && *decoded == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string Url::RequestTarget() const {
  std::string out;
  if (!opaque.empty()) {
    out = opaque.starts_with("//") ? scheme + ":" + opaque : opaque;
  } else {
    out = EscapedPath();
    if (out.empty()) out = "/";
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  return out;
}

std::string Url::Redacted() const {
  std::string out;
  if (!scheme.empty()) out = scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    bool authority = !(omit_host && host.empty() && !has_user);
    if (authority && (!host.empty() || !path.empty() || has_user)) out += "//";
    out += Escape(host, Mode::kHost);
    std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + Escape(fragment, Mode::kFragment);
  return out;
}

base::Expected<Url> ParseUrl(std::string_view text) {
  std::string_view rest = text;
  std::string_view frag;
  bool has_fragment = false;
  if (std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    rest = text.substr(0, hash);
    frag = text.substr(hash + 1);
    has_fragment = true;
  }
  auto fail = [&](const base::Error& why) {
    return base::Fail(base::Errorf("parse {}: {}", base::Quote(WithoutUserinfo(text)), why));
  };
  auto url = Parse(rest);
  if (!url) return fail(url.error());
  if (has_fragment) {
    auto decoded = Unescape(frag, Mode::kFragment);
    if (!decoded) return fail(decoded.error());
    url->fragment = std::move(*decoded);
  }
  return url;
}

std::string QueryEscape(std::string_view text) { return Escape(text, Mode::kQueryComponent); }

std::string PathEscape(std::string_view text) { return Escape(text, Mode::kPathSegment); }

std::string EncodeForm(std::vector<std::pair<std::string, std::string>> fields) {
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += '&';
    out += QueryEscape(key);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

}  // namespace rarada::net
