#include "report/default_transport.h"

namespace rarada::report {

base::Expected<std::shared_ptr<net::HttpTransport>> DefaultTransport() {
  return base::Fail("zarn client: no HTTP transport in this build");
}

}  // namespace rarada::report
