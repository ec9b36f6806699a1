// OpenSSL's functions, bound at first call (see base/forward_by_name.h).
// The executable is linked against neither libssl nor libcrypto, so the
// commands that never hash or speak TLS (`version`, a one-shot TCP check)
// start without mapping and relocating them. Each function the code calls
// is defined here, its signature taken from OpenSSL's own header, and
// forwards to the real one in the library that the first call of any of
// them opens; hidden, so that libcurl and libssh, opened later, and libssl
// itself bind their OpenSSL calls to OpenSSL.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <type_traits>

#include "base/dynamic_library.h"
#include "base/forward_by_name.h"
#include "base/openssl_functions.h"
#include "base/openssl_start.h"

namespace rarada::base {
namespace {

struct LibCrypto {
  static constexpr const char* kName = "libcrypto";
  static constexpr const char* kFile = "libcrypto.so.3";
  void Bind(DynamicLibrary& library) { RARADA_LIBCRYPTO_FUNCTIONS(RARADA_FORWARD_BIND) }
  RARADA_LIBCRYPTO_FUNCTIONS(RARADA_FORWARD_MEMBER)
};

struct LibSsl {
  static constexpr const char* kName = "libssl";
  static constexpr const char* kFile = "libssl.so.3";
  void Bind(DynamicLibrary& library) { RARADA_LIBSSL_FUNCTIONS(RARADA_FORWARD_BIND) }
  RARADA_LIBSSL_FUNCTIONS(RARADA_FORWARD_MEMBER)
};

template <class Api>
const Api& Functions() {
  static const Api& api = []() -> const Api& {
    // libssl's first call starts libcrypto, which must be ours to start.
    if constexpr (std::is_same_v<Api, LibSsl>) (void)Functions<LibCrypto>();
    const Api& loaded = ForwardedFunctions<Api>();
    if constexpr (std::is_same_v<Api, LibCrypto>) {
      // Only the first start of libcrypto decides this. Its exit-time
      // cleanup frees what the process is about to hand back whole, and
      // would pull OpenSSL's tables from under a thread still using them.
      (void)loaded.OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    }
    return loaded;
  }();
  return api;
}

}  // namespace
}  // namespace rarada::base

#define RARADA_LIBCRYPTO_FORWARD(function, arity) \
  RARADA_FORWARD_BY_NAME(::rarada::base::Functions<::rarada::base::LibCrypto>(), function, arity)
#define RARADA_LIBSSL_FORWARD(function, arity) \
  RARADA_FORWARD_BY_NAME(::rarada::base::Functions<::rarada::base::LibSsl>(), function, arity)

RARADA_LIBCRYPTO_FUNCTIONS(RARADA_LIBCRYPTO_FORWARD)
RARADA_LIBSSL_FUNCTIONS(RARADA_LIBSSL_FORWARD)

void rarada::base::StartOpenSsl() { (void)Functions<LibCrypto>(); }
