// The settings of one `sshcheck` check, read from its `with:` map.
#pragma once

#include <re2/re2.h>

#include "addon/schema.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/value.h"
#include "net/host_port.h"

namespace rarada::addon::sshcheck {

struct Config {
  std::string address;  // "host:port", the port filled in; what known_hosts judges
  std::string host;     // the host part of `address`, without brackets
  std::string user;
  std::string key_file;     // as written: no "~" expansion
  std::string known_hosts;  // "~" expanded; empty when no home directory was found
  std::string command;      // empty: log in only
  std::int64_t expect_exit_code = 0;
  std::shared_ptr<const re2::RE2> expect_output;  // null: any output
  base::Duration max_command{0};                  // 0: no budget
};

// The home directory, or why it cannot be named.
using HomeFunc = std::function<base::Expected<std::string>()>;
// $HOME, else the password database's entry of the running user.
base::Expected<std::string> ProcessHome();

// "~" alone is the home directory, "~/rest" the rest under it; any other
// path is returned unchanged. No home: "resolve ~: <why>".
base::Expected<std::string> ExpandHome(std::string_view path, const HomeFunc& home);

// Host and port of `address`; `default_port` when the address has none (a
// bracketed IPv6 address loses its brackets). Other split errors unchanged.
base::Expected<net::HostPort> SplitHostPortDefault(std::string_view address, std::string_view default_port);

// The parameters of every check of this kind.
const Schema& ParamSchema();

// The settings, or the first problem.
base::Expected<Config> ParseConfig(const base::ValueMap& params, const HomeFunc& home = ProcessHome);

}  // namespace rarada::addon::sshcheck
