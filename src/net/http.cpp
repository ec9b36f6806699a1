#include "net/http.h"

#include <cctype>

namespace rarada::net {

std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(key[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return value;
  }
  return std::nullopt;
}

const base::Error& ErrHttpTimeout() {
  static const base::Error err = base::Error::New("http: request timed out");
  return err;
}

}  // namespace rarada::net
