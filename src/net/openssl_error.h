// The text of OpenSSL's thread-local error queue, for the TLS layer's own
// error messages. Internal to src/net.
#pragma once

#include <string>

namespace rarada::net::detail {

// The reason of the oldest queued error ("wrong version number"), or
// `fallback` when the queue is empty; the queue is cleared.
std::string TakeOpenSslReason(const std::string& fallback);

}  // namespace rarada::net::detail
