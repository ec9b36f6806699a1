#include "report/redact_url.h"

namespace rarada::report {

namespace {

constexpr std::string_view kRedacted = "xxxxx";

struct UserInfoSpan {
  std::size_t begin = 0;
  std::size_t size = 0;
};

// Where the user information of `url` stands; size 0 when there is none.
UserInfoSpan FindUserInfo(std::string_view url) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  return {start, at};
}

}  // namespace

std::string RedactURL(std::string_view url) {
  UserInfoSpan span = FindUserInfo(url);
  std::string out(url);
  if (span.size == 0) return out;
  out.erase(span.begin, span.size + 1);  // with its '@'
  return out;
}

std::string ScrubUserInfo(std::string_view text, std::string_view url) {
  UserInfoSpan span = FindUserInfo(url);
  std::string out(text);
  if (span.size == 0) return out;
  std::string_view info = url.substr(span.begin, span.size);
  for (std::size_t pos = out.find(info); pos != std::string::npos; pos = out.find(info, pos + kRedacted.size())) {
    out.replace(pos, info.size(), kRedacted);
  }
  return out;
}

}  // namespace rarada::report
