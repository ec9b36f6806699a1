#include "sensor/observe/rescan_wait.h"

namespace rarada::sensor::observe {

RescanWait::RescanWait(base::Clock& clock, base::Duration settle, base::Duration reconcile)
    : settler_(clock, settle), ticker_(clock, reconcile) {}

RescanWait::~RescanWait() {
  ticker_.Stop();
  settler_.Stop();
}

}  // namespace rarada::sensor::observe
