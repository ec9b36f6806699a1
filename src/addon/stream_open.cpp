#include "addon/stream_open.h"

#include "guard/blocked.h"
#include "addon/network.h"
#include "base/clock.h"

namespace rarada::addon {

OpenedStream::~OpenedStream() {
  cut_.Stop();
  if (stream_) (void)stream_->Close();
}

base::Expected<std::unique_ptr<OpenedStream>> OpenStream(const base::Context& ctx, net::Network& network,
                                                         std::string_view host, std::string_view port,
                                                         base::Clock& clock, std::optional<net::TlsConfig> tls) {
  auto opened = std::make_unique<OpenedStream>();
  DialTarget dial = ResolveForDial(ctx, network, host, port, clock);
  opened->times.lookup = dial.lookup_time;
  if (!dial.err.empty()) {
    if (base::Is(dial.err, guard::ErrBlocked())) return base::Fail(dial.err);
    opened->failure = "host could not be resolved";
    opened->err = dial.err;
    return opened;
  }

  const base::MonoTime connect_start = clock.MonoNow();
  auto conn = network.DialContext(ctx, "tcp", dial.address);
  if (!conn && base::Is(conn.error(), guard::ErrBlocked())) return base::Fail(conn.error());
  opened->times.connect = clock.MonoNow() - connect_start;
  if (!conn) {
    opened->failure = StepFailure(ctx, "connection", conn.error());
    opened->err = conn.error();
    return opened;
  }

  net::Conn* socket = conn->get();
  // A socket's deadline counts on the kernel's monotonic time, not on the
  // clock the run is timed on: the cut is a deadline passed on any clock.
  auto cut_socket = [socket] { socket->SetDeadline(net::kPassedDeadline); };
  if (!tls) {
    opened->stream_ = std::move(*conn);
    opened->cut_ = ctx.AfterFunc(cut_socket);
    return opened;
  }

  const base::MonoTime tls_start = clock.MonoNow();
  // A failed wrapper takes the socket with it, so the after-function is
  // registered only once the TLS connection holds it.
  auto wrapped = net::TlsConn::Client(std::move(*conn), std::move(*tls));
  if (!wrapped) {
    opened->times.tls = clock.MonoNow() - tls_start;
    opened->failure = StepFailure(ctx, "TLS handshake", wrapped.error());
    opened->err = wrapped.error();
    return opened;
  }
  net::TlsConn* tls_conn = wrapped->get();
  opened->stream_ = std::move(*wrapped);
  opened->cut_ = ctx.AfterFunc(cut_socket);
  auto done = tls_conn->Handshake(ctx);
  opened->times.tls = clock.MonoNow() - tls_start;
  if (!done) {
    opened->failure = StepFailure(ctx, "TLS handshake", done.error());
    opened->err = done.error();
    opened->cut_.Stop();
    (void)opened->stream_->Close();
    opened->stream_.reset();
  }
  return opened;
}

}  // namespace rarada::addon
