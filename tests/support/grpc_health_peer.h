// A real gRPC server (Debian's python3-grpcio) serving the health service's
// Check method through a generic handler, its messages encoded by hand:
// each known service answers its serving status, any other NOT_FOUND.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "tests/support/python_peer.h"
#include "tests/support/test_ca.h"

namespace rarada::testing {

// `statuses` maps a service name ("" for the whole server) to the serving
// status number it answers; a negative number -N instead ends the call with
// gRPC status N and the message "caf\u00e9 100% down", which grpcio
// percent-encodes on the wire. With a `leaf` the server speaks TLS only.
base::Expected<std::unique_ptr<PythonPeer>> StartGrpcHealthPeer(const std::map<std::string, int>& statuses,
                                                                 const PemPair* leaf = nullptr);

}  // namespace rarada::testing
