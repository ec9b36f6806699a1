#include "addon/logwatch/config.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "addon/schema.h"
#include "param/declared.h"
#include "base/text.h"

namespace rarada::addon::logwatch {

namespace {

// A present value below `floor` fails with `message`; an absent one keeps
// the default already in `out`.
base::Expected<void> ReadCount(const param::Declared& params, std::string_view key, std::int64_t floor,
                               std::string_view message, std::int64_t& out) {
  auto read = param::Int(params, key);
  if (read.err) return base::Fail(read.err);
  if (!read.present) return {};
  if (read.value < floor) return base::Fail(std::string(message));
  out = read.value;
  return {};
}

}  // namespace

const Schema& ParamSchema() {
  static const Schema schema{
      {.name = "path",
       .summary = "absolute path to the log file to watch",
       .required = true,
       .default_value = "",
       .reader = param::Reader::kString},
      {.name = "pattern",
       .summary = "RE2 pattern a line must match to count as a match",
       .required = true,
       .default_value = "",
       .reader = param::Reader::kString},
      {.name = "warn_at",
       .summary = "match count at which the check turns degraded",
       .default_value = "1",
       .reader = param::Reader::kInt},
      {.name = "down_at",
       .summary = "match count at which the check turns down",
       .default_value = "0 (never down)",
       .reader = param::Reader::kInt},
      {.name = "max_bytes",
       .summary = "most the check scans in one run",
       .default_value = "4194304 (4 MiB)",
       .reader = param::Reader::kInt},
      {.name = "initial_tail",
       .summary = "most a cold start scans from the end of the file",
       .default_value = "262144 (256 KiB)",
       .reader = param::Reader::kInt},
  };
  return schema;
}

base::Expected<Config> ParseConfig(const base::ValueMap& with) {
  const param::Declared params = ParamSchema().Of(with);
  Config cfg;
  auto path = param::String(params, "path");
  if (path.err) return base::Fail(path.err);
  if (path.value.empty()) return base::Fail("param path: required");
  if (path.value[0] != '/') return base::Fail(fmt::format("param path: {} is not absolute", base::Quote(path.value)));
  cfg.path = std::move(path.value);

  auto pattern = param::String(params, "pattern");
  if (pattern.err) return base::Fail(pattern.err);
  if (pattern.value.empty()) return base::Fail("param pattern: required");
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern.value, options);
  if (!re->ok()) return base::Fail(fmt::format("param pattern: {}", re->error()));
  cfg.pattern = std::move(re);
  cfg.pattern_text = std::move(pattern.value);

  if (auto ok = ReadCount(params, "warn_at", 0, "param warn_at: negative", cfg.warn_at); !ok) {
    return base::Fail(ok.error());
  }
  if (auto ok = ReadCount(params, "down_at", 0, "param down_at: negative", cfg.down_at); !ok) {
    return base::Fail(ok.error());
  }
  if (auto ok = ReadCount(params, "max_bytes", 1, "param max_bytes: want a positive integer", cfg.max_bytes); !ok) {
    return base::Fail(ok.error());
  }
  if (cfg.max_bytes > kMaxWindowBytes) {
    return base::Fail(fmt::format("param max_bytes: at most {}", kMaxWindowBytes));
  }
  if (auto ok = ReadCount(params, "initial_tail", 0, "param initial_tail: negative", cfg.initial_tail); !ok) {
    return base::Fail(ok.error());
  }
  if (auto unknown = params.RejectUnknown(); !unknown) {
    return base::Fail(unknown.error());
  }
  return cfg;
}

}  // namespace rarada::addon::logwatch
