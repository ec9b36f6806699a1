#include <string>
#include <string_view>

#include "net/url.h"

namespace rarada::net {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A reference starts with a scheme when letters (then letters, digits,
// "+", "-", ".") reach a colon before any "/", "?" or "#".
bool HasScheme(std::string_view ref) {
  if (ref.empty() || !IsAlpha(ref[0])) return false;
  for (char c : ref.substr(1)) {
    if (c == ':') return true;
    if (!(IsAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  }
  return false;
}

// RFC 3986, section 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      std::size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      std::size_t next = in.find('/', in.front() == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

}  // namespace

base::Expected<std::string> ResolveReference(const Url& base, std::string_view reference) {
  std::string_view ref = reference.substr(0, reference.find('#'));
  if (HasScheme(ref)) {
    auto absolute = ParseUrl(ref);
    if (!absolute) return base::Fail(absolute.error());
    return std::string(ref);
  }
  if (ref.starts_with("//")) return base.scheme + ":" + std::string(ref);

  // The base's scheme and authority as they stand in its redacted form.
  std::string redacted = base.Redacted();
  std::size_t authority = redacted.find("//");
  std::size_t path_at = authority == std::string::npos ? std::string::npos : redacted.find_first_of("/?#", authority + 2);
  std::string origin = redacted.substr(0, path_at);

  std::string_view ref_path = ref.substr(0, ref.find('?'));
  std::string_view ref_query = ref.size() > ref_path.size() ? ref.substr(ref_path.size()) : std::string_view();
  std::string base_path = base.EscapedPath();
  std::string path;
  std::string query;
  if (ref_path.empty()) {
    path = base_path;
    query = !ref_query.empty() ? std::string(ref_query)
                               : (base.force_query || !base.raw_query.empty() ? "?" + base.raw_query : "");
  } else {
    if (ref_path.front() == '/') {
      path = RemoveDotSegments(ref_path);
    } else {
      std::size_t slash = base_path.rfind('/');
      std::string merged = slash == std::string::npos ? "/" : base_path.substr(0, slash + 1);
      path = RemoveDotSegments(merged + std::string(ref_path));
    }
    query = std::string(ref_query);
  }
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  std::string out = origin + path + query;
  auto parsed = ParseUrl(out);
  if (!parsed) return base::Fail(parsed.error());
  return out;
}

}  // namespace rarada::net
