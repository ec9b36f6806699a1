#include "base/error.h"

namespace rarada::base {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), {}, nullptr, nullptr}));
}

Error Error::WithCauses(std::string text, std::vector<Error> causes) {
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(causes), nullptr, nullptr}));
}

const std::string& Error::Text() const {
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

const std::vector<Error>& Error::Causes() const {
  static const std::vector<Error> kNone;
  return node_ ? node_->causes : kNone;
}

Error Wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  return Error::WithCauses(std::move(text), {cause});
}

Error Join(const std::vector<Error>& errs) {
  std::vector<Error> causes;
  std::string text;
  for (const Error& err : errs) {
    if (!err) continue;
    if (!causes.empty()) text += '\n';
    text += err.Text();
    causes.push_back(err);
  }
  if (causes.empty()) return Error();
  return Error::WithCauses(std::move(text), std::move(causes));
}

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return false;
  if (err.SameAs(target)) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

}  // namespace rarada::base
