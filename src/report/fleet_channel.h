// A fleet box's side of the zarn client for the assignment poller: its
// AgentConfig is the client's FleetConfig, so the poller asks the same
// question on either channel.
#pragma once

#include <string_view>
#include <utility>

#include "report/client.h"

namespace rarada::report {

class FleetChannel {
 public:
  explicit FleetChannel(Client client) : client_(std::move(client)) {}

  base::Expected<report::AgentConfig> AgentConfig(const base::Context& ctx, std::string_view version,
                                                  base::Duration wait) const {
    return client_.FleetConfig(ctx, version, wait);
  }

 private:
  Client client_;
};

}  // namespace rarada::report
