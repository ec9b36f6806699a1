#include "addon/assertion/lazy_json.h"

#include <fmt/format.h>

namespace rarada::addon::assertion {

const base::Error& BodyTooLarge() {
  static const base::Error err = base::Error::New(fmt::format("body larger than {} bytes", kMaxBodyBytes));
  return err;
}

namespace {

// The body of `resp` as one JSON document, or the reason it is none:
// "body larger than 1048576 bytes" for a cut body, "body is not JSON".
base::Expected<jsonpath::Document> DecodeBody(const Response& resp) {
  if (resp.truncated) return base::Fail(BodyTooLarge());
  auto doc = jsonpath::Document::Parse(resp.body);
  // The decoder's own reason would name offsets in an answer the user does
  // not see; the detail says only what went wrong.
  if (!doc) return base::Fail("body is not JSON");
  return doc;
}

}  // namespace

base::Expected<const jsonpath::Document*> LazyJson::Get(const Response& resp) {
  if (!done_) {
    done_ = true;
    auto doc = DecodeBody(resp);
    if (doc) {
      value_ = std::move(*doc);
    } else {
      err_ = doc.error();
    }
  }
  if (err_) return base::Fail(err_);
  return &value_;
}

}  // namespace rarada::addon::assertion
