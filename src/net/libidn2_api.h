// The libidn2 functions that turn an international host name into the
// ASCII form DNS and certificates use, bound by name at the first such
// host: the agent starts on a host without libidn2, where only a URL with
// a host written in Unicode fails, with "load libidn2: ...".
#pragma once

#include <idn2.h>

#include "base/dynamic_library.h"

namespace rarada::net {

struct LibIdn2 {
  static constexpr const char* kName = "libidn2";
  static constexpr const char* kFile = "libidn2.so.0";
  void Bind(base::DynamicLibrary& library);

  decltype(&::idn2_lookup_u8) idn2_lookup_u8 = nullptr;
  decltype(&::idn2_strerror) idn2_strerror = nullptr;
  decltype(&::idn2_free) idn2_free = nullptr;
};

// libidn2, loaded at the first call. Errors: "load libidn2: ...".
inline base::Expected<const LibIdn2*> LoadLibIdn2() { return base::LoadOnce<LibIdn2>(); }

}  // namespace rarada::net
