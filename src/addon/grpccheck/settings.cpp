#include "addon/grpccheck/settings.h"

#include "addon/schema.h"
#include "param/declared.h"

namespace rarada::addon::grpccheck {

const Schema& ParamSchema() {
  static const Schema schema{
      {.name = "address",
       .summary = "host:port of the gRPC server",
       .required = true,
       .default_value = "",
       .reader = param::Reader::kHostPort},
      {.name = "service",
       .summary = "service name to ask about; empty asks about the whole server",
       .required = false,
       .default_value = "",
       .reader = param::Reader::kString},
      {.name = "tls",
       .summary = "connect over TLS",
       .required = false,
       .default_value = "true",
       .reader = param::Reader::kBool},
      {.name = "server_name",
       .summary = "TLS server name, when it differs from the host",
       .required = false,
       .default_value = "",
       .reader = param::Reader::kString},
      {.name = "max_rpc",
       .summary = "call time above which the check is degraded",
       .required = false,
       .default_value = "",
       .reader = param::Reader::kDuration},
  };
  return schema;
}

base::Expected<Settings> ParseConfig(const base::ValueMap& with) {
  const param::Declared params = ParamSchema().Of(with);
  Settings s;
  auto address = param::RequiredHostPort(params, "address", "want host:port");
  if (!address) return base::Fail(address.error());
  s.host = std::move(address->host);
  s.port = std::move(address->port);

  auto service = param::String(params, "service");
  if (service.err) return base::Fail(service.err);
  s.service = std::move(service.value);

  auto tls = param::Bool(params, "tls");
  if (tls.err) return base::Fail(tls.err);
  if (tls.present) s.tls = tls.value;

  auto server_name = param::String(params, "server_name");
  if (server_name.err) return base::Fail(server_name.err);
  s.server_name = std::move(server_name.value);

  auto max_rpc = param::Duration(params, "max_rpc");
  if (max_rpc.err) return base::Fail(max_rpc.err);
  if (max_rpc.present && max_rpc.value < base::Duration::zero()) return base::Fail("param max_rpc: negative");
  s.max_rpc = max_rpc.value;

  if (auto unknown = params.RejectUnknown(); !unknown) {
    return base::Fail(unknown.error());
  }
  return s;
}

}  // namespace rarada::addon::grpccheck
