#include "tests/support/grpc_health_peer.h"

namespace rarada::testing {

namespace {

constexpr const char* kScript = R"PY(
import os, sys, tempfile
from concurrent import futures

if len(sys.argv) > 2:
    # grpcio takes the system's OpenSSL and its security level; whatever
    # certificate the test made is served, as judging it is the client's part.
    conf = tempfile.NamedTemporaryFile("w", suffix=".cnf", delete=False)
    conf.write("openssl_conf = c\n[c]\nssl_conf = s\n[s]\nsystem_default = d\n[d]\n"
               "CipherString = DEFAULT:@SECLEVEL=0\n")
    conf.close()
    os.environ["OPENSSL_CONF"] = conf.name
import grpc

statuses = {}
for pair in sys.argv[1].split(","):
    if pair:
        name, _, number = pair.rpartition("=")
        statuses[name] = int(number)
certfile = sys.argv[2] if len(sys.argv) > 2 else None
keyfile = sys.argv[3] if len(sys.argv) > 3 else None

def service_of(message):
    # HealthCheckRequest field 1; the tests' names are shorter than 128 bytes.
    if len(message) >= 2 and message[0] == 0x0A:
        return message[2:2 + message[1]].decode()
    return ""

def check(request, context):
    service = service_of(request)
    if service not in statuses:
        context.abort(grpc.StatusCode.NOT_FOUND, "unknown service")
    if statuses[service] < 0:
        code = next(c for c in grpc.StatusCode if c.value[0] == -statuses[service])
        context.abort(code, "caf\u00e9 100% down")
    return bytes([0x08, statuses[service]])

class Health(grpc.GenericRpcHandler):
    def service(self, details):
        if details.method == "/grpc.health.v1.Health/Check":
            return grpc.unary_unary_rpc_method_handler(check)
        return None

server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
server.add_generic_rpc_handlers((Health(),))
if certfile:
    with open(certfile, "rb") as f:
        cert = f.read()
    with open(keyfile, "rb") as f:
        key = f.read()
    port = server.add_secure_port("127.0.0.1:0", grpc.ssl_server_credentials([(key, cert)]))
    os.unlink(conf.name)  # read by now: the credentials made a TLS context
else:
    port = server.add_insecure_port("127.0.0.1:0")
server.start()
print(port, flush=True)
server.wait_for_termination()
)PY";

}  // namespace

base::Expected<std::unique_ptr<PythonPeer>> StartGrpcHealthPeer(const std::map<std::string, int>& statuses,
                                                                 const PemPair* leaf) {
  std::string table;
  for (const auto& [name, status] : statuses) {
    if (!table.empty()) table += ",";
    table += name + "=" + std::to_string(status);
  }
  if (leaf == nullptr) return PythonPeer::Start(kScript, {table});
  // The server has read the key files before it prints its port, so they
  // may go with this function.
  TempDir files("rarada-grpc-cert");
  const std::string cert = files.path() + "/cert.pem";
  const std::string key = files.path() + "/key.pem";
  if (!WriteTextFile(cert, leaf->cert_pem + leaf->chain_pem) || !WriteTextFile(key, leaf->key_pem)) {
    return base::Fail("grpc health peer: cannot write the key files");
  }
  return PythonPeer::Start(kScript, {table, cert, key});
}

}  // namespace rarada::testing
