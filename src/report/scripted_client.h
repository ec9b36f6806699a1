// A zarn client over the scripted transport on a fake clock, logging into
// one capture: the rig of the client's route tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "base/fake_clock.h"
#include "base/log.h"
#include "report/client.h"
#include "report/test_transport.h"

namespace rarada::report::testing_support {

struct ClientRig {
  Client Make(Credentials creds) {
    auto client = NewClient(kBase, std::move(creds), HttpClient{.transport = transport, .clock = &clock});
    EXPECT_TRUE(client.has_value()) << client.error().Text();
    client->SetLogger(base::Logger(logs));
    return std::move(*client);
  }

  base::FakeClock clock;
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<base::CaptureLogHandler> logs = std::make_shared<base::CaptureLogHandler>();
};

}  // namespace rarada::report::testing_support
