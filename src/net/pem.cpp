#include "net/pem.h"

#include "base/hash.h"
#include "base/text.h"

namespace rarada::net {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// The line at `pos` (without its line break) and where the next one starts.
std::pair<std::string_view, std::size_t> LineAt(std::string_view text, std::size_t pos) {
  std::size_t nl = text.find('\n', pos);
  std::size_t end = nl == std::string_view::npos ? text.size() : nl;
  std::string_view line = text.substr(pos, end - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return {line, nl == std::string_view::npos ? text.size() : nl + 1};
}

std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Decodes one block whose BEGIN line starts at `begin`; nothing when it is
// not well formed.
std::optional<PemDecoded> DecodeAt(std::string_view text, std::size_t begin) {
  auto [first, pos] = LineAt(text, begin);
  first = TrimRightSpace(first);
  if (!base::HasSuffix(first, kDashes) || first.size() < kBegin.size() + kDashes.size()) return std::nullopt;
  std::string type(first.substr(kBegin.size(), first.size() - kBegin.size() - kDashes.size()));

  PemDecoded out;
  out.block.type = type;
  const std::string end_line = std::string(kEnd) + type + std::string(kDashes);
  std::string body;
  bool in_headers = true;
  while (pos < text.size()) {
    auto [line, next] = LineAt(text, pos);
    pos = next;
    std::string_view trimmed = base::TrimSpace(line);
    if (trimmed == end_line) {
      auto decoded = base::Base64Decode(body);
      if (!decoded) return std::nullopt;
      out.block.bytes = std::move(*decoded);
      out.rest = text.substr(pos);
      return out;
    }
    if (base::HasPrefix(trimmed, kEnd)) return std::nullopt;
    if (in_headers) {
      std::size_t colon = trimmed.find(':');
      if (colon != std::string_view::npos) {
        out.block.headers[std::string(base::TrimSpace(trimmed.substr(0, colon)))] =
            std::string(base::TrimSpace(trimmed.substr(colon + 1)));
        continue;
      }
      in_headers = false;
      if (trimmed.empty()) continue;
    }
    for (char c : trimmed) {
      if (c != ' ' && c != '\t') body.push_back(c);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<PemDecoded> DecodePem(std::string_view text) {
  std::size_t from = 0;
  for (;;) {
    std::size_t at = text.find(kBegin, from);
    if (at == std::string_view::npos) return std::nullopt;
    // A BEGIN line counts only at the start of a line.
    if (at == 0 || text[at - 1] == '\n') {
      if (auto decoded = DecodeAt(text, at)) return decoded;
    }
    from = at + kBegin.size();
  }
}

}  // namespace rarada::net
