#include "net/idna.h"

#include <algorithm>
#include <memory>

#include "base/text.h"
#include "net/libidn2_api.h"

namespace rarada::net {

base::Expected<std::string> HostToAscii(std::string_view host) {
  const bool ascii = std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // An ASCII name goes out as written: IDNA would refuse names DNS allows
  // (an underscore, say) that hosts do use.
  if (ascii) return std::string(host);
  auto idn2 = LoadLibIdn2();
  if (!idn2) return base::Fail(idn2.error());
  const std::string input(host);
  uint8_t* out = nullptr;
  int rc = (*idn2)->idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()), &out,
                                   IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  std::unique_ptr<uint8_t, void (*)(void*)> owned(out, (*idn2)->idn2_free);
  if (rc != IDN2_OK || out == nullptr) {
    return base::Fail("host " + base::Quote(input) + " is no valid international domain name: " +
                      (*idn2)->idn2_strerror(rc));
  }
  return std::string(reinterpret_cast<const char*>(out));
}

}  // namespace rarada::net
