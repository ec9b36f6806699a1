// How a check that talks over a byte stream (WebSocket, gRPC) opens its
// connection: the host resolved and dialled through the check's network,
// then TLS when asked for, each step timed; and the connection cut at once
// when the run's context ends, so any step blocked on it fails straight
// away.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "net/network.h"
#include "net/stream.h"
#include "net/tls_conn.h"

namespace rarada::addon {

struct StreamTimes {
  std::optional<base::Duration> lookup;   // set when the host was a name
  std::optional<base::Duration> connect;  // set once a dial was tried
  std::optional<base::Duration> tls;      // set once a handshake was tried
};

class OpenedStream {
 public:
  OpenedStream() = default;
  // Unregisters the after-function, then closes the connection.
  ~OpenedStream();
  OpenedStream(const OpenedStream&) = delete;
  OpenedStream& operator=(const OpenedStream&) = delete;

  StreamTimes times;
  // When a step failed: the result's detail ("host could not be resolved",
  // "connection refused", "TLS handshake timed out", ...) and the cause.
  std::string failure;
  base::Error err;

  // The open connection (the TLS one when asked for); null when a step failed.
  net::Stream* stream() const { return stream_.get(); }

 private:
  friend base::Expected<std::unique_ptr<OpenedStream>> OpenStream(const base::Context&, net::Network&,
                                                                  std::string_view, std::string_view, base::Clock&,
                                                                  std::optional<net::TlsConfig>);
  std::unique_ptr<net::Stream> stream_;
  base::AfterFuncHandle cut_;
};

// Opens a stream to host:port through `network`, the steps timed on
// `clock`; with `tls`, a TLS client handshake over it under `ctx`. The
// egress guard's refusal (from the lookup or the dial) is the error; any
// other failure is in the OpenedStream.
base::Expected<std::unique_ptr<OpenedStream>> OpenStream(const base::Context& ctx, net::Network& network,
                                                         std::string_view host, std::string_view port,
                                                         base::Clock& clock, std::optional<net::TlsConfig> tls);

}  // namespace rarada::addon
