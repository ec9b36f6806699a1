// The fixture of the client's loopback tests: the fake zarn over real HTTP
// on loopback, and clients made against it through the default transport,
// logging into one capture.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "base/log.h"
#include "report/client.h"
#include "tests/support/fake_zarn.h"

namespace rarada::report::testing_support {

class ZarnLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(zarn_.Start()); }

  Client Make(Credentials creds) {
    auto client = NewClient(zarn_.BaseUrl(), std::move(creds));
    EXPECT_TRUE(client.has_value()) << client.error().Text();
    client->SetLogger(base::Logger(logs_));
    return std::move(*client);
  }

  rarada::testing::FakeZarn zarn_;
  std::shared_ptr<base::CaptureLogHandler> logs_ = std::make_shared<base::CaptureLogHandler>();
};

}  // namespace rarada::report::testing_support
