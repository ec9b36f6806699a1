// The fleet artifact route of the zarn client.
#include "base/format.h"
#include "report/client.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "report/client_errors.h"
#include "report/handshake.h"

namespace rarada::report {

namespace {

constexpr std::string_view kArtifactsPath = "/v1/fleet/artifacts/";

base::Expected<void> CheckUploadID(std::string_view upload_id) {
  if (ValidUploadID(upload_id)) return {};
  return base::Fail(fmt::format("artifact upload: id {} is not an upload id", base::Quote(upload_id)));
}

// The artifact as the transport reads it while it sends: exactly `size`
// bytes, never all of them in memory. A body that fails or ends early
// aborts the request (its declared length would be a lie) and keeps the
// reason, so the upload fails with it rather than as a lost answer.
class ArtifactBody final : public net::BodySource {
 public:
  ArtifactBody(upload::BodyReader& body, std::int64_t size) : body_(body), size_(size) {}

  base::Expected<std::size_t> Read(std::span<char> buf) override {
    auto got = body_.Read(buf);
    if (!got) {
      failure_ = base::Errorf("artifact upload: read body: {}", got.error());
      return base::Fail(failure_);
    }
    if (*got == 0 && sent_ < size_) {
      failure_ = base::Error::New(fmt::format("artifact upload: body ended after {} of {} bytes", sent_, size_));
      return base::Fail(failure_);
    }
    std::size_t n = std::min(*got, buf.size());
    sent_ += static_cast<std::int64_t>(n);
    return n;
  }

  bool Rewind() override {
    if (!body_.Rewind()) return false;
    sent_ = 0;
    failure_ = base::Error();
    return true;
  }

  const base::Error& failure() const { return failure_; }

 private:
  upload::BodyReader& body_;
  const std::int64_t size_;
  std::int64_t sent_ = 0;
  base::Error failure_;
};

}  // namespace

base::Expected<void> Client::UploadArtifact(const base::Context& ctx, std::string_view upload_id,
                                            upload::BodyReader& body, std::int64_t size) const {
  if (creds_.fleet.empty()) return base::Fail(ErrNoFleetToken());
  if (auto ok = CheckUploadID(upload_id); !ok) return ok;
  if (size < 0) return base::Fail(fmt::format("artifact upload: size {} is negative", size));
  ArtifactBody source(body, size);
  auto posted = PostArtifact(ctx, upload_id, &source, size);
  if (!posted && source.failure()) return base::Fail(source.failure());
  return posted;
}

base::Expected<void> Client::ArtifactMissing(const base::Context& ctx, std::string_view upload_id) const {
  return PostArtifact(ctx, upload_id, nullptr, 0);
}

base::Expected<void> Client::PostArtifact(const base::Context& ctx, std::string_view upload_id,
                                          net::BodySource* body, std::int64_t size) const {
  if (creds_.fleet.empty()) return base::Fail(ErrNoFleetToken());
  if (auto ok = CheckUploadID(upload_id); !ok) return ok;

  auto url = RequestURL(fmt::format("{}{}{}", kArtifactsPath, upload_id, body == nullptr ? "?missing=1" : ""));
  if (!url) return base::Fail(url.error());
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(*url);
  request.headers = {{"Authorization", fmt::format("Bearer {}", creds_.fleet)},
                     {"Content-Type", "application/octet-stream"}};
  request.body_source = body;
  request.body_length = size;
  // No time-out of its own: the uploader bounds each upload.
  request.timeout = base::Duration::zero();
  request.max_body_bytes = kMaxAnswerBytes;
  auto answer = handshake_->RoundTrip(ctx, std::move(request));
  if (!answer) return base::Fail(NoAnswer(ctx, answer.error()));
  if (answer->body.size() > kMaxAnswerBytes) answer->body.resize(kMaxAnswerBytes);

  if (answer->status >= 200 && answer->status < 300) return {};
  if (answer->status == 404) return base::Fail(ErrUploadNotPending());
  if (base::Error err = RetryableOrOutdated(*answer)) return base::Fail(err);
  return base::Fail(fmt::format("artifact upload: status {}: {}", answer->status, base::TrimSpace(answer->body)));
}

}  // namespace rarada::report
