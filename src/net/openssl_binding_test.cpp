// This test binary links libssl and libcrypto itself (the test authority
// and servers call them) beside base's forwarders of the functions the
// production code calls, as any program that links a library using OpenSSL
// would. The dynamic loader binds every name such a library calls, and
// libssl's own calls into libcrypto, by a process-wide lookup that starts
// at the executable: that lookup must find OpenSSL's functions, never a
// forwarder, which the executable would otherwise export to serve it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <vector>

#include "base/openssl_functions.h"

namespace rarada::net {
namespace {

TEST(OpenSslBindingTest, ProcessWideLookupsFindOpenSslsOwnFunctions) {
  void* crypto = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
  void* ssl = ::dlopen("libssl.so.3", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(crypto, nullptr) << "this binary no longer links libcrypto, so the lookup proves nothing";
  ASSERT_NE(ssl, nullptr) << "this binary no longer links libssl, so the lookup proves nothing";

  struct Name {
    void* library;
    const char* function;
  };
  std::vector<Name> names;
#define RARADA_NAME_IN(library, function) names.push_back({library, #function});
#define RARADA_CRYPTO_NAME(function, arity) RARADA_NAME_IN(crypto, function)
#define RARADA_SSL_NAME(function, arity) RARADA_NAME_IN(ssl, function)
  RARADA_LIBCRYPTO_FUNCTIONS(RARADA_CRYPTO_NAME)
  RARADA_LIBSSL_FUNCTIONS(RARADA_SSL_NAME)
  for (const Name& name : names) {
    void* own = ::dlsym(name.library, name.function);
    ASSERT_NE(own, nullptr) << name.function << " is not a function of the library it is listed under";
    EXPECT_EQ(::dlsym(RTLD_DEFAULT, name.function), own) << name.function;
  }
  ::dlclose(ssl);
  ::dlclose(crypto);
}

}  // namespace
}  // namespace rarada::net
