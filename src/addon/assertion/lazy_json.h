// The JSON form of one answer's body, decoded the first time an assertion
// asks for it and then given to every later one of the same evaluation.
#pragma once

#include "addon/assertion/response.h"
#include "addon/jsonpath/document.h"
#include "base/error.h"

namespace rarada::addon::assertion {

// The body of `resp` as one JSON document, or the reason it is none:
// "body larger than 1048576 bytes" for a cut body, "body is not JSON".
base::Expected<jsonpath::Document> DecodeBody(const Response& resp);

// "body larger than 1048576 bytes": the body was cut at kMaxBodyBytes.
const base::Error& BodyTooLarge();

class LazyJson {
 public:
  explicit LazyJson(const Response& resp) : resp_(resp) {}
  LazyJson(const LazyJson&) = delete;
  LazyJson& operator=(const LazyJson&) = delete;

  // The decoded document (valid while this object lives) or the reason;
  // the body is decoded on the first call only.
  base::Expected<const jsonpath::Document*> Get();

 private:
  const Response& resp_;
  bool done_ = false;
  jsonpath::Document value_;
  base::Error err_;
};

}  // namespace rarada::addon::assertion
