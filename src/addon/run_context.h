// The context of one check run: it ends after the Target's timeout (the
// addon's own default when that is 0 or less) on the addon's clock, and is
// cancelled when the object goes, on every way out of Check.
#pragma once

#include "addon/addon.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"

namespace rarada::addon {

class RunContext {
 public:
  RunContext(const base::Context& parent, const Target& target, base::Duration default_timeout, base::Clock& clock)
      : RunContext(base::WithTimeout(parent, target.timeout > base::Duration::zero() ? target.timeout : default_timeout,
                                     clock)) {}
  // Ends after `timeout` as given, for an addon that works out its own budget.
  RunContext(const base::Context& parent, base::Duration timeout, base::Clock& clock)
      : RunContext(base::WithTimeout(parent, timeout, clock)) {}
  ~RunContext() { cancel_(); }
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  const base::Context& ctx() const { return ctx_; }

 private:
  explicit RunContext(std::pair<base::Context, base::CancelFunc> made)
      : ctx_(std::move(made.first)), cancel_(std::move(made.second)) {}
  base::Context ctx_;
  base::CancelFunc cancel_;
};

}  // namespace rarada::addon
