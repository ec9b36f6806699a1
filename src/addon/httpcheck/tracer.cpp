#include "addon/httpcheck/tracer.h"

#include "metric/metric.h"

namespace rarada::addon::httpcheck {

std::shared_ptr<const net::TraceHooks> Tracer::Hooks() {
  auto hooks = std::make_shared<net::TraceHooks>();
  hooks->dns_start = [this](const std::string&) {
    const base::MonoTime now = Now();
    std::lock_guard lock(mu_);
    dns_ = {now, {}};
  };
  hooks->dns_done = [this](const std::string&, const std::vector<net::IpAddress>&, const base::Error&) {
    const base::MonoTime now = Now();
    std::lock_guard lock(mu_);
    dns_.done = now;
  };
  hooks->connect_start = [this](const std::string&, const std::string& addr) {
    const base::MonoTime now = Now();
    std::lock_guard lock(mu_);
    dials_[addr] = {now, {}};
  };
  hooks->connect_done = [this](const std::string&, const std::string& addr, const base::Error& err) {
    if (err) return;
    const base::MonoTime now = Now();
    std::lock_guard lock(mu_);
    dials_[addr].done = now;
  };
  return hooks;
}

void Tracer::Answered(base::MonoTime sent, const net::HttpResponse& response) {
  std::lock_guard lock(mu_);
  if (!response.remote_address.empty()) served_addr_ = response.remote_address;
  const net::HttpTimings& t = response.timings;
  if (t.tls > base::Duration::zero()) {
    // The handshake follows the connect of the connection that served.
    auto dial = dials_.find(served_addr_);
    base::MonoTime begin = dial != dials_.end() && dial->second.done != base::MonoTime{} ? dial->second.done : sent;
    handshake_ = {begin, begin + t.tls};
  }
  if (t.first_byte > base::Duration::zero()) first_byte_ = sent + t.first_byte;
}

base::Duration Tracer::Ttfb(base::MonoTime start) const {
  std::lock_guard lock(mu_);
  if (first_byte_ == base::MonoTime{}) return base::Duration::zero();
  return first_byte_ - start;
}

std::map<std::string, double> Tracer::Metrics(base::MonoTime start, base::MonoTime end,
                                              std::size_t body_bytes) const {
  std::lock_guard lock(mu_);
  std::map<std::string, double> out;
  auto put = [&](const char* name, const Phase& p) {
    if (Complete(p)) out[name] = metric::Millis(p.done - p.start);
  };
  put("dns_ms", dns_);
  if (!served_addr_.empty()) {
    if (auto it = dials_.find(served_addr_); it != dials_.end()) put("connect_ms", it->second);
  } else {
    const Phase* only = nullptr;
    int complete = 0;
    for (const auto& [addr, phase] : dials_) {
      if (!Complete(phase)) continue;
      ++complete;
      only = &phase;
    }
    if (complete == 1) put("connect_ms", *only);
  }
  put("tls_ms", handshake_);
  if (first_byte_ != base::MonoTime{} && first_byte_ - start > base::Duration::zero()) {
    out["ttfb_ms"] = metric::Millis(first_byte_ - start);
  }
  out["total_ms"] = metric::Millis(end - start);
  out["body_bytes"] = static_cast<double>(body_bytes);
  return out;
}

}  // namespace rarada::addon::httpcheck
