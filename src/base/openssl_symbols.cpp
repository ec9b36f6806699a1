// OpenSSL's functions, bound at first call. The executable is linked
// against neither libssl nor libcrypto, so the commands that never hash or
// speak TLS (`version`, a one-shot TCP check) start without mapping and
// relocating them. Each function the code calls is defined here, its
// signature taken from OpenSSL's own header, and forwards to the real one
// in the library that the first call of any of them opens.
//
// The definitions are hidden: were they in the executable's dynamic symbol
// table, libcurl and libssh, opened later, and libssl itself would bind
// their OpenSSL calls to these. A function the code calls that the lists
// lack fails the executable's link.
#include <errno.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>

#include "base/dynamic_library.h"
#include "base/fs.h"
#include "base/openssl_functions.h"
#include "base/openssl_start.h"

namespace rarada::base {
namespace {

#define RARADA_OPENSSL_MEMBER(function, arity) decltype(&::function) function = nullptr;
#define RARADA_OPENSSL_BIND(function, arity) RARADA_BIND_BY_NAME(library, *this, function);

struct LibCrypto {
  static constexpr const char* kName = "libcrypto";
  static constexpr const char* kFile = "libcrypto.so.3";
  void Bind(DynamicLibrary& library) { RARADA_LIBCRYPTO_FUNCTIONS(RARADA_OPENSSL_BIND) }
  RARADA_LIBCRYPTO_FUNCTIONS(RARADA_OPENSSL_MEMBER)
};

struct LibSsl {
  static constexpr const char* kName = "libssl";
  static constexpr const char* kFile = "libssl.so.3";
  void Bind(DynamicLibrary& library) { RARADA_LIBSSL_FUNCTIONS(RARADA_OPENSSL_BIND) }
  RARADA_LIBSSL_FUNCTIONS(RARADA_OPENSSL_MEMBER)
};

// What the dynamic loader would have done had the executable needed the
// library: one line naming it, and exit status 127. None of OpenSSL's
// signatures can carry an error back, and a missing library is no fault
// of the program worth a core dump.
[[noreturn]] void Unloadable(const Error& error) {
  std::string line = std::string(program_invocation_short_name) + ": " + error.Text() + "\n";
  // With standard error gone there is nobody left to tell.
  (void)WriteAll(STDERR_FILENO, line, "/dev/stderr");
  ::_exit(127);
}

template <class Api>
const Api& Functions() {
  static const Api& api = []() -> const Api& {
    // libssl's first call starts libcrypto, which must be ours to start.
    if constexpr (std::is_same_v<Api, LibSsl>) (void)Functions<LibCrypto>();
    auto loaded = LoadOnce<Api>();
    if (!loaded) Unloadable(loaded.error());
    if constexpr (std::is_same_v<Api, LibCrypto>) {
      // Only the first start of libcrypto decides this. Its exit-time
      // cleanup frees what the process is about to hand back whole, and
      // would pull OpenSSL's tables from under a thread still using them.
      (void)(*loaded)->OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    }
    return **loaded;
  }();
  return api;
}

template <class F>
struct Signature;
template <class R, class... A>
struct Signature<R(A...)> {
  using Result = R;
  template <std::size_t I>
  using Param = std::tuple_element_t<I, std::tuple<A...>>;
};

}  // namespace
}  // namespace rarada::base

#define RARADA_OPENSSL_PARAM(function, i) ::rarada::base::Signature<decltype(::function)>::Param<i> p##i
#define RARADA_OPENSSL_PARAMS_0(f)
#define RARADA_OPENSSL_PARAMS_1(f) RARADA_OPENSSL_PARAM(f, 0)
#define RARADA_OPENSSL_PARAMS_2(f) RARADA_OPENSSL_PARAMS_1(f), RARADA_OPENSSL_PARAM(f, 1)
#define RARADA_OPENSSL_PARAMS_3(f) RARADA_OPENSSL_PARAMS_2(f), RARADA_OPENSSL_PARAM(f, 2)
#define RARADA_OPENSSL_PARAMS_4(f) RARADA_OPENSSL_PARAMS_3(f), RARADA_OPENSSL_PARAM(f, 3)
#define RARADA_OPENSSL_PARAMS_5(f) RARADA_OPENSSL_PARAMS_4(f), RARADA_OPENSSL_PARAM(f, 4)
#define RARADA_OPENSSL_PARAMS_6(f) RARADA_OPENSSL_PARAMS_5(f), RARADA_OPENSSL_PARAM(f, 5)
#define RARADA_OPENSSL_PARAMS_7(f) RARADA_OPENSSL_PARAMS_6(f), RARADA_OPENSSL_PARAM(f, 6)
#define RARADA_OPENSSL_ARGS_0
#define RARADA_OPENSSL_ARGS_1 p0
#define RARADA_OPENSSL_ARGS_2 RARADA_OPENSSL_ARGS_1, p1
#define RARADA_OPENSSL_ARGS_3 RARADA_OPENSSL_ARGS_2, p2
#define RARADA_OPENSSL_ARGS_4 RARADA_OPENSSL_ARGS_3, p3
#define RARADA_OPENSSL_ARGS_5 RARADA_OPENSSL_ARGS_4, p4
#define RARADA_OPENSSL_ARGS_6 RARADA_OPENSSL_ARGS_5, p5
#define RARADA_OPENSSL_ARGS_7 RARADA_OPENSSL_ARGS_6, p6

// A definition whose parameter count differs from the header's declaration
// is refused by the compiler as a conflicting declaration of a C function.
#define RARADA_OPENSSL_FORWARD(api, function, arity)                                 \
  extern "C" __attribute__((visibility("hidden")))                                  \
  ::rarada::base::Signature<decltype(::function)>::Result function(                 \
      RARADA_OPENSSL_PARAMS_##arity(function)) {                                    \
    return ::rarada::base::Functions<::rarada::base::api>().function(RARADA_OPENSSL_ARGS_##arity); \
  }
#define RARADA_LIBCRYPTO_FORWARD(function, arity) RARADA_OPENSSL_FORWARD(LibCrypto, function, arity)
#define RARADA_LIBSSL_FORWARD(function, arity) RARADA_OPENSSL_FORWARD(LibSsl, function, arity)

RARADA_LIBCRYPTO_FUNCTIONS(RARADA_LIBCRYPTO_FORWARD)
RARADA_LIBSSL_FUNCTIONS(RARADA_LIBSSL_FORWARD)

void rarada::base::StartOpenSsl() { (void)Functions<LibCrypto>(); }
