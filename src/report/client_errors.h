// How every caller of the zarn client tells its failures apart: retryable
// (spool it, back off), outdated (retryable, with a 15-minute wait),
// cancelled by the caller, or a rejection (everything else; trying again
// will not cure it).
#pragma once

#include <string>

#include "base/duration.h"
#include "base/error.h"

namespace rarada::report {

// A failure worth trying again later.
struct RetryableError {
  int status_code = 0;              // the HTTP status; 0 for a transport failure
  base::Duration retry_after{0};    // the wait the server asked for; 0 when none
  std::string body{};               // the answer body as read, or the failure's text

  // "ingest: status 503" or "ingest: status 503, retry after 30s", on every
  // route alike.
  std::string Text() const;
};
base::Error MakeRetryableError(RetryableError retryable);

// The zarn refused the request for good; `body` is its answer, trimmed.
struct RejectedError {
  std::string route;  // "ingest", "results"
  int status_code = 0;
  std::string body{};

  // "ingest: status 400: <body>"
  std::string Text() const { return TextShowing(body); }
  // The same sentence with the body in the form a caller shows it in.
  std::string TextShowing(std::string_view shown_body) const;
};
base::Error MakeRejectedError(RejectedError rejected);

// The caller's own context ended the request.
struct CancelledError {
  base::Error err;  // the context's error

  // "ingest: request ended by caller: context canceled"
  std::string Text() const;
};
// Wraps `ctx_err`, so base::Is finds the context's own error in the chain.
base::Error MakeCancelledError(base::Error ctx_err);

// "ingest: no ingest token configured"
const base::Error& ErrNoIngestToken();
// "results: no agent token configured"
const base::Error& ErrNoAgentToken();
// "fleet: no fleet token configured"
const base::Error& ErrNoFleetToken();
// "agent heartbeat: the zarn has no such route": the caller falls back to
// sending the heartbeat as an event.
const base::Error& ErrNoHeartbeatRoute();

// True for a RetryableError or an OutdatedError anywhere in the chain.
bool Retryable(const base::Error& err);
// The RetryableError's wait; else 15 minutes for an OutdatedError; else 0.
base::Duration RetryAfter(const base::Error& err);
bool Cancelled(const base::Error& err);
// True when the request got no answer at all (a RetryableError of status 0:
// no connection, or no status line within the bound).
bool Unanswered(const base::Error& err);
bool Outdated(const base::Error& err);
// The error in the chain that carries the OutdatedError (the handshake's
// held error itself), or an empty error.
base::Error HeldError(const base::Error& err);

}  // namespace rarada::report
