#include "addon/domainexpiry/registered_domain.h"

#include <fmt/format.h>

#include "addon/domainexpiry/libpsl_api.h"
#include "base/text.h"
#include "net/ip.h"

namespace rarada::addon::domainexpiry {

namespace {

// The installed list (the publicsuffix package), else the one built into
// libpsl; loaded once and only read afterwards.
const psl_ctx_t* List(const LibPsl& psl) {
  static const psl_ctx_t* const list = [&psl] {
    psl_ctx_t* latest = psl.psl_latest(nullptr);
    return latest != nullptr ? static_cast<const psl_ctx_t*>(latest) : psl.psl_builtin();
  }();
  return list;
}

std::string PublicSuffix(const LibPsl& psl, std::string_view name) {
  const std::string text(name);
  const char* suffix = psl.psl_unregistrable_domain(List(psl), text.c_str());
  if (suffix == nullptr) {
    std::size_t dot = text.rfind('.');
    return dot == std::string::npos ? text : text.substr(dot + 1);
  }
  return suffix;
}

bool IsIcann(const LibPsl& psl, const std::string& suffix) {
  return psl.psl_is_public_suffix2(List(psl), suffix.c_str(), PSL_TYPE_ICANN | PSL_TYPE_NO_STAR_RULE) != 0;
}

// The public suffix of a lower-case name under the ICANN rules: a suffix
// from the private section is set aside for the ICANN suffix beneath it.
std::string IcannSuffix(const LibPsl& psl, std::string_view name) {
  std::string suffix = PublicSuffix(psl, name);
  while (!IsIcann(psl, suffix)) {
    std::size_t dot = suffix.find('.');
    if (dot == std::string::npos) return suffix;
    suffix = PublicSuffix(psl, suffix.substr(dot + 1));
  }
  return suffix;
}

}  // namespace

bool IsLdh(std::string_view name) {
  for (const std::string& label : base::Split(name, ".")) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
  }
  return true;
}

base::Expected<std::string> RegisteredDomain(std::string_view configured) {
  const std::string quoted = base::Quote(configured);
  std::string name(base::TrimSpace(configured));
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.find_first_of("/:@ \t") != std::string::npos || net::IsIpLiteral(name)) {
    return base::Fail(fmt::format("{} is not a domain name", quoted));
  }
  name = base::AsciiLower(name);
  if (!IsLdh(name)) {
    return base::Fail(fmt::format("{} is not a domain name; write an internationalised name in its xn-- form", quoted));
  }
  if (name.size() >= 254 || name.find('.') == std::string::npos) {
    return base::Fail(fmt::format("{} is not a registered domain name", quoted));
  }
  auto psl = LoadLibPsl();
  if (!psl) return base::Fail(psl.error());
  const std::string suffix = IcannSuffix(**psl, name);
  if (suffix == name) return base::Fail(fmt::format("{} is a public suffix, not a registered domain", quoted));
  std::string rest = name.substr(0, name.size() - suffix.size() - 1);
  std::size_t dot = rest.rfind('.');
  return (dot == std::string::npos ? rest : rest.substr(dot + 1)) + "." + suffix;
}

}  // namespace rarada::addon::domainexpiry
