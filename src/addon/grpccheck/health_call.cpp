#include "addon/grpccheck/health_call.h"

#include <fmt/format.h>

#include "addon/grpccheck/h2_client.h"
#include "addon/grpccheck/health_message.h"
#include "base/text.h"
#include "net/host_port.h"

namespace rarada::addon::grpccheck {

namespace {

CallOutcome Failed(base::Error err) { return CallOutcome{.name = "", .err = std::move(err)}; }

// A failure while the call waits on the server: once the run has ended,
// the time-out is what the user needs to hear.
base::Error WaitFailure(const base::Context& ctx, std::string_view context, const base::Error& err) {
  if (ctx.Done()) return base::Error::WithCauses("health call timed out", {err});
  return base::Wrap(context, err);
}

}  // namespace

CallOutcome Call(const base::Context& ctx, net::Stream& stream, const Settings& settings) {
  auto client = H2Client::Open(ctx, stream, {.body = kMaxBody + 1, .header_bytes = kMaxHeaderBytes});
  if (!client) return Failed(base::Wrap("HTTP/2 connection failed", client.error()));

  H2Request request{.method = "POST",
                    .scheme = settings.tls ? "https" : "http",
                    .authority = net::JoinHostPort(settings.host, settings.port),
                    .path = "/grpc.health.v1.Health/Check",
                    .fields = {{"content-type", "application/grpc"}, {"te", "trailers"}},
                    .body = RequestFrame(settings.service)};
  auto head = (*client)->Send(ctx, request);
  if (!head) return Failed(WaitFailure(ctx, "health call failed", head.error()));
  if (head->status != 200) {
    return Failed(base::Error::New(fmt::format("server answered HTTP {}, not gRPC", head->status)));
  }

  auto body = (*client)->ReadBody(ctx);
  if (!body) return Failed(WaitFailure(ctx, "reading the health response failed", body.error()));
  if (body->size() > kMaxBody) return Failed(base::Error::New("health response too large"));

  const H2Fields& trailers = (*client)->Trailers();
  std::string status = FieldValue(trailers, "grpc-status");
  std::string message;
  if (!status.empty()) {
    message = FieldValue(trailers, "grpc-message");
  } else {
    // A trailers-only answer carries the status in its head.
    status = FieldValue(head->fields, "grpc-status");
    message = FieldValue(head->fields, "grpc-message");
  }
  if (status.empty()) return Failed(base::Error::New("response carried no grpc-status"));

  if (status == "0") {
    auto frame = ResponseMessage(*body);
    if (!frame) return Failed(frame.error());
    return CallOutcome{.name = std::string(ServingStatusName(ServingStatus(*frame))), .err = {}};
  }
  if (status == "5") {
    return CallOutcome{.name = "service_unknown", .err = base::Error::New("server does not know the service")};
  }
  // Both texts come from the server: bounded before they reach a detail.
  // The message is shown as it came, percent-escapes and all, so that what
  // a user reads is what the server sent.
  const std::string shown_status(base::CutAtRuneBoundary(status, kMaxStatusText));
  const std::string_view shown_message = base::CutAtRuneBoundary(message, kMaxStatusText);
  return Failed(base::Error::New(fmt::format("health call failed with gRPC status {}{}{}", shown_status,
                                             shown_message.empty() ? "" : ": ", shown_message)));
}

}  // namespace rarada::addon::grpccheck
