// A TLS client connection over an already connected stream. The handshake
// and every read and write wait only as long as the stream beneath allows
// (its deadlines and the call's context), because OpenSSL does its I/O
// through that stream. Closing it closes the stream beneath.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "net/client_certificate.h"
#include "net/conn.h"
#include "net/stream.h"
#include "net/x509.h"

namespace rarada::net {

inline constexpr std::uint16_t kTls12 = 0x0303;
inline constexpr std::uint16_t kTls13 = 0x0304;

struct TlsConfig {
  // Sent as the server name indication (not for an IP literal) and verified
  // against the certificate. Required unless verification is skipped.
  std::string server_name{};
  std::shared_ptr<const CertPool> roots{};  // null: the system's roots
  // Skips every check of the server's certificate; the chain is still read.
  bool insecure_skip_verify = false;
  std::uint16_t min_version = kTls12;
  std::vector<std::string> next_protos{};  // ALPN, in order of preference
  std::shared_ptr<const ClientCertificate> client_certificate{};
  // The time certificates are verified at; empty: the wall clock.
  std::function<base::WallTime()> time{};
};

struct ConnectionState {
  bool handshake_complete = false;
  std::uint16_t version = 0;          // kTls12, kTls13, ...
  std::string negotiated_protocol{};  // the ALPN protocol, or empty
  std::vector<Certificate> peer_certificates{};  // as the server sent them, leaf first
};

class TlsConn final : public Stream {
 public:
  // Wraps `stream`, which the TLS connection owns from here on.
  static base::Expected<std::unique_ptr<TlsConn>> Client(std::unique_ptr<Stream> stream, TlsConfig config);

  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // Runs the handshake once; later calls give its outcome again. A failed
  // verification carries a VerifyError ("tls: failed to verify certificate:
  // x509: ..."); a failure of the stream is the stream's own error.
  base::Expected<void> Handshake(const base::Context& ctx);

  // Reads and writes handshake first when that has not happened yet. One
  // operation at a time: a TLS connection has one engine for both ways. A
  // failed read or write (a passed deadline too) leaves the connection
  // unusable, as OpenSSL allows no further I/O after it.
  base::Expected<std::size_t> Read(std::span<char> buf) override;
  base::Expected<std::size_t> Read(const base::Context& ctx, std::span<char> buf) override;
  base::Expected<std::size_t> Write(std::string_view data) override;
  base::Expected<std::size_t> Write(const base::Context& ctx, std::string_view data) override;

  void SetDeadline(base::MonoTime deadline) override { stream_->SetDeadline(deadline); }
  void SetReadDeadline(base::MonoTime deadline) override { stream_->SetReadDeadline(deadline); }
  void SetWriteDeadline(base::MonoTime deadline) override { stream_->SetWriteDeadline(deadline); }

  // Sends close_notify when the connection is healthy (waiting for it at
  // most a second), then closes the stream.
  base::Expected<void> Close() override;

  const SocketAddress& LocalAddress() const override { return stream_->LocalAddress(); }
  const SocketAddress& RemoteAddress() const override { return stream_->RemoteAddress(); }

  ConnectionState State() const;

 private:
  struct Engine;
  TlsConn(std::unique_ptr<Stream> stream, TlsConfig config, std::unique_ptr<Engine> engine);

  base::Expected<void> DoHandshake(const base::Context* ctx);
  base::Expected<std::size_t> DoRead(const base::Context* ctx, std::span<char> buf);
  base::Expected<std::size_t> DoWrite(const base::Context* ctx, std::string_view data);
  // The error of a failed OpenSSL call `ret` during `op`.
  base::Error Failure(int ret, std::string_view op);

  friend struct TlsConnAccess;
  std::unique_ptr<Stream> stream_;
  TlsConfig config_;
  std::unique_ptr<Engine> engine_;
  const base::Context* op_ctx_ = nullptr;  // the context of the call under way
  base::Error io_error_;                   // the stream's last failure
  base::Error verify_error_;               // the verification's verdict
  bool eof_ = false;
  bool handshake_done_ = false;
  base::Error handshake_error_;
  bool closed_ = false;
};

}  // namespace rarada::net
