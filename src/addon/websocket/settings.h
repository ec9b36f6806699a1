// The parsed `with:` map of one WebSocket check, and the rules that refuse
// what cannot be sent in an upgrade request.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "addon/schema.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/value.h"

namespace rarada::addon::websocket {

inline constexpr std::size_t kMaxSend = 4096;

struct Settings {
  bool tls = false;             // wss
  std::string host;             // without brackets
  std::string port;             // as written, else "80" or "443"
  std::string host_value;       // the Host header: the URL's host part as written
  std::string request_target;   // path and query; "/" when the path is empty
  std::string send;
  bool has_send = false;        // the key `send` was given, even empty
  std::string expect;
  std::string subprotocol;
  std::map<std::string, std::string> headers;  // sent sorted by name
  base::Duration max_response{0};              // 0: no budget
};

// The parameters of every check of this kind.
const Schema& ParamSchema();

// The settings of a `with:` map, or its first problem.
base::Expected<Settings> ParseConfig(const base::ValueMap& params);

// Printable ASCII without the separators of HTTP tokens; "" passes.
bool ValidToken(std::string_view text);

// The problem of one extra header, or none.
base::Expected<void> CheckHeader(std::string_view name, std::string_view value);

}  // namespace rarada::addon::websocket
