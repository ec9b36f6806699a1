#include "net/trace.h"

namespace rarada::net {

base::Context WithTrace(const base::Context& parent, std::shared_ptr<const TraceHooks> hooks) {
  return base::WithValue<const TraceHooks>(parent, std::move(hooks));
}

std::shared_ptr<const TraceHooks> TraceOf(const base::Context& ctx) { return ctx.Value<const TraceHooks>(); }

}  // namespace rarada::net
