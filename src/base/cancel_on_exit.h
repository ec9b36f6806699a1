// Cancels a derived context when the scope that made it ends, on every way
// out, so a run's timer and its children never outlive the run.
#pragma once

#include <utility>

#include "base/context.h"

namespace rarada::base {

class CancelOnExit {
 public:
  explicit CancelOnExit(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;
  ~CancelOnExit() { cancel_(); }

 private:
  CancelFunc cancel_;
};

}  // namespace rarada::base
