#include "addon/sshcheck/config.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "addon/schema.h"
#include "param/declared.h"
#include "base/text.h"

namespace rarada::addon::sshcheck {

base::Expected<std::string> ProcessHome() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  // A service started without $HOME still has an entry of its own.
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return base::Fail("$HOME is not defined");
}

base::Expected<std::string> ExpandHome(std::string_view path, const HomeFunc& home) {
  if (path != "~" && !base::HasPrefix(path, "~/")) return std::string(path);
  auto dir = home();
  if (!dir) return base::Fail(base::Wrap("resolve ~", dir.error()));
  if (path == "~") return *dir;
  std::string rest(path.substr(2));
  if (rest.empty()) return *dir;
  return base::HasSuffix(*dir, "/") ? *dir + rest : *dir + "/" + rest;
}

base::Expected<net::HostPort> SplitHostPortDefault(std::string_view address, std::string_view default_port) {
  auto split = net::SplitHostPort(address);
  if (split) return split;
  const auto* why = base::As<net::AddrError>(split.error());
  if (why == nullptr || why->why != "missing port in address") return base::Fail(split.error());
  std::string host(address);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return net::HostPort{std::move(host), std::string(default_port)};
}

const Schema& ParamSchema() {
  static const Schema schema{
      {.name = "address",
       .summary = "host:port to connect to (port defaults to 22)",
       .required = true,
       .reader = param::Reader::kString},
      {.name = "user", .summary = "SSH username", .required = true, .reader = param::Reader::kString},
      {.name = "key_file",
       .summary = "path to a private key file (never key material)",
       .required = true,
       .reader = param::Reader::kString},
      {.name = "known_hosts",
       .summary = "known_hosts file to verify the host key against",
       .default_value = "~/.ssh/known_hosts",
       .reader = param::Reader::kString},
      {.name = "command", .summary = "command to run after login", .reader = param::Reader::kString},
      {.name = "expect_exit_code",
       .summary = "exit code the command must return",
       .default_value = "0",
       .reader = param::Reader::kInt},
      {.name = "expect_output", .summary = "regex the command's output must match", .reader = param::Reader::kString},
      {.name = "max_command",
       .summary = "command time above which the check is degraded",
       .reader = param::Reader::kDuration},
  };
  return schema;
}

base::Expected<Config> ParseConfig(const base::ValueMap& with, const HomeFunc& home) {
  const param::Declared params = ParamSchema().Of(with);
  Config cfg;
  auto default_known_hosts = ExpandHome("~/.ssh/known_hosts", home);
  if (default_known_hosts) cfg.known_hosts = *default_known_hosts;

  auto address = param::String(params, "address");
  if (address.err) return base::Fail(address.err);
  if (address.value.empty()) return base::Fail("param address: required");
  auto split = SplitHostPortDefault(address.value, "22");
  if (!split) return base::Fail(base::Wrap("param address", split.error()));
  cfg.host = split->host;
  cfg.address = net::JoinHostPort(split->host, split->port);

  auto user = param::String(params, "user");
  if (user.err) return base::Fail(user.err);
  if (user.value.empty()) return base::Fail("param user: required");
  cfg.user = user.value;

  auto key_file = param::String(params, "key_file");
  if (key_file.err) return base::Fail(key_file.err);
  if (key_file.value.empty()) return base::Fail("param key_file: required");
  cfg.key_file = key_file.value;

  auto known_hosts = param::String(params, "known_hosts");
  if (known_hosts.err) return base::Fail(known_hosts.err);
  if (!known_hosts.value.empty()) {
    auto expanded = ExpandHome(known_hosts.value, home);
    if (!expanded) return base::Fail(base::Wrap("param known_hosts", expanded.error()));
    cfg.known_hosts = *expanded;
  }

  auto command = param::String(params, "command");
  if (command.err) return base::Fail(command.err);
  cfg.command = command.value;

  auto exit_code = param::Int(params, "expect_exit_code");
  if (exit_code.err) return base::Fail(exit_code.err);
  cfg.expect_exit_code = exit_code.value;

  auto output = param::String(params, "expect_output");
  if (output.err) return base::Fail(output.err);
  if (!output.value.empty()) {
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_shared<const re2::RE2>(output.value, options);
    if (!re->ok()) return base::Fail(fmt::format("param expect_output: error parsing regexp: {}", re->error()));
    cfg.expect_output = std::move(re);
  }

  auto max_command = param::Duration(params, "max_command");
  if (max_command.err) return base::Fail(max_command.err);
  if (max_command.present && max_command.value < base::Duration::zero()) {
    return base::Fail("param max_command: negative");
  }
  cfg.max_command = max_command.value;

  if (cfg.command.empty() && (exit_code.present || cfg.expect_output || max_command.present)) {
    return base::Fail("param command: required when expect_exit_code, expect_output, or max_command is set");
  }

  if (auto unknown = params.RejectUnknown(); !unknown) {
    return base::Fail(unknown.error());
  }
  return cfg;
}

}  // namespace rarada::addon::sshcheck
