#include "addon/websocket/settings.h"

#include <fmt/format.h>

#include "addon/schema.h"
#include "param/declared.h"
#include "base/strconv.h"
#include "base/text.h"
#include "net/http1_response.h"
#include "net/url.h"

namespace rarada::addon::websocket {

namespace {

base::Expected<void> ParseUrlInto(const std::string& text, Settings& s) {
  auto url = net::ParseUrl(text);
  if (!url) return base::Fail(fmt::format("param url: {} is not a URL", base::Quote(text)));
  if (url->scheme != "ws" && url->scheme != "wss") {
    return base::Fail(fmt::format("param url: scheme {}, want ws or wss", base::Quote(url->scheme)));
  }
  if (url->has_user) return base::Fail("param url: credentials in the URL are not supported");
  s.host = url->Hostname();
  if (s.host.empty()) return base::Fail(fmt::format("param url: no host in {}", base::Quote(text)));
  s.tls = url->scheme == "wss";
  std::string port = url->Port();
  if (!port.empty()) {
    auto n = base::ParseInt64(port);
    if (!n || *n < 1 || *n > 65535) return base::Fail(fmt::format("param url: {} is not a port number", base::Quote(port)));
    s.port = port;
  } else {
    s.port = s.tls ? "443" : "80";
  }
  s.host_value = url->host;
  s.request_target = url->RequestTarget();
  return {};
}

}  // namespace

bool ValidToken(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

base::Expected<void> CheckHeader(std::string_view name, std::string_view value) {
  if (name.empty() || !ValidToken(name)) {
    return base::Fail(fmt::format("param headers: {} is not a header name", base::Quote(name)));
  }
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return base::Fail(fmt::format("param headers.{}: value contains a line break or NUL", name));
  }
  std::string canonical = net::CanonicalHeaderKey(name);
  if (canonical == "Host" || canonical == "Upgrade" || canonical == "Connection" ||
      base::HasPrefix(canonical, "Sec-Websocket-")) {
    return base::Fail(fmt::format("param headers.{}: set by the WebSocket handshake itself", name));
  }
  return {};
}

const Schema& ParamSchema() {
  static const Schema schema{
      {.name = "url",
       .summary = "ws:// or wss:// URL to connect to",
       .required = true,
       .default_value = "",
       .reader = param::Reader::kString},
      {.name = "send",
       .summary = "text message to send once connected (at most 4 KiB)",
       .required = false,
       .default_value = "",
       .reader = param::Reader::kString},
      {.name = "expect",
       .summary = "substring the first message received must contain",
       .required = false,
       .default_value = "",
       .reader = param::Reader::kString},
      {.name = "subprotocol",
       .summary = "subprotocol to request; the server must accept it",
       .required = false,
       .default_value = "",
       .reader = param::Reader::kString},
      {.name = "headers",
       .summary = "extra request headers for the upgrade",
       .required = false,
       .default_value = "",
       .reader = param::Reader::kStringMap},
      {.name = "max_response",
       .summary = "reply time (or upgrade time, when nothing is awaited) above which the check is degraded",
       .required = false,
       .default_value = "",
       .reader = param::Reader::kDuration},
  };
  return schema;
}

base::Expected<Settings> ParseConfig(const base::ValueMap& with) {
  const param::Declared params = ParamSchema().Of(with);
  Settings s;
  auto url = param::String(params, "url");
  if (url.err) return base::Fail(url.err);
  if (url.value.empty()) return base::Fail("param url: required");
  if (auto parsed = ParseUrlInto(url.value, s); !parsed) return base::Fail(parsed.error());

  auto send = param::String(params, "send");
  if (send.err) return base::Fail(send.err);
  if (send.value.size() > kMaxSend) {
    return base::Fail(fmt::format("param send: {} bytes, at most {}", send.value.size(), kMaxSend));
  }
  s.send = std::move(send.value);
  s.has_send = send.present;

  auto expect = param::String(params, "expect");
  if (expect.err) return base::Fail(expect.err);
  s.expect = std::move(expect.value);

  auto subprotocol = param::String(params, "subprotocol");
  if (subprotocol.err) return base::Fail(subprotocol.err);
  if (!ValidToken(subprotocol.value)) {
    return base::Fail(fmt::format("param subprotocol: {} is not a protocol token", base::Quote(subprotocol.value)));
  }
  s.subprotocol = std::move(subprotocol.value);

  auto headers = param::StringMap(params, "headers");
  if (headers.err) return base::Fail(headers.err);
  for (const auto& [name, value] : headers.value) {
    if (auto ok = CheckHeader(name, value); !ok) return base::Fail(ok.error());
  }
  s.headers = std::move(headers.value);

  auto max_response = param::Duration(params, "max_response");
  if (max_response.err) return base::Fail(max_response.err);
  if (max_response.present && max_response.value < base::Duration::zero()) {
    return base::Fail("param max_response: negative");
  }
  s.max_response = max_response.value;

  if (auto unknown =
          params.RejectUnknown(); !unknown) {
    return base::Fail(unknown.error());
  }
  return s;
}

}  // namespace rarada::addon::websocket
