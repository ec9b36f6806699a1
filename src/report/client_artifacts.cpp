// The fleet artifact route of the zarn client.
#include "report/client.h"

#include <fmt/format.h>

#include <array>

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

// Exactly `size` bytes of `body`: a body that ends early would make the
// declared length a lie, so it fails before anything is sent.
base::Expected<std::string> ReadBody(upload::BodyReader& body, std::int64_t size) {
  if (size < 0) return base::Fail(fmt::format("artifact upload: size {} is negative", size));
  std::string bytes;
  std::array<char, 64 * 1024> chunk{};
  while (static_cast<std::int64_t>(bytes.size()) < size) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size()),
                                                                       size - static_cast<std::int64_t>(bytes.size())));
    auto got = body.Read(std::span<char>(chunk.data(), want));
    if (!got) return base::Fail(base::Errorf("artifact upload: read body: {}", got.error()));
    if (*got == 0) {
      return base::Fail(fmt::format("artifact upload: body ended after {} of {} bytes", bytes.size(), size));
    }
    bytes.append(chunk.data(), std::min(*got, want));
  }
  return bytes;
}

}  // namespace

base::Expected<void> Client::UploadArtifact(const base::Context& ctx, std::string_view upload_id,
                                            upload::BodyReader& body, std::int64_t size) const {
  if (creds_.fleet.empty()) return base::Fail(ErrNoFleetToken());
  if (auto ok = CheckUploadID(upload_id); !ok) return ok;
  auto bytes = ReadBody(body, size);
  if (!bytes) return base::Fail(bytes.error());
  return PostArtifact(ctx, upload_id, std::move(*bytes), false);
}

base::Expected<void> Client::ArtifactMissing(const base::Context& ctx, std::string_view upload_id) const {
  return PostArtifact(ctx, upload_id, std::string(), true);
}

base::Expected<void> Client::PostArtifact(const base::Context& ctx, std::string_view upload_id, std::string body,
                                          bool missing) const {
  if (creds_.fleet.empty()) return base::Fail(ErrNoFleetToken());
  if (auto ok = CheckUploadID(upload_id); !ok) return ok;

  net::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}{}{}{}", base_url_, kArtifactsPath, upload_id, missing ? "?missing=1" : "");
  request.headers = {{"Authorization", fmt::format("Bearer {}", creds_.fleet)},
                     {"Content-Type", "application/octet-stream"}};
  request.body = std::move(body);
  // No time-out of its own: the uploader bounds each upload.
  request.timeout = base::Duration::zero();
  request.max_body_bytes = kMaxAnswerBytes;
  auto answer = handshake_->RoundTrip(ctx, request);
  if (!answer) return base::Fail(NoAnswer(ctx, answer.error()));
  if (answer->body.size() > kMaxAnswerBytes) answer->body.resize(kMaxAnswerBytes);

  if (answer->status >= 200 && answer->status < 300) return {};
  if (answer->status == 404) return base::Fail(ErrUploadNotPending());
  if (base::Error err = RetryableOrOutdated(*answer)) return base::Fail(err);
  return base::Fail(fmt::format("artifact upload: status {}: {}", answer->status, base::TrimSpace(answer->body)));
}

}  // namespace rarada::report
