#include "browser/service/egress.h"

#include "browser/runner/proxy/proxy.h"
#include "net/conn.h"
#include "net/network.h"
#include "net/unix_listener.h"

namespace rarada::browser::service {

ProxyClose StartEgressProxy(const base::Context& run_ctx, std::unique_ptr<net::UnixListener> listener,
                            std::shared_ptr<net::Network> egress) {
  auto dial = [egress](const base::Context& ctx, std::string_view network, std::string_view address) {
    return egress->DialContext(ctx, network, address);
  };
  std::shared_ptr<runner::EgressProxy> proxy = runner::StartProxy(run_ctx, std::move(listener), dial);
  return [proxy] { return proxy->Close(); };
}

}  // namespace rarada::browser::service
