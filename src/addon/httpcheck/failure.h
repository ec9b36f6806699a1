// The short detail of a request that got no answer, told by the kind of
// error in its chain, never by its text: a URL or a host name that happens
// to contain "refused" or "certificate" cannot change the verdict.
#pragma once

#include <string>

#include "base/error.h"

namespace rarada::addon::httpcheck {

// "redirected to another origin while carrying a secret": the error a
// redirect hook gives to stop a chain that would carry a secret away.
const base::Error& ErrCrossOrigin();

// "request timed out", "host could not be resolved", "connection refused",
// "TLS certificate rejected", "request failed", or ErrCrossOrigin's text.
std::string RequestFailure(const base::Error& err);

}  // namespace rarada::addon::httpcheck
