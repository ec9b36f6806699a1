#include "tests/support/test_smtpd.h"

#include "base/fs.h"
#include "base/text.h"
#include "tests/support/file_text.h"

namespace rarada::testing {

namespace {

constexpr const char* kScript = R"PY(
import asyncio, logging, os, ssl, sys
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

mode, record, certfile, keyfile, exclude, user, password = sys.argv[1:8]
logging.basicConfig(filename=record, level=logging.DEBUG, format="%(name)s %(message)s")
peer_log = logging.getLogger("peer")

def authenticator(server, session, envelope, mechanism, auth_data):
    peer_log.info("authenticator %s %s", mechanism, auth_data.login.decode())
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login == user.encode()
          and auth_data.password == password.encode())
    return AuthResult(success=ok, handled=False)

class Handler:
    pass

async def main():
    context = None
    if mode != "plain":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        # Whatever certificate the test made is served: judging it is the client's part.
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        context.load_cert_chain(certfile, keyfile)
    loop = asyncio.get_running_loop()
    def factory():
        return SMTP(Handler(), hostname="mx.test", loop=loop,
                    tls_context=context if mode == "starttls" else None,
                    authenticator=authenticator,
                    auth_require_tls=(mode != "implicit"),
                    auth_exclude_mechanism=[m for m in exclude.split(",") if m])
    server = await loop.create_server(factory, "127.0.0.1", 0, ssl=context if mode == "implicit" else None)
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Future()

asyncio.run(main())
)PY";

}  // namespace

base::Expected<std::unique_ptr<TestSmtpd>> TestSmtpd::Start(const SmtpdOptions& options) {
  // The files go beside the peer's own; the directory outlives nothing.
  TempDir files("rarada-smtpd");
  const std::string cert = files.path() + "/cert.pem";
  const std::string key = files.path() + "/key.pem";
  if (!WriteTextFile(cert, options.leaf.cert_pem + options.leaf.chain_pem) ||
      !WriteTextFile(key, options.leaf.key_pem)) {
    return base::Fail("smtpd: cannot write the certificate files");
  }
  auto record_dir = std::make_unique<TempDir>("rarada-smtpd-record");
  const std::string record = record_dir->path() + "/record.log";
  auto peer = PythonPeer::Start(kScript, {options.mode, record, cert, key, base::Join(options.exclude_mechanisms, ","),
                                          options.user, options.password});
  if (!peer) return base::Fail(peer.error());
  return std::unique_ptr<TestSmtpd>(new TestSmtpd(std::move(*peer), std::move(record_dir)));
}

std::string TestSmtpd::Record() const {
  auto text = rarada::testing::FileText(record_dir_->path() + "/record.log");
  return text ? *text : "";
}

}  // namespace rarada::testing
