// Errors as values: an immutable node with its text, the errors it wraps and
// an optional typed payload, shared by cheap copies. Sentinels are found by
// identity and typed errors by type anywhere in the chain of causes.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace rarada::base {

class Error {
 public:
  // An empty handle: "no error". Only for fields that may hold an error
  // (Result::err); functions that fail return a real one.
  Error() = default;

  static Error New(std::string text);
  // An error whose text is given in full and which wraps `causes`
  // (the text normally already contains their texts).
  static Error WithCauses(std::string text, std::vector<Error> causes);
  // A typed error: As<T> finds the payload anywhere in the chain.
  template <class T>
  static Error Typed(std::string text, T payload, std::vector<Error> causes = {}) {
    auto holder = std::make_shared<const T>(std::move(payload));
    return Error(std::make_shared<const Node>(
        Node{std::move(text), std::move(causes), holder, &typeid(T)}));
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool empty() const { return node_ == nullptr; }

  // The full text; "" for an empty handle.
  const std::string& Text() const;
  const std::vector<Error>& Causes() const;

  // Identity, as Go compares sentinel errors.
  bool SameAs(const Error& other) const { return node_ == other.node_ && node_ != nullptr; }

  template <class T>
  const T* PayloadIf() const {
    if (!node_ || !node_->payload_type || *node_->payload_type != typeid(T)) return nullptr;
    return static_cast<const T*>(node_->payload.get());
  }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    const std::type_info* payload_type = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Expected = std::expected<T, Error>;

// Shorthand for `return std::unexpected(err)`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error::New(std::move(text)));
}

// "context: cause" wrapping cause, like fmt.Errorf("context: %w", cause).
Error Wrap(std::string_view context, const Error& cause);

// Go's errors.Join: one error wrapping every non-empty error given, in order,
// with each text on a line of its own; an empty handle when there are none.
Error Join(const std::vector<Error>& errs);

// True when `target` (a sentinel) is `err` or any error it wraps.
bool Is(const Error& err, const Error& target);

// The first payload of type T in the chain (depth first, in cause order).
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const T* p = err.PayloadIf<T>()) return p;
  for (const Error& cause : err.Causes()) {
    if (const T* p = As<T>(cause)) return p;
  }
  return nullptr;
}

}  // namespace rarada::base
