// What one HTTP check costs the libraries it stands on, without the agent:
// the same GET over a fresh connection, paced at the agent's rate, done by
// bare sockets, by bare libcurl, and by bare OpenSSL with a TLS context made
// per connection (as libcurl 7.88 makes one) or shared; plus the two pieces
// of a handshake the profile names: making a context, and decoding the
// server's certificate. libcurl runs either with its CA file read for every
// connection or with roots loaded once and put on each connection's context,
// as the agent puts them. Prints the CPU time of this process per operation,
// so bench/http_vs_peer.sh can set the check's cost beside its floor.
//
// Usage: http_floor MODE RATE COUNT ARGS...
//   tcp PORT              connect, GET, read to the end, close
//   curl URL [CAFILE]     one easy handle, a fresh connection every transfer
//   curl-mem URL CAFILE   the same, CAFILE loaded once and attached to each
//                         connection's TLS context (TLS 1.2 at least)
//   tls PORT CAFILE       SSL_CTX_new + handshake (verified) + GET + close
//   tls-shared PORT CAFILE  the same on one context, without session reuse
//   ctx                   SSL_CTX_new + SSL_CTX_free
//   d2i CERTFILE          decode the certificate's DER
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/paced.h"

namespace {

using rarada::bench::Discard;
using rarada::bench::Loopback;

const char kRequest[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const sockaddr_in sa = Loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool Tcp(int port) {
  int fd = Dial(port);
  if (fd < 0) return false;
  bool ok = ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kRequest - 1);
  char buf[4096];
  ssize_t n = 0;
  std::size_t got = 0;
  while (ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) got += static_cast<std::size_t>(n);
  ::close(fd);
  return ok && n == 0 && got > 0;
}

X509_STORE* LoadStore(const char* cafile) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr || X509_STORE_load_file(store, cafile) != 1) {
    std::fprintf(stderr, "cannot load %s\n", cafile);
    std::exit(2);
  }
  return store;
}

SSL_CTX* NewContext(X509_STORE* store) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set1_cert_store(ctx, store);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// One verified handshake for 127.0.0.1, the request, the answer to its end,
// close_notify, close.
bool Tls(SSL_CTX* ctx, int port) {
  int fd = Dial(port);
  if (fd < 0) return false;
  SSL* ssl = SSL_new(ctx);
  bool ok = ssl != nullptr;
  if (ok) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    SSL_set_fd(ssl, fd);
    ok = SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK;
  }
  if (ok) ok = SSL_write(ssl, kRequest, sizeof kRequest - 1) == static_cast<int>(sizeof kRequest - 1);
  char buf[4096];
  std::size_t got = 0;
  int n = 0;
  while (ok && (n = SSL_read(ssl, buf, sizeof buf)) > 0) got += static_cast<std::size_t>(n);
  ok = ok && got > 0;
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ERR_clear_error();
  ::close(fd);
  return ok;
}

CURLcode AttachStore(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

}  // namespace

int main(int argc, char** argv) {
  const auto cmd = rarada::bench::FloorCommand::Parse("http_floor", argc, argv);
  if (cmd.mode == "tcp") {
    int port = std::atoi(cmd.Arg(1));
    return cmd.Pace("tcp", [&] { return Tcp(port); });
  }
  if (cmd.mode == "curl" || cmd.mode == "curl-mem") {
    const bool in_memory = cmd.mode == "curl-mem";
    X509_STORE* store = in_memory ? LoadStore(cmd.Arg(2)) : nullptr;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, cmd.Arg(1));
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Discard);
    if (in_memory) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
      curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
      curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, AttachStore);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, store);
    } else if (cmd.Has(2)) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, cmd.Arg(2));
    }
    int rc = cmd.Pace(cmd.mode.c_str(), [&] {
      long status = 0;
      return curl_easy_perform(easy) == CURLE_OK &&
             curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
    });
    curl_easy_cleanup(easy);
    X509_STORE_free(store);
    return rc;
  }
  if (cmd.mode == "tls" || cmd.mode == "tls-shared") {
    int port = std::atoi(cmd.Arg(1));
    X509_STORE* store = LoadStore(cmd.Arg(2));
    int rc = 0;
    if (cmd.mode == "tls") {
      rc = cmd.Pace("tls", [&] {
        SSL_CTX* ctx = NewContext(store);
        bool ok = ctx != nullptr && Tls(ctx, port);
        SSL_CTX_free(ctx);
        return ok;
      });
    } else {
      SSL_CTX* ctx = NewContext(store);
      rc = cmd.Pace("tls-shared", [&] { return Tls(ctx, port); });
      SSL_CTX_free(ctx);
    }
    X509_STORE_free(store);
    return rc;
  }
  if (cmd.mode == "ctx") {
    return cmd.Pace("ctx", [] {
      SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
      SSL_CTX_free(ctx);
      return ctx != nullptr;
    });
  }
  if (cmd.mode == "d2i") {
    FILE* f = std::fopen(cmd.Arg(1), "r");
    X509* cert = f != nullptr ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f != nullptr) std::fclose(f);
    unsigned char* der = nullptr;
    int len = cert != nullptr ? i2d_X509(cert, &der) : -1;
    X509_free(cert);
    if (len <= 0) {
      std::fprintf(stderr, "cannot read a certificate from %s\n", cmd.Arg(1));
      return 2;
    }
    int rc = cmd.Pace("d2i", [&] {
      const unsigned char* p = der;
      X509* parsed = d2i_X509(nullptr, &p, len);
      X509_free(parsed);
      return parsed != nullptr;
    });
    OPENSSL_free(der);
    return rc;
  }
  std::fprintf(stderr, "unknown mode %s\n", cmd.mode.c_str());
  return 2;
}
