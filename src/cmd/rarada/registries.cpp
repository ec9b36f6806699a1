#include "cmd/rarada/registries.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "addon/browsercheck/browsercheck.h"
#include "addon/dnscheck/dnscheck.h"
#include "addon/domainexpiry/domainexpiry.h"
#include "addon/grpccheck/grpccheck.h"
#include "addon/hostmetrics/hostmetrics.h"
#include "addon/httpcheck/httpcheck.h"
#include "addon/icmpping/icmpping.h"
#include "addon/logwatch/logwatch.h"
#include "addon/mailcheck/mailcheck.h"
#include "addon/portscan/portscan.h"
#include "addon/securityupdates/securityupdates.h"
#include "addon/sshcheck/sshcheck.h"
#include "addon/synthetic/synthetic.h"
#include "addon/tcpcheck/tcpcheck.h"
#include "addon/tlscert/tlscert.h"
#include "addon/traceroute/traceroute.h"
#include "addon/udpcheck/udpcheck.h"
#include "addon/websocket/websocket.h"
#include "sensor/authwatch/watcher.h"
#include "sensor/filewatch/watcher.h"
#include "sensor/listeningports/watcher.h"
#include "sensor/network/watcher.h"
#include "sensor/nftwatch/watcher.h"
#include "sensor/pressure/watcher.h"
#include "sensor/servicewatch/watcher.h"
#include "sensor/teststream/teststream.h"

namespace rarada::cmd {

std::string ProcessGetenv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? value : "";
}

base::Expected<addon::Registry> DefaultRegistry(std::shared_ptr<const exec::CredentialVariables> credentials) {
  // Registration order, one entry per addon as its package lands:
  // httpcheck, hostmetrics, tcpcheck, dnscheck, tlscert, domainexpiry,
  // icmpping, sshcheck, portscan, traceroute, logwatch, securityupdates,
  // browsercheck, grpccheck, websocket, udpcheck, smtpcheck, imapcheck,
  // popcheck, synthetic.
  const std::vector<std::shared_ptr<addon::Addon>> addons = {
      std::make_shared<addon::httpcheck::Addon>(),
      std::make_shared<addon::hostmetrics::Addon>(),
      std::make_shared<addon::tcpcheck::Addon>(),
      addon::dnscheck::New(),
      std::make_shared<addon::tlscert::Addon>(),
      std::make_shared<addon::domainexpiry::Addon>(),
      std::make_shared<addon::icmpping::Addon>(),
      std::make_shared<addon::sshcheck::Addon>(),
      std::make_shared<addon::portscan::Addon>(credentials),
      std::make_shared<addon::traceroute::Addon>(credentials),
      std::make_shared<addon::logwatch::Addon>(),
      std::make_shared<addon::securityupdates::Addon>(credentials),
      addon::browsercheck::New(),
      std::make_shared<addon::grpccheck::Addon>(),
      std::make_shared<addon::websocket::Addon>(),
      std::make_shared<addon::udpcheck::Addon>(),
      addon::mailcheck::NewSmtp(),
      addon::mailcheck::NewImap(),
      addon::mailcheck::NewPop(),
      addon::synthetic::NewSynthetic(),
  };

  addon::Registry registry;
  for (const std::shared_ptr<addon::Addon>& a : addons) {
    if (auto registered = registry.Register(a); !registered) return base::Fail(registered.error());
  }
  return registry;
}

sensor::Registry DefaultSensorRegistry(const Getenv& getenv) {
  // Registration order, one entry per sensor as its package lands:
  // authwatch, filewatch, listeningports, nftwatch, pressure, servicewatch,
  // network.
  const std::vector<std::shared_ptr<sensor::Sensor>> sensors = {
      sensor::authwatch::NewDefault(),
      sensor::filewatch::NewDefault(),
      sensor::listeningports::NewDefault(),
      sensor::nftwatch::NewDefault(),
      sensor::pressure::NewDefault(),
      sensor::servicewatch::NewDefault(),
      sensor::network::NewDefault(),
  };

  sensor::Registry registry;
  auto fault = [](const base::Error& err) {
    std::fprintf(stderr, "rarada: default sensor registry: %s\n", err.Text().c_str());
    std::abort();
  };
  for (const std::shared_ptr<sensor::Sensor>& s : sensors) {
    if (auto registered = registry.Register(s); !registered) fault(registered.error());
  }
  const std::string enable = getenv(sensor::teststream::kEnableVariable);
  if (auto registered = sensor::teststream::RegisterTestSensorIfEnabled(registry, enable.c_str());
      !registered) {
    fault(registered.error());
  }
  return registry;
}

}  // namespace rarada::cmd
