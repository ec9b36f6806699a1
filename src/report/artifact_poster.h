// The zarn client as the artifact uploader's Poster.
#pragma once

#include <utility>

#include "report/client.h"
#include "upload/poster.h"

namespace rarada::report {

class ArtifactPoster final : public upload::Poster {
 public:
  explicit ArtifactPoster(Client client) : client_(std::move(client)) {}

  base::Expected<void> UploadArtifact(const base::Context& ctx, std::string_view upload_id, upload::BodyReader& body,
                                      std::int64_t size) override {
    return client_.UploadArtifact(ctx, upload_id, body, size);
  }
  base::Expected<void> ArtifactMissing(const base::Context& ctx, std::string_view upload_id) override {
    return client_.ArtifactMissing(ctx, upload_id);
  }
  bool NotPending(const base::Error& err) const override { return base::Is(err, ErrUploadNotPending()); }

 private:
  Client client_;
};

}  // namespace rarada::report
