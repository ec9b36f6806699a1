#include "sensor/network/collector/collector.h"

namespace rarada::sensor::network::collector {

base::Expected<std::unique_ptr<Collector>> OpenPlatformCollector(const base::Context&, const CollectorSettings&) {
  return base::Fail("load embedded XDP objects: the kernel programs are not part of this build");
}

}  // namespace rarada::sensor::network::collector
