// The transport a zarn client uses when its caller gives none: the
// platform's HTTP client, with the proxy chosen from the environment and
// connections kept alive between requests.
#pragma once

#include <memory>

#include "base/error.h"
#include "net/http.h"

namespace rarada::report {

base::Expected<std::shared_ptr<net::HttpTransport>> DefaultTransport();

}  // namespace rarada::report
