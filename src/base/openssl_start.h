// For a library that starts OpenSSL itself at its own initialisation
// (libcurl's global init): starting it through our loader first keeps the
// process's OpenSSL started one way, whichever library comes first.
#pragma once

namespace rarada::base {

// Opens libcrypto, if no call has yet, and starts it; a missing libcrypto
// ends the process as any first OpenSSL call does. Call it only once a
// library that needs libcrypto has loaded, so it is known to be there.
void StartOpenSsl();

}  // namespace rarada::base
