// The timing record of one exchange. The network reports lookups and
// connection attempts through the request's trace hooks; each answer adds
// the connection that carried it, its TLS handshake and its first byte.
// Every later occurrence of a phase overwrites the earlier one, so after
// redirects each value describes the latest.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/duration.h"
#include "net/http.h"
#include "net/trace.h"

namespace rarada::addon::httpcheck {

class Tracer {
 public:
  // Stamps on `clock`, which must outlive the tracer.
  explicit Tracer(base::Clock& clock) : clock_(&clock) {}

  // Hooks that stamp this tracer; it must outlive every request using them.
  std::shared_ptr<const net::TraceHooks> Hooks();
  // One answer of the chain, whose request was sent at `sent`.
  void Answered(base::MonoTime sent, const net::HttpResponse& response);

  // From `start` to the first byte of the latest answer; 0 without one.
  base::Duration Ttfb(base::MonoTime start) const;
  std::map<std::string, double> Metrics(base::MonoTime start, base::MonoTime end, std::size_t body_bytes) const;

 private:
  struct Phase {
    base::MonoTime start{};
    base::MonoTime done{};
  };
  static bool Complete(const Phase& p) {
    return p.start != base::MonoTime{} && p.done != base::MonoTime{} && p.done >= p.start;
  }

  base::MonoTime Now() const { return clock_->MonoNow(); }

  base::Clock* clock_;
  mutable std::mutex mu_;
  Phase dns_;
  std::map<std::string, Phase> dials_;
  std::string served_addr_;
  Phase handshake_;
  base::MonoTime first_byte_{};
};

}  // namespace rarada::addon::httpcheck
