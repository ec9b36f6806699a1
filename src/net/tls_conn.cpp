#include "net/tls_conn.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>

#include "base/clock.h"
#include "base/format.h"
#include "net/eof.h"
#include "net/ip.h"
#include "net/op_error.h"
#include "net/openssl_error.h"
#include "net/tls_verify.h"

namespace rarada::net {

struct TlsConn::Engine {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~Engine() {
    SSL_free(ssl);  // frees the BIO too
    SSL_CTX_free(ctx);
  }
};

// The OpenSSL callbacks reach the connection's private state through this.
struct TlsConnAccess {
  static TlsConn& Of(BIO* bio) { return *static_cast<TlsConn*>(BIO_get_data(bio)); }

  // OpenSSL reads and writes through the stream, so the stream's deadlines
  // and the call's context bound every wait of the TLS engine.
  static int BioRead(BIO* bio, char* buf, std::size_t len, std::size_t* got) {
    BIO_clear_retry_flags(bio);
    TlsConn& c = Of(bio);
    if (c.eof_ || c.io_error_) return 0;
    std::span<char> span(buf, len);
    auto n = c.op_ctx_ != nullptr ? c.stream_->Read(*c.op_ctx_, span) : c.stream_->Read(span);
    if (!n) {
      c.io_error_ = n.error();
      return 0;
    }
    if (*n == 0) {
      c.eof_ = true;
      return 0;
    }
    *got = *n;
    return 1;
  }

  static int BioWrite(BIO* bio, const char* buf, std::size_t len, std::size_t* put) {
    BIO_clear_retry_flags(bio);
    TlsConn& c = Of(bio);
    if (c.io_error_) return 0;
    std::string_view data(buf, len);
    auto n = c.op_ctx_ != nullptr ? c.stream_->Write(*c.op_ctx_, data) : c.stream_->Write(data);
    if (!n) {
      c.io_error_ = n.error();
      return 0;
    }
    *put = *n;
    return 1;
  }

  static long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

  static const BIO_METHOD* Method() {
    // Made once and never changed: a table of function pointers.
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rarada stream");
      BIO_meth_set_read_ex(m, BioRead);
      BIO_meth_set_write_ex(m, BioWrite);
      BIO_meth_set_ctrl(m, BioCtrl);
      return m;
    }();
    return method;
  }

  // Our verification instead of OpenSSL's: the same rules, the same ranking
  // of problems and the same injectable time as Verify gives every caller.
  static int VerifyPeer(X509_STORE_CTX* store_ctx, void* arg) {
    TlsConn& c = *static_cast<TlsConn*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
    if (leaf == nullptr) return 0;
    VerifyOptions options;
    options.dns_name = c.config_.server_name;
    options.roots = c.config_.roots;
    if (c.config_.time) options.current_time = c.config_.time();
    options.security_level = SSL_get_security_level(c.engine_->ssl);
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store_ctx)) {
      for (int i = 0; i < sk_X509_num(sent); ++i) {
        X509* cert = sk_X509_value(sent, i);
        if (cert != leaf) options.intermediates.push_back(Certificate::Share(cert));
      }
    }
    auto verified = Verify(Certificate::Share(leaf), options);
    if (verified) return 1;
    c.verify_error_ = verified.error();
    const VerifyError* details = AsVerifyError(verified.error());
    X509_STORE_CTX_set_error(store_ctx, details != nullptr && !details->problems.empty()
                                            ? details->problems.front().code
                                            : X509_V_ERR_UNSPECIFIED);
    return 0;
  }

  static int SkipVerify(X509_STORE_CTX*, void*) { return 1; }
};

base::Expected<std::unique_ptr<TlsConn>> TlsConn::Client(std::unique_ptr<Stream> stream, TlsConfig config) {
  if (!config.insecure_skip_verify && config.server_name.empty()) {
    return base::Fail("tls: either a server name or skipped verification must be configured");
  }
  if (!config.insecure_skip_verify && !config.roots) {
    auto system = CertPool::System();
    if (!system) return base::Fail(system.error());
    config.roots = *system;
  }

  ERR_clear_error();
  auto engine = std::make_unique<Engine>();
  engine->ctx = SSL_CTX_new(TLS_client_method());
  if (engine->ctx == nullptr) return base::Fail("tls: " + detail::TakeOpenSslReason("cannot make a context"));
  SSL_CTX_set_min_proto_version(engine->ctx, config.min_version);
  // A peer that drops the connection without close_notify has ended the
  // stream, as far as a reader is concerned.
  SSL_CTX_set_options(engine->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(engine->ctx, SSL_MODE_AUTO_RETRY);
  if (config.client_certificate) {
    if (auto attached = config.client_certificate->AttachTo(engine->ctx); !attached) {
      return base::Fail(attached.error());
    }
  }

  engine->ssl = SSL_new(engine->ctx);
  if (engine->ssl == nullptr) return base::Fail("tls: " + detail::TakeOpenSslReason("cannot make a connection"));
  if (!config.server_name.empty() && !IsIpLiteral(config.server_name)) {
    SSL_set_tlsext_host_name(engine->ssl, config.server_name.c_str());
  }
  if (!config.next_protos.empty()) {
    std::string wire;
    for (const std::string& proto : config.next_protos) {
      if (proto.empty() || proto.size() > 255) return base::Fail("tls: invalid application protocol");
      wire.push_back(static_cast<char>(proto.size()));
      wire += proto;
    }
    if (SSL_set_alpn_protos(engine->ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size())) != 0) {
      return base::Fail("tls: " + detail::TakeOpenSslReason("cannot offer application protocols"));
    }
  }

  BIO* bio = BIO_new(TlsConnAccess::Method());
  if (bio == nullptr) return base::Fail("tls: " + detail::TakeOpenSslReason("cannot make a BIO"));
  BIO_set_init(bio, 1);
  SSL_set_bio(engine->ssl, bio, bio);

  SSL_CTX* ssl_ctx = engine->ctx;
  SSL* ssl = engine->ssl;
  bool verify = !config.insecure_skip_verify;
  std::unique_ptr<TlsConn> conn(new TlsConn(std::move(stream), std::move(config), std::move(engine)));
  BIO_set_data(bio, conn.get());
  if (verify) {
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ssl_ctx, TlsConnAccess::VerifyPeer, conn.get());
  } else {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_cert_verify_callback(ssl_ctx, TlsConnAccess::SkipVerify, nullptr);
  }
  return conn;
}

