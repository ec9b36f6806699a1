#include "addon/sshcheck/known_hosts.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/text.h"
#include "net/host_port.h"

namespace rarada::addon::sshcheck {

namespace {

// '*' is any run of characters, '?' any one.
bool WildcardMatch(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string HmacSha1(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out, &len) == nullptr) {
    return "";
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

// The key type that opens a public key blob (a 32-bit length, then the name).
std::string BlobKeyType(std::string_view blob) {
  if (blob.size() < 4) return "";
  std::uint32_t len = (static_cast<std::uint8_t>(blob[0]) << 24) | (static_cast<std::uint8_t>(blob[1]) << 16) |
                      (static_cast<std::uint8_t>(blob[2]) << 8) | static_cast<std::uint8_t>(blob[3]);
  if (len == 0 || len > blob.size() - 4) return "";
  return std::string(blob.substr(4, len));
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    out.push_back(line.substr(start, i - start));
  }
  return out;
}

base::Expected<std::string> HashedPattern(std::string_view text, std::string& salt) {
  // "|1|" base64(salt) "|" base64(HMAC-SHA1(salt, name))
  auto parts = base::Split(text.substr(3), "|");
  if (parts.size() != 2) return base::Fail("malformed hashed host");
  auto decoded_salt = base::Base64Decode(parts[0]);
  auto digest = base::Base64Decode(parts[1]);
  if (!decoded_salt || !digest) return base::Fail("malformed hashed host");
  salt = std::move(*decoded_salt);
  return std::move(*digest);
}

}  // namespace

std::string KnownHostsName(std::string_view address) {
  auto split = net::SplitHostPort(address);
  if (!split) return base::AsciiLower(address);
  std::string host = base::AsciiLower(split->host);
  if (split->port == "22") return host;
  return "[" + host + "]:" + split->port;
}

base::Expected<KnownHosts> KnownHosts::Parse(std::string_view text, std::string_view name) {
  KnownHosts db;
  db.name_ = std::string(name);
  int number = 0;
  for (std::string_view rest = text; !rest.empty();) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto fields = Fields(line);
    if (fields.empty() || fields[0].front() == '#') continue;
    auto problem = [&](std::string_view why) { return base::Fail(fmt::format("{}:{}: {}", name, number, why)); };

    std::string marker;
    if (fields[0].front() == '@') {
      marker = std::string(fields[0]);
      fields.erase(fields.begin());
      if (marker != "@revoked" && marker != "@cert-authority") return problem("unknown marker " + base::Quote(marker));
    }
    if (fields.size() < 3) return problem("want hosts, key type and key");
    Entry entry;
    entry.line = number;
    auto blob = base::Base64Decode(fields[2]);
    if (!blob) return problem("key is not valid base64");
    entry.blob = std::move(*blob);
    entry.key_type = BlobKeyType(entry.blob);
    if (entry.key_type.empty()) return problem("key is not a public key");

    for (const std::string& item : base::Split(fields[0], ",")) {
      if (item.empty()) continue;
      Pattern pattern;
      std::string_view body = item;
      if (body.front() == '!') {
        pattern.negated = true;
        body.remove_prefix(1);
      }
      if (base::HasPrefix(body, "|1|")) {
        auto digest = HashedPattern(body, pattern.salt);
        if (!digest) return problem(digest.error().Text());
        pattern.hashed = true;
        pattern.text = std::move(*digest);
      } else {
        // A bare pattern is for port 22, and so is "[host]:22": both read
        // as the name written for port 22.
        pattern.text = KnownHostsName(body.front() == '[' ? body : net::JoinHostPort(body, "22"));
      }
      entry.patterns.push_back(std::move(pattern));
    }
    if (marker == "@revoked") {
      db.revoked_.push_back(std::move(entry));
    } else if (marker.empty()) {
      db.hosts_.push_back(std::move(entry));
    } else {
      db.authorities_.push_back(std::move(entry));
    }
  }
  return db;
}

bool KnownHosts::Matches(const Entry& entry, const std::string& host_text) const {
  bool matched = false;
  for (const Pattern& pattern : entry.patterns) {
    bool hit = pattern.hashed ? HmacSha1(pattern.salt, host_text) == pattern.text
                              : WildcardMatch(pattern.text, host_text);
    if (!hit) continue;
    if (pattern.negated) return false;
    matched = true;
  }
  return matched;
}

base::Expected<void> KnownHosts::Check(std::string_view address, std::string_view key_blob) const {
  const std::string host_text = KnownHostsName(address);
  // A revoked key is refused for every host, whatever its line names.
  for (const Entry& entry : revoked_) {
    if (entry.blob == key_blob) {
      return base::Fail(fmt::format("the host key of {} is revoked ({}:{})", host_text, name_, entry.line));
    }
  }
  bool known = false;
  for (const Entry& entry : hosts_) {
    if (!Matches(entry, host_text)) continue;
    if (entry.blob == key_blob) return {};
    known = true;
  }
  if (!known) {
    // As OpenSSH's client does, a host CA is also looked up by the host's
    // name without its port.
    auto split = net::SplitHostPort(address);
    const std::string bare_host = split ? base::AsciiLower(split->host) : host_text;
    std::string revoked_authority;
    for (const Entry& entry : authorities_) {
      if (!Matches(entry, host_text) && !Matches(entry, bare_host)) continue;
      // A revoked CA vouches for no host.
      auto revoked = std::find_if(revoked_.begin(), revoked_.end(), [&](const Entry& r) { return r.blob == entry.blob; });
      if (revoked != revoked_.end()) {
        if (revoked_authority.empty()) {
          revoked_authority = fmt::format("the host CA of {} ({}:{}) is revoked ({}:{})", host_text, name_, entry.line,
                                          name_, revoked->line);
        }
        continue;
      }
      return base::Fail(fmt::format(
          "{} trusts {} only through a host CA ({}:{}), and host certificates cannot be negotiated by libssh 0.10",
          name_, host_text, name_, entry.line));
    }
    if (!revoked_authority.empty()) return base::Fail(revoked_authority);
    return base::Fail(fmt::format("{} has no entry for {}", name_, host_text));
  }
  return base::Fail(fmt::format("the {} host key of {} does not match {}", BlobKeyType(key_blob), host_text, name_));
}

std::vector<std::string> KnownHosts::AlgorithmsFor(std::string_view address) const {
  const std::string host_text = KnownHostsName(address);
  std::vector<std::string> out;
  auto add = [&](const std::string& algorithm) {
    if (std::find(out.begin(), out.end(), algorithm) == out.end()) out.push_back(algorithm);
  };
  for (const Entry& entry : hosts_) {
    if (!Matches(entry, host_text)) continue;
    if (entry.key_type == "ssh-rsa") {
      // The key is named ssh-rsa; the signatures worth negotiating are SHA-2.
      add("rsa-sha2-512");
      add("rsa-sha2-256");
    } else {
      add(entry.key_type);
    }
  }
  return out;
}

}  // namespace rarada::addon::sshcheck
