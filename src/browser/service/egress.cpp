#include "browser/service/egress.h"

#include <thread>

#include "base/context.h"
#include "net/conn.h"
#include "net/network.h"
#include "net/unix_listener.h"

namespace rarada::browser::service {

// Until the forward proxy is in this build, every connection of the sandbox
// is closed unanswered: a run reaches nothing outside.
ProxyClose StartEgressProxy(const base::Context& run_ctx, std::unique_ptr<net::UnixListener> listener,
                            std::shared_ptr<net::Network>) {
  auto [ctx, stop] = base::WithCancel(run_ctx);
  auto shared = std::shared_ptr<net::UnixListener>(std::move(listener));
  auto task = std::make_shared<std::thread>([ctx = ctx, shared] {
    while (auto conn = shared->Accept(ctx)) (void)(*conn)->Close();
  });
  return [stop = stop, task, shared]() -> std::int64_t {
    stop();
    if (task->joinable()) task->join();
    shared->Close();
    return 0;
  };
}

}  // namespace rarada::browser::service
