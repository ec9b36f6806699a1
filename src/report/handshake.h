// The version handshake: the transport every request to the zarn goes
// through. It names the agent in the User-Agent, watches the server's version
// headers (warning at most once a day), and turns a 426 into a hold: for 15
// minutes every request fails at once with the same OutdatedError without
// being sent, then a single probe decides whether the hold ends.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/value.h"
#include "net/http.h"
#include "report/outdated_error.h"
#include "report/version.h"

namespace rarada::report {

// How long a hold refuses requests before the next probe may go out.
inline constexpr base::Duration kHoldPeriod = std::chrono::minutes(15);
// How far apart two warnings about the same version trouble are.
inline constexpr base::Duration kWarnEvery = std::chrono::hours(24);
// The part of a 426 answer's body that is kept.
inline constexpr std::size_t kMaxOutdatedBodyBytes = 8192;

// A server below `supported` still works but is warned about; one below
// `required` is refused like an outdated agent.
struct ZarnMinimums {
  ZarnVersion supported{};
  ZarnVersion required{};
};
// This build's minimums, parsed once.
const ZarnMinimums& BuiltInMinimums();

class Handshake final : public net::HttpTransport {
 public:
  // `clock` must outlive the handshake. Until SetLogger, the handshake logs
  // key=value lines on standard error at Info and above.
  Handshake(std::shared_ptr<net::HttpTransport> base, base::Clock& clock,
            const ZarnMinimums& minimums = BuiltInMinimums());

  // A refused request yields the held OutdatedError (the same error object
  // for every refusal) and never reaches `base`. A 426 answer comes back as
  // an answer, its body cut to kMaxOutdatedBodyBytes.
  base::Expected<net::HttpResponse> RoundTrip(const base::Context& ctx, const net::HttpRequest& request) override;
  // The same for a request the caller gives up: its body is sent as it is,
  // never copied to add the User-Agent.
  base::Expected<net::HttpResponse> RoundTrip(const base::Context& ctx, net::HttpRequest&& request);

  void SetLogger(base::Logger log);

 private:
  // The held error when the request is refused; none lets it through.
  std::optional<base::Error> Admit();
  void Hold(OutdatedError outdated);
  void ObserveNoVerdict();
  void ObserveAnswer(const net::HttpHeaders& headers);

  const std::shared_ptr<net::HttpTransport> base_;
  base::Clock& clock_;
  const ZarnMinimums minimums_;
  const std::string agent_version_;
  const std::string user_agent_;

  std::mutex mu_;
  base::Logger log_;
  // On the monotonic clock: a step of the wall clock neither ends a hold
  // early nor stretches it, nor brings a warning back or keeps one away.
  std::string warned_min_;
  std::optional<base::MonoTime> warned_at_;
  std::optional<base::MonoTime> zarn_warned_at_;
  base::Error held_;  // empty: not held
  base::MonoTime held_until_{};
  bool probing_ = false;
};

}  // namespace rarada::report
