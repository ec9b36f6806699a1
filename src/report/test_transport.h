// A scripted HTTP transport for the zarn client's tests: it records every
// request and answers each with the next scripted step, or with a handler
// that may hold the request (to keep it in flight).
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "net/http.h"

namespace rarada::report::testing_support {

// The zarn the client tests talk to, and a credential of each kind.
inline const std::string kBase = "https://zarn.test";
inline const std::string kIngest = "ing_test";
inline const std::string kAgent = "agt_test";
inline const std::string kFleet = "flt_test";

// An answer's headers with the zarn's version, which every real answer
// carries.
inline net::HttpHeaders Versioned(net::HttpHeaders more = {}) {
  more.emplace_back("X-Quorlane-Version", "2.7.0");
  return more;
}

inline net::HttpResponse Answer(int status, std::string body = "", net::HttpHeaders headers = {}) {
  net::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// An answer whose head arrived and whose body then broke off after `body`.
inline net::HttpResponse AnswerCut(int status, std::string body, net::HttpHeaders headers = {}) {
  net::HttpResponse r = Answer(status, std::move(body), std::move(headers));
  r.body_error = base::Error::New("http: transfer closed with outstanding read data remaining");
  return r;
}

class ScriptedTransport final : public net::HttpTransport {
 public:
  using Handler = std::function<base::Expected<net::HttpResponse>(const base::Context&, const net::HttpRequest&)>;

  void Push(net::HttpResponse answer) {
    Push([answer](const base::Context&, const net::HttpRequest&) -> base::Expected<net::HttpResponse> {
      return answer;
    });
  }
  void PushFailure(base::Error err) {
    Push([err](const base::Context&, const net::HttpRequest&) -> base::Expected<net::HttpResponse> {
      return base::Fail(err);
    });
  }
  void Push(Handler handler) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(handler));
  }

  // A body source is read out as a real transport would send it, and kept
  // in the recorded request's `body`; one that fails fails the request.
  base::Expected<net::HttpResponse> RoundTrip(const base::Context& ctx, const net::HttpRequest& request) override {
    net::HttpRequest seen = request;
    base::Error unreadable = ReadSource(seen);
    Handler step;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(seen);
      if (unreadable) return base::Fail(unreadable);
      if (steps_.empty()) return base::Fail("scripted transport: no answer scripted");
      step = std::move(steps_.front());
      steps_.pop_front();
    }
    return step(ctx, request);
  }

  std::vector<net::HttpRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t Count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }

 private:
  static base::Error ReadSource(net::HttpRequest& request) {
    if (request.body_source == nullptr) return {};
    std::string chunk(4096, '\0');
    while (static_cast<std::int64_t>(request.body.size()) < request.body_length) {
      std::size_t want = static_cast<std::size_t>(
          std::min<std::int64_t>(4096, request.body_length - static_cast<std::int64_t>(request.body.size())));
      auto got = request.body_source->Read(std::span<char>(chunk.data(), want));
      if (!got) return base::Errorf("http: read request body: {}", got.error());
      if (*got == 0) return base::Error::New("http: read request body: the body ended");
      request.body.append(chunk.data(), *got);
    }
    return {};
  }

  mutable std::mutex mu_;
  std::deque<Handler> steps_;
  std::vector<net::HttpRequest> requests_;
};

}  // namespace rarada::report::testing_support
