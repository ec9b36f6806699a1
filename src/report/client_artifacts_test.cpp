// The fleet artifact route over a scripted transport.
#include "report/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/fake_clock.h"
#include "base/log.h"
#include "report/artifact_poster.h"
#include "report/client_errors.h"
#include "report/scripted_client.h"
#include "report/test_transport.h"
#include "report/version.h"

namespace rarada::report {
namespace {

using namespace std::chrono_literals;
using testing_support::Answer;
using Rig = testing_support::ClientRig;
using testing_support::ScriptedTransport;
using testing_support::kBase;
using testing_support::kFleet;
using testing_support::Versioned;

const std::string kID = "0123456789abcdef0123456789abcdef";

// Yields its bytes a few at a time; counts its reads.
class ChunkedReader final : public upload::BodyReader {
 public:
  explicit ChunkedReader(std::string bytes, std::size_t chunk = 7) : bytes_(std::move(bytes)), chunk_(chunk) {}
  base::Expected<std::size_t> Read(std::span<char> buf) override {
    ++reads;
    std::size_t n = std::min({buf.size(), chunk_, bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  int reads = 0;

 private:
  std::string bytes_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

class FailingReader final : public upload::BodyReader {
 public:
  base::Expected<std::size_t> Read(std::span<char>) override {
    return base::Fail("read trace.zip: input/output error");
  }
};

TEST(ClientArtifacts, AnUploadSendsExactlyTheDeclaredBytes) {
  Rig rig;
  Client client = rig.Make({.fleet = kFleet});
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>(i));
  ChunkedReader reader(bytes + "never sent");
  rig.transport->Push(Answer(201, "", Versioned()));
  auto sent = client.UploadArtifact(base::Background(), kID, reader, static_cast<std::int64_t>(bytes.size()));
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();

  auto requests = rig.transport->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].url, kBase + "/v1/fleet/artifacts/" + kID);
  EXPECT_EQ(requests[0].headers, (net::HttpHeaders{{"Authorization", "Bearer " + kFleet},
                                                   {"Content-Type", "application/octet-stream"},
                                                   {"User-Agent", UserAgent()}}));
  EXPECT_EQ(requests[0].body, bytes);
  EXPECT_EQ(requests[0].timeout, base::Duration::zero());
}

TEST(ClientArtifacts, AMissingReportIsAnEmptyPostMarkedMissing) {
  Rig rig;
  Client client = rig.Make({.fleet = kFleet});
  rig.transport->Push(Answer(204, "", Versioned()));
  ASSERT_TRUE(client.ArtifactMissing(base::Background(), kID).has_value());
  auto requests = rig.transport->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].url, kBase + "/v1/fleet/artifacts/" + kID + "?missing=1");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(net::FindHeader(requests[0].headers, "Content-Type"), "application/octet-stream");
}

TEST(ClientArtifacts, RefusesBeforeAnythingIsReadOrSent) {
  struct Case {
    std::string name;
    Credentials creds;
    std::string id;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"31 digits",
       {.fleet = kFleet},
       kID.substr(1),
       "artifact upload: id \"" + kID.substr(1) + "\" is not an upload id"},
      {"33 digits", {.fleet = kFleet}, kID + "0", "artifact upload: id \"" + kID + "0\" is not an upload id"},
      {"capitals",
       {.fleet = kFleet},
       "0123456789ABCDEF0123456789abcdef",
       "artifact upload: id \"0123456789ABCDEF0123456789abcdef\" is not an upload id"},
      {"a path", {.fleet = kFleet}, "../../v1/ingest", "artifact upload: id \"../../v1/ingest\" is not an upload id"},
      {"no fleet credential", {.agent = "agt_test"}, kID, "fleet: no fleet token configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Client client = rig.Make(c.creds);
    ChunkedReader reader("bytes");
    auto upload = client.UploadArtifact(base::Background(), c.id, reader, 5);
    ASSERT_FALSE(upload.has_value());
    EXPECT_EQ(upload.error().Text(), c.want);
    auto missing = client.ArtifactMissing(base::Background(), c.id);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Text(), c.want);
    EXPECT_EQ(reader.reads, 0);
    EXPECT_EQ(rig.transport->Count(), 0u);
  }
}

