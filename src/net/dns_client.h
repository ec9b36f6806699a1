// A DNS stub client (c-ares) for one record type at a time: either to the
// servers of the host's resolver configuration over plain sockets, or to
// one named server with every UDP and TCP socket it opens made by a
// Network, so that the egress guard judges the server it reaches.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/network.h"

namespace rarada::net {

class DnsChannelPool;

enum class DnsType { kA, kAAAA, kCNAME, kMX, kNS, kTXT };

class DnsClient {
 public:
  // The servers and options of the host's resolver configuration.
  static DnsClient System();
  // Every connection the client opens, UDP or TCP (for a truncated answer),
  // is `network`'s DialContext to `server` ("host:port"), whatever address
  // c-ares meant to reach. With `channels`, which must outlive the client,
  // a channel is borrowed from there and given back after a clean lookup.
  static DnsClient Via(std::shared_ptr<Network> network, std::string server, DnsChannelPool* channels = nullptr);

  // The answer texts, or a DnsError (name not found, timed out, server
  // failures) whose cause is a dial error when no connection opened:
  //   A, AAAA   each address's text (dotted quad, canonical IPv6)
  //   CNAME     the canonical name: the end of the alias chain from the
  //             name, or the name itself when it is no alias; fully qualified
  //   MX, NS    each host, fully qualified; MX in ascending preference
  //   TXT       one text per record, its character-strings joined
  // A name that exists without records of the type gives an empty list and
  // no error. To a named server the name is asked as an absolute name; the
  // system's configuration applies its search list to every type alike,
  // and its hosts file to addresses.
  base::Expected<std::vector<std::string>> Lookup(const base::Context& ctx, std::string_view name,
                                                  DnsType type) const;

 private:
  // One query; `chain_open` tells a canonical name whose chain the answer
  // did not follow to its end.
  base::Expected<std::vector<std::string>> Ask(const base::Context& ctx, std::string_view name, DnsType type,
                                               bool& chain_open) const;

  DnsClient(std::shared_ptr<Network> network, std::string server, DnsChannelPool* channels)
      : network_(std::move(network)), server_(std::move(server)), channels_(channels) {}
  std::shared_ptr<Network> network_;  // null: plain sockets to the system's servers
  std::string server_;
  DnsChannelPool* channels_;  // null: a channel of the lookup's own
};

}  // namespace rarada::net
