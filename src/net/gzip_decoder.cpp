#include "net/gzip_decoder.h"

#include <zlib.h>

#include <array>
#include <string>

namespace rarada::net {

struct GzipDecoder::Impl {
  z_stream z{};
  bool ready = false;       // inflateInit2 succeeded
  bool in_member = false;   // bytes of a member were taken and its end not reached
  bool broken = false;
};

GzipDecoder::GzipDecoder() : impl_(std::make_unique<Impl>()) {
  // 16 + MAX_WBITS: the gzip wrapper only, neither zlib's nor raw deflate.
  impl_->ready = inflateInit2(&impl_->z, 16 + MAX_WBITS) == Z_OK;
}

GzipDecoder::~GzipDecoder() {
  if (impl_->ready) inflateEnd(&impl_->z);
}

base::Expected<bool> GzipDecoder::Write(std::string_view encoded, const Sink& sink) {
  Impl& d = *impl_;
  if (!d.ready) return base::Fail("gzip: the decoder could not be made");
  if (d.broken) return base::Fail("gzip: invalid data");
  std::array<unsigned char, 16384> out;
  d.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data()));
  d.z.avail_in = static_cast<uInt>(encoded.size());
  while (d.z.avail_in > 0) {
    if (!d.in_member) {
      // A further member follows the last one's end.
      if (inflateReset(&d.z) != Z_OK) return base::Fail("gzip: the decoder could not be reset");
      d.in_member = true;
    }
    d.z.next_out = out.data();
    d.z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&d.z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      d.broken = true;
      return base::Fail(std::string("gzip: ") + (d.z.msg != nullptr ? d.z.msg : "invalid data"));
    }
    std::size_t produced = out.size() - d.z.avail_out;
    if (produced > 0 && !sink(std::string_view(reinterpret_cast<const char*>(out.data()), produced))) return false;
    if (rc == Z_STREAM_END) d.in_member = false;
    if (rc == Z_BUF_ERROR && produced == 0) break;  // wants more input than there is
  }
  return true;
}

base::Expected<void> GzipDecoder::Finish() const {
  if (impl_->broken) return base::Fail("gzip: invalid data");
  if (impl_->in_member) return base::Fail("gzip: unexpected EOF");
  return {};
}

}  // namespace rarada::net