TlsConn::TlsConn(std::unique_ptr<Stream> stream, TlsConfig config, std::unique_ptr<Engine> engine)
    : stream_(std::move(stream)), config_(std::move(config)), engine_(std::move(engine)) {}

TlsConn::~TlsConn() = default;

base::Error TlsConn::Failure(int ret, std::string_view op) {
  int code = SSL_get_error(engine_->ssl, ret);
  if (verify_error_) {
    ERR_clear_error();
    return base::Errorf("tls: failed to verify certificate: {}", verify_error_);
  }
  if (io_error_) {
    ERR_clear_error();
    return io_error_;
  }
  if (eof_ || code == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return base::Errorf("tls: {}: {}", op, ErrUnexpectedEof());
  }
  return base::Error::New("tls: " + detail::TakeOpenSslReason(std::string(op) + " failed"));
}

base::Expected<void> TlsConn::Handshake(const base::Context& ctx) { return DoHandshake(&ctx); }

base::Expected<void> TlsConn::DoHandshake(const base::Context* ctx) {
  if (closed_) return base::Fail(ErrClosed());
  if (handshake_done_) {
    if (handshake_error_) return base::Fail(handshake_error_);
    return {};
  }
  op_ctx_ = ctx;
  ERR_clear_error();
  int ret = SSL_connect(engine_->ssl);
  op_ctx_ = nullptr;
  handshake_done_ = true;
  if (ret != 1) {
    handshake_error_ = Failure(ret, "handshake");
    return base::Fail(handshake_error_);
  }
  return {};
}

base::Expected<std::size_t> TlsConn::Read(std::span<char> buf) { return DoRead(nullptr, buf); }
base::Expected<std::size_t> TlsConn::Read(const base::Context& ctx, std::span<char> buf) { return DoRead(&ctx, buf); }
base::Expected<std::size_t> TlsConn::Write(std::string_view data) { return DoWrite(nullptr, data); }
base::Expected<std::size_t> TlsConn::Write(const base::Context& ctx, std::string_view data) {
  return DoWrite(&ctx, data);
}

base::Expected<std::size_t> TlsConn::DoRead(const base::Context* ctx, std::span<char> buf) {
  if (auto done = DoHandshake(ctx); !done) return base::Fail(done.error());
  if (buf.empty()) return 0;
  if (eof_) return 0;
  if (io_error_) return base::Fail(io_error_);
  op_ctx_ = ctx;
  ERR_clear_error();
  std::size_t got = 0;
  int ret = SSL_read_ex(engine_->ssl, buf.data(), buf.size(), &got);
  op_ctx_ = nullptr;
  if (ret == 1) return got;
  int code = SSL_get_error(engine_->ssl, ret);
  if (code == SSL_ERROR_ZERO_RETURN || (eof_ && !io_error_)) {
    ERR_clear_error();
    eof_ = true;
    return 0;
  }
  return base::Fail(Failure(ret, "read"));
}

base::Expected<std::size_t> TlsConn::DoWrite(const base::Context* ctx, std::string_view data) {
  if (auto done = DoHandshake(ctx); !done) return base::Fail(done.error());
  if (io_error_) return base::Fail(io_error_);
  if (data.empty()) return 0;
  op_ctx_ = ctx;
  ERR_clear_error();
  std::size_t put = 0;
  int ret = SSL_write_ex(engine_->ssl, data.data(), data.size(), &put);
  op_ctx_ = nullptr;
  if (ret == 1) return put;
  return base::Fail(Failure(ret, "write"));
}

base::Expected<void> TlsConn::Close() {
  if (closed_) return base::Fail(ErrClosed());
  closed_ = true;
  if (handshake_done_ && !handshake_error_ && !io_error_ && !eof_) {
    // The alert is a courtesy: it must never hold up the caller for long.
    stream_->SetWriteDeadline(DeadlineAfter(std::chrono::seconds(1)));
    ERR_clear_error();
    (void)SSL_shutdown(engine_->ssl);
    ERR_clear_error();
  }
  return stream_->Close();
}

ConnectionState TlsConn::State() const {
  ConnectionState state;
  state.handshake_complete = handshake_done_ && !handshake_error_;
  if (!state.handshake_complete) return state;
  state.version = static_cast<std::uint16_t>(SSL_version(engine_->ssl));
  const unsigned char* proto = nullptr;
  unsigned proto_len = 0;
  SSL_get0_alpn_selected(engine_->ssl, &proto, &proto_len);
  if (proto != nullptr) state.negotiated_protocol.assign(reinterpret_cast<const char*>(proto), proto_len);
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(engine_->ssl)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      state.peer_certificates.push_back(Certificate::Share(sk_X509_value(chain, i)));
    }
  }
  return state;
}

}  // namespace rarada::net
