// RDAP domain answers (RFC 9083): the registry's record, and the
// registrar's when the registry links to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addon/domainexpiry/lookup_result.h"
#include "addon/domainexpiry/registry_client.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace rarada::addon::domainexpiry {

struct RdapEvent {
  std::string action;  // "eventAction"
  std::string date;    // "eventDate"
};
struct RdapLink {
  std::string rel;
  std::string href;
  std::string type;
};

struct RdapDomain {
  std::vector<RdapEvent> events;
  std::vector<RdapLink> links;

  // The earliest "expiration" or "registrar expiration" date that parses.
  std::optional<base::WallTime> Expiration() const;
  // The first related link to an RDAP record over https, or "".
  std::string RegistrarLink() const;
};

// The members this check reads; every other member is ignored.
base::Expected<RdapDomain> ParseRdapDomain(std::string_view body);

struct RdapAnswer {
  RdapDomain domain;
  int status = 0;  // 200 or 404
};

// "rdap: <transport error>", "rdap <host>: status <n>",
// "rdap <host>: decode: ...".
base::Expected<RdapAnswer> FetchRdap(const base::Context& ctx, const RegistryClient& client, const std::string& url);

// The registry's answer for `domain`, refined by its registrar's; errors
// are UnknownErrors.
base::Expected<LookupResult> LookupRdap(const base::Context& ctx, const RegistryClient& client,
                                        const std::string& base_url, const std::string& domain);

// A child of `ctx` due when half of its time is left, so a later step still
// has the other half; a plain cancellable child when it has no deadline.
std::pair<base::Context, base::CancelFunc> HalfRemaining(const base::Context& ctx);

}  // namespace rarada::addon::domainexpiry
