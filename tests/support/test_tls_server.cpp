#include "tests/support/test_tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace rarada::testing {

namespace {

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void* arg) {
  const auto* wire = static_cast<const std::string*>(arg);
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned>(wire->size()), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

std::string AlpnWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const auto& p : protos) {
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

}  // namespace

// Runs while the server reads the ClientHello, so the name is on record
// before the client can finish its handshake.
int TestTlsServer::NoteServerName(SSL* ssl, int*, void* arg) {
  auto* self = static_cast<TestTlsServer*>(arg);
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  std::lock_guard<std::mutex> lock(self->mu_);
  self->server_names_.push_back(sni != nullptr ? sni : "");
  return SSL_TLSEXT_ERR_OK;
}

TestTlsServer::TestTlsServer(Options options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {}

TestTlsServer::~TestTlsServer() {
  if (thread_.joinable()) {
    (void)base::SignalEventFd(stop_.get());
    thread_.join();
  }
  SSL_CTX_free(ctx_);
}

bool TestTlsServer::Start() {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr || !ConfigureServerContext(*ctx_, options_.leaf, options_.client_ca_pem)) return false;
  SSL_CTX_set_tlsext_servername_callback(ctx_, NoteServerName);
  SSL_CTX_set_tlsext_servername_arg(ctx_, this);
  if (options_.max_version != 0) SSL_CTX_set_max_proto_version(ctx_, options_.max_version);
  if (!options_.alpn.empty()) {
    alpn_wire_ = AlpnWire(options_.alpn);
    SSL_CTX_set_alpn_select_cb(ctx_, SelectAlpn, &alpn_wire_);
  }

  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_) return false;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sin), len) != 0 || ::listen(listener_.get(), 16) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    return false;
  }
  port_ = ntohs(sin.sin_port);
  auto stop = base::NewEventFd();
  if (!stop) return false;
  stop_ = std::move(*stop);
  thread_ = std::jthread([this] { Serve(); });
  return true;
}

std::vector<std::string> TestTlsServer::ServerNames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return server_names_;
}

void TestTlsServer::Serve() {
  // A client that hangs up early must not end the test binary: writes to it
  // fail with EPIPE instead.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) return;
    base::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    timeval cap{5, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &cap, sizeof cap);
    ::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &cap, sizeof cap);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, client.get());
    if (SSL_accept(ssl) == 1) {
      handshakes_.fetch_add(1);
      if (handler_) handler_(ssl);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
  }
}

}  // namespace rarada::testing
