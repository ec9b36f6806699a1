// The egress proxy a run's sandbox reaches the web through.
#pragma once

#include "browser/service/runner.h"

namespace rarada::browser::service {

ProxyClose StartEgressProxy(const base::Context& run_ctx, std::unique_ptr<net::UnixListener> listener,
                            std::shared_ptr<net::Network> egress);

}  // namespace rarada::browser::service