// The body is read as it is sent, so a body that breaks off aborts the
// request under way; the upload fails with the body's own reason.
TEST(ClientArtifacts, ABodyThatCannotBeReadInFullFailsWithItsReason) {
  Rig rig;
  Client client = rig.Make({.fleet = kFleet});
  ChunkedReader short_reader("abc");
  auto short_body = client.UploadArtifact(base::Background(), kID, short_reader, 10);
  ASSERT_FALSE(short_body.has_value());
  EXPECT_EQ(short_body.error().Text(), "artifact upload: body ended after 3 of 10 bytes");

  FailingReader failing;
  auto failed = client.UploadArtifact(base::Background(), kID, failing, 10);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "artifact upload: read body: read trace.zip: input/output error");
  EXPECT_FALSE(Retryable(failed.error()));
  EXPECT_FALSE(Retryable(short_body.error()));
}

TEST(ClientArtifacts, ClassesEveryAnswer) {
  enum class Kind { kOk, kNotPending, kRejected, kRetryable, kOutdated };
  struct Case {
    std::string name;
    net::HttpResponse answer;
    Kind kind;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"200", Answer(200, "", Versioned()), Kind::kOk, ""},
      {"202", Answer(202, "", Versioned()), Kind::kOk, ""},
      {"404", Answer(404, "gone", Versioned()), Kind::kNotPending, "artifact upload no longer pending"},
      {"400", Answer(400, " too big \n", Versioned()), Kind::kRejected, "artifact upload: status 400: too big"},
      {"401", Answer(401, "", Versioned()), Kind::kRejected, "artifact upload: status 401: "},
      {"503", Answer(503, "", Versioned({{"Retry-After", "120"}})), Kind::kRetryable,
       "ingest: status 503, retry after 2m0s"},
      {"426", Answer(426, R"({"code":"client_outdated","min_version":"9.0.0"})", Versioned()), Kind::kOutdated, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool missing : {false, true}) {
      Rig rig;
      ArtifactPoster poster(rig.Make({.fleet = kFleet}));
      rig.transport->Push(c.answer);
      ChunkedReader reader("zip");
      auto sent = missing ? poster.ArtifactMissing(base::Background(), kID)
                          : poster.UploadArtifact(base::Background(), kID, reader, 3);
      if (c.kind == Kind::kOk) {
        EXPECT_TRUE(sent.has_value()) << sent.error().Text();
        continue;
      }
      ASSERT_FALSE(sent.has_value());
      if (!c.want.empty()) {
        EXPECT_EQ(sent.error().Text(), c.want);
      }
      EXPECT_EQ(poster.NotPending(sent.error()), c.kind == Kind::kNotPending);
      EXPECT_EQ(Retryable(sent.error()), c.kind == Kind::kRetryable || c.kind == Kind::kOutdated);
      EXPECT_EQ(Outdated(sent.error()), c.kind == Kind::kOutdated);
    }
  }
}

TEST(ClientArtifacts, TheCallersEndForAnyReasonIsACancellation) {
  for (bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancel");
    Rig rig;
    Client client = rig.Make({.fleet = kFleet});
    auto [ctx, cancel] =
        deadline ? base::WithTimeout(base::Background(), 120s, rig.clock) : base::WithCancel(base::Background());
    rig.transport->Push(
        [&](const base::Context& request_ctx, const net::HttpRequest&) -> base::Expected<net::HttpResponse> {
          if (deadline) {
            rig.clock.Advance(120s);
          } else {
            cancel();
          }
          return base::Fail(base::Wrap("post", request_ctx.Err()));
        });
    auto missing = client.ArtifactMissing(ctx, kID);
    cancel();
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(Cancelled(missing.error()));
    EXPECT_TRUE(base::Is(missing.error(), deadline ? base::ErrDeadlineExceeded() : base::ErrCanceled()));
  }
}

TEST(ClientArtifacts, AConnectionFailureIsRetryable) {
  Rig rig;
  Client client = rig.Make({.fleet = kFleet});
  rig.transport->PushFailure(base::Error::New("dial tcp 127.0.0.1:1: connect: connection refused"));
  auto missing = client.ArtifactMissing(base::Background(), kID);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Retryable(missing.error()));
  EXPECT_EQ(base::As<RetryableError>(missing.error())->status_code, 0);
}

}  // namespace
}  // namespace rarada::report
