// PEM blocks as they are read from configuration and secrets: the type,
// the header lines and the decoded bytes, with the text before a block
// skipped and the text after it handed back, so callers can walk a chain.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace rarada::net {

struct PemBlock {
  std::string type;                            // "CERTIFICATE", "PRIVATE KEY", ...
  std::map<std::string, std::string> headers;  // "Proc-Type: 4,ENCRYPTED" and the like
  std::string bytes;                           // the decoded body (DER)
};

struct PemDecoded {
  PemBlock block;
  std::string_view rest;  // the input after the block's END line
};

// The first well-formed block of `text`; nothing when there is none (a
// block whose body is not base64 or whose END line is missing is skipped).
std::optional<PemDecoded> DecodePem(std::string_view text);

}  // namespace rarada::net
