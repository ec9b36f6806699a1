// The JSON form of one answer's body, decoded the first time an assertion
// or an extraction asks for it and then given to every later one that
// reads the same answer.
#pragma once

#include "addon/assertion/response.h"
#include "addon/jsonpath/document.h"
#include "base/error.h"

namespace rarada::addon::assertion {

// "body larger than 1048576 bytes": the body was cut at kMaxBodyBytes.
const base::Error& BodyTooLarge();

// It holds no reference to the answer: it may travel with it (moved, not
// copied), and every call must name the same answer.
class LazyJson {
 public:
  LazyJson() = default;
  LazyJson(LazyJson&&) noexcept = default;
  LazyJson& operator=(LazyJson&&) noexcept = default;
  LazyJson(const LazyJson&) = delete;
  LazyJson& operator=(const LazyJson&) = delete;

  // The decoded document of `resp` (valid while this object lives and is
  // not moved) or the reason; the body is decoded on the first call only.
  base::Expected<const jsonpath::Document*> Get(const Response& resp);

 private:
  bool done_ = false;
  jsonpath::Document value_;
  base::Error err_;
};

}  // namespace rarada::addon::assertion
