#include "net/libidn2_api.h"

namespace rarada::net {

void LibIdn2::Bind(base::DynamicLibrary& library) {
  RARADA_BIND_BY_NAME(library, *this, idn2_lookup_u8);
  RARADA_BIND_BY_NAME(library, *this, idn2_strerror);
  RARADA_BIND_BY_NAME(library, *this, idn2_free);
}

}  // namespace rarada::net
