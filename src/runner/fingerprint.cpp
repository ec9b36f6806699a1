#include "runner/fingerprint.h"

#include <fmt/format.h>

#include "base/hash.h"
#include "base/json_writer.h"
#include "base/value.h"

namespace rarada::runner {

Fingerprint FingerprintOf(const config::Check& check, base::WallTime now, std::uint64_t nonce) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("id").String(check.id);
  w.Key("addon").String(check.addon);
  w.Key("with").Write(base::Value(check.with));
  w.Key("interval").Int(check.interval.count());
  w.Key("sample_interval").Int(check.sample_interval.count());
  w.Key("timeout").Int(check.timeout.count());
  w.Key("report").String(check.report);
  w.Key("down_level").Int(check.down_level);
  if (std::string digest = check.env.Digest(); !digest.empty()) w.Key("env").String(digest);
  w.EndObject();
  base::Expected<std::string> encoded = w.Finish();
  if (!encoded) {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    return base::Sha256(fmt::format("unencodable:{}:{}#{}", check.id, nanos, nonce));
  }
  return base::Sha256(*encoded);
}

}  // namespace rarada::runner
