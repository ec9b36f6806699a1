// A known_hosts file in OpenSSH's format, judged by our own code: host
// patterns with wildcards and negation, "[host]:port" entries, hashed
// ("|1|salt|hash") entries and @revoked keys. @cert-authority lines are
// read and matched to hosts, but trust no key: libssh 0.10's client cannot
// negotiate a certificate host key, so a host known only through its CA is
// refused with that reason.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rarada::addon::sshcheck {

class KnownHosts {
 public:
  // `text` is the file's content; `name` (its path) begins each problem:
  // "<name>:<line>: <problem>".
  static base::Expected<KnownHosts> Parse(std::string_view text, std::string_view name);

  // Whether `key_blob` (the server's public key in its wire form) is the key
  // known for `address` ("host:port"): a revoked key, a host with no entry
  // and a host whose entries hold other keys each give their own error.
  base::Expected<void> Check(std::string_view address, std::string_view key_blob) const;

  // The host-key algorithms of the keys known for `address`, in file order
  // and without repeats, so the handshake can ask for a key the file holds.
  std::vector<std::string> AlgorithmsFor(std::string_view address) const;

 private:
  struct Pattern {
    bool negated = false;
    bool hashed = false;
    std::string text;  // lower-case "host" or "[host]:port" with wildcards; for a hashed one the digest
    std::string salt;  // hashed only
  };
  struct Entry {
    std::vector<Pattern> patterns;
    std::string blob;
    std::string key_type;  // the type named inside the blob
    int line = 0;
  };

  bool Matches(const Entry& entry, const std::string& host_text) const;

  std::string name_;
  std::vector<Entry> hosts_;
  std::vector<Entry> revoked_;
  std::vector<Entry> authorities_;
};

// The text known_hosts files write for an address: "host" on port 22, else
// "[host]:port"; the host in lower case.
std::string KnownHostsName(std::string_view address);

}  // namespace rarada::addon::sshcheck
