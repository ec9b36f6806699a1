#include "net/http1_response.h"

#include <fmt/format.h>

#include "base/text.h"
#include "net/eof.h"

namespace rarada::net {

namespace {

bool IsTokenByte(unsigned char c) {
  if (c <= 32 || c >= 127) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool ValidVersion(std::string_view proto) {
  if (!base::HasPrefix(proto, "HTTP/")) return false;
  std::string_view v = proto.substr(5);
  return v.size() == 3 && v[0] >= '0' && v[0] <= '9' && v[1] == '.' && v[2] >= '0' && v[2] <= '9';
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Inside the head, the stream ending is never a clean end.
base::Error HeadReadError(const base::Error& err) {
  return base::Is(err, ErrEof()) ? ErrUnexpectedEof() : err;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!IsTokenByte(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

const std::vector<std::string>* ResponseHead::Values(std::string_view name) const {
  auto it = fields.find(CanonicalHeaderKey(name));
  return it == fields.end() ? nullptr : &it->second;
}

std::string ResponseHead::Get(std::string_view name) const {
  const auto* values = Values(name);
  return values == nullptr || values->empty() ? "" : values->front();
}

base::Expected<ResponseHead> ReadResponseHead(BufferedReader& reader) {
  auto status_line = reader.ReadLine();
  if (!status_line) return base::Fail(status_line.error());

  ResponseHead head;
  std::string_view line = *status_line;
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) {
    return base::Fail(fmt::format("malformed HTTP response {}", base::Quote(line)));
  }
  head.proto = std::string(line.substr(0, sp));
  std::string_view rest = line.substr(sp + 1);
  std::size_t sp2 = rest.find(' ');
  std::string_view code = rest.substr(0, sp2);
  head.reason = sp2 == std::string_view::npos ? "" : std::string(rest.substr(sp2 + 1));
  if (!ValidVersion(head.proto)) return base::Fail(fmt::format("malformed HTTP version {}", base::Quote(head.proto)));
  if (code.size() != 3 || code[0] < '0' || code[0] > '9' || code[1] < '0' || code[1] > '9' || code[2] < '0' ||
      code[2] > '9') {
    return base::Fail(fmt::format("malformed HTTP status code {}", base::Quote(code)));
  }
  head.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');

  std::string last_key;
  for (;;) {
    auto field = reader.ReadLine();
    if (!field) return base::Fail(HeadReadError(field.error()));
    if (field->empty()) return head;
    std::string_view text = *field;
    if ((text.front() == ' ' || text.front() == '\t') && !last_key.empty()) {
      // A folded continuation of the field before.
      std::string& value = head.fields[last_key].back();
      value += ' ';
      value += TrimBlanks(text);
      continue;
    }
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return base::Fail(fmt::format("malformed MIME header line: {}", base::Quote(text)));
    }
    std::string_view key = text.substr(0, colon);
    for (char c : key) {
      if (!IsTokenByte(static_cast<unsigned char>(c))) {
        return base::Fail(fmt::format("malformed MIME header line: {}", base::Quote(text)));
      }
    }
    last_key = CanonicalHeaderKey(key);
    head.fields[last_key].push_back(std::string(TrimBlanks(text.substr(colon + 1))));
  }
}

}  // namespace rarada::net
