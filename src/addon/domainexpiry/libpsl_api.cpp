#include "addon/domainexpiry/libpsl_api.h"

namespace rarada::addon::domainexpiry {

void LibPsl::Bind(base::DynamicLibrary& library) {
  RARADA_BIND_BY_NAME(library, *this, psl_latest);
  RARADA_BIND_BY_NAME(library, *this, psl_builtin);
  RARADA_BIND_BY_NAME(library, *this, psl_unregistrable_domain);
  RARADA_BIND_BY_NAME(library, *this, psl_is_public_suffix2);
}

}  // namespace rarada::addon::domainexpiry
