#include "report/client_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "report/handshake.h"
#include "report/outdated_error.h"

namespace rarada::report {
namespace {

using namespace std::chrono_literals;

TEST(ClientErrors, TextsOfTheTypedErrors) {
  EXPECT_EQ(MakeRetryableError({.status_code = 503}).Text(), "ingest: status 503");
  EXPECT_EQ(MakeRetryableError({.status_code = 503, .retry_after = 30s}).Text(), "ingest: status 503, retry after 30s");
  EXPECT_EQ(MakeRetryableError({.status_code = 429, .retry_after = 90s}).Text(),
            "ingest: status 429, retry after 1m30s");
  EXPECT_EQ(MakeRetryableError({.status_code = 0, .retry_after = -1s}).Text(), "ingest: status 0");
  base::Error cancelled = MakeCancelledError(base::ErrDeadlineExceeded());
  EXPECT_EQ(cancelled.Text(), "ingest: request ended by caller: context deadline exceeded");
  EXPECT_TRUE(base::Is(cancelled, base::ErrDeadlineExceeded()));
}

TEST(ClientErrors, ClassifiersFindTheirErrorAnywhereInTheChain) {
  base::Error outdated = MakeOutdatedError({.min_version = "0.6.0"});
  struct Case {
    std::string name;
    base::Error err;
    bool retryable;
    base::Duration retry_after;
    bool cancelled;
    bool outdated;
  };
  const std::vector<Case> cases = {
      {"retryable", base::Wrap("send", MakeRetryableError({.status_code = 503, .retry_after = 30s})), true, 30s,
       false, false},
      {"transport failure", MakeRetryableError({.status_code = 0}), true, 0s, false, false},
      {"outdated", base::Wrap("send", outdated), true, kHoldPeriod, false, true},
      {"cancelled", base::Wrap("send", MakeCancelledError(base::ErrCanceled())), false, 0s, true, false},
      {"sentinel", ErrNoIngestToken(), false, 0s, false, false},
      {"rejection", base::Error::New("ingest: status 400: bad"), false, 0s, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Retryable(c.err), c.retryable);
    EXPECT_EQ(RetryAfter(c.err), c.retry_after);
    EXPECT_EQ(Cancelled(c.err), c.cancelled);
    EXPECT_EQ(Outdated(c.err), c.outdated);
    EXPECT_EQ(static_cast<bool>(HeldError(c.err)), c.outdated);
  }
  EXPECT_TRUE(HeldError(base::Wrap("a", base::Wrap("b", outdated))).SameAs(outdated));
}

TEST(ClientErrors, SentinelTexts) {
  EXPECT_EQ(ErrNoIngestToken().Text(), "ingest: no ingest token configured");
  EXPECT_EQ(ErrNoAgentToken().Text(), "results: no agent token configured");
  EXPECT_EQ(ErrNoFleetToken().Text(), "fleet: no fleet token configured");
  EXPECT_EQ(ErrNoHeartbeatRoute().Text(), "agent heartbeat: the zarn has no such route");
}

}  // namespace
}  // namespace rarada::report
