#include "addon/domainexpiry/config.h"

#include "addon/domainexpiry/registered_domain.h"
#include "param/param.h"
#include "base/text.h"

namespace rarada::addon::domainexpiry {

base::Expected<Config> ParseConfig(const base::ValueMap& params) {
  Config cfg;
  auto domain = param::String(params, "domain");
  if (domain.err) return base::Fail(domain.err);
  if (base::TrimSpace(domain.value).empty()) return base::Fail("param domain: required");
  auto registered = RegisteredDomain(domain.value);
  if (!registered) return base::Fail(base::Wrap("param domain", registered.error()));
  cfg.domain = std::move(*registered);

  auto warn = param::Duration(params, "warn_before");
  if (warn.err) return base::Fail(warn.err);
  if (!warn.present) {
    cfg.warn_before = std::chrono::hours(720);
  } else if (warn.value < base::Duration::zero()) {
    return base::Fail("param warn_before: negative");
  } else {
    cfg.warn_before = warn.value;
  }

  if (auto unknown = param::RejectUnknown(params, {"domain", "warn_before"}); !unknown) {
    return base::Fail(unknown.error());
  }
  return cfg;
}

}  // namespace rarada::addon::domainexpiry
