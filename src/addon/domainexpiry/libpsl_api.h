// The libpsl functions that find a name's registered domain, bound by name
// when the first domain is judged: the agent starts on a host without
// libpsl, where domain checks fail with "load libpsl: ...".
#pragma once

#include <libpsl.h>

#include "base/dynamic_library.h"

namespace rarada::addon::domainexpiry {

struct LibPsl {
  static constexpr const char* kName = "libpsl";
  static constexpr const char* kFile = "libpsl.so.5";
  void Bind(base::DynamicLibrary& library);

  decltype(&::psl_latest) psl_latest = nullptr;
  decltype(&::psl_builtin) psl_builtin = nullptr;
  decltype(&::psl_unregistrable_domain) psl_unregistrable_domain = nullptr;
  decltype(&::psl_is_public_suffix2) psl_is_public_suffix2 = nullptr;
};

// libpsl, loaded at the first call. Errors: "load libpsl: ...".
inline base::Expected<const LibPsl*> LoadLibPsl() { return base::LoadOnce<LibPsl>(); }

}  // namespace rarada::addon::domainexpiry
