#include "addon/addon.h"

#include <utility>

namespace rarada::addon {

std::string_view StatusText(Status status) {
  switch (status) {
    case Status::kUp: return "up";
    case Status::kDegraded: return "degraded";
    case Status::kDown: return "down";
    case Status::kUnknown: break;
  }
  return "unknown";
}

bool Valid(Status status) {
  return status == Status::kUp || status == Status::kDegraded || status == Status::kDown;
}

base::Expected<void> Addon::Validate(const Target& target) {
  auto prepared = Prepare(target);
  if (!prepared) return base::Fail(prepared.error());
  return {};
}

base::Expected<Result> CheckOnce(Addon& addon, const base::Context& ctx, const Target& target) {
  auto prepared = addon.Prepare(target);
  if (!prepared) return base::Fail(prepared.error());
  return (*prepared)->Check(ctx, target);
}

namespace {

std::vector<base::Error> CauseOf(const base::Error& err) {
  if (!err) return {};
  return {err};
}

}  // namespace

base::Error MakeUnknownError(std::string reason, base::Error err) {
  std::string text = reason + ": " + err.Text();
  std::vector<base::Error> causes = CauseOf(err);
  return base::Error::Typed(std::move(text), UnknownError{std::move(reason), std::move(err)},
                            std::move(causes));
}

base::Error MakeBrowserRunError(base::Error err, std::string run) {
  std::string text = err.Text();
  std::vector<base::Error> causes = CauseOf(err);
  return base::Error::Typed(std::move(text), BrowserRunError{std::move(err), std::move(run)},
                            std::move(causes));
}

}  // namespace rarada::addon
