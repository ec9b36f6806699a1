#include "addon/domainexpiry/config.h"

#include "addon/domainexpiry/registered_domain.h"
#include "addon/schema.h"
#include "param/declared.h"
#include "base/text.h"

namespace rarada::addon::domainexpiry {

const Schema& ParamSchema() {
  static const Schema schema{
      {.name = "domain",
       .summary = "registered domain to watch, e.g. example.com",
       .required = true,
       .default_value = "",
       .reader = param::Reader::kString},
      {.name = "warn_before",
       .summary = "time left at which the check turns degraded",
       .default_value = "720h (30 days)",
       .reader = param::Reader::kDuration},
  };
  return schema;
}

base::Expected<Config> ParseConfig(const base::ValueMap& with) {
  const param::Declared params = ParamSchema().Of(with);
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

  if (auto unknown = params.RejectUnknown(); !unknown) {
    return base::Fail(unknown.error());
  }
  return cfg;
}

}  // namespace rarada::addon::domainexpiry
