#include "sensor/pressure/psi.h"

#include <vector>

#include "base/format.h"
#include "base/strconv.h"
#include "base/text.h"

namespace rarada::sensor::pressure {
namespace {

constexpr std::size_t kMaxLine = 64 * 1024;

base::Expected<void> ParseField(std::string_view field, Sample& sample) {
  const std::size_t eq = field.find('=');
  if (eq == std::string_view::npos) return base::Fail("malformed PSI value");
  const std::string_view name = field.substr(0, eq);
  const std::string_view value = field.substr(eq + 1);
  if (name == "total") {
    auto n = base::ParseUint64(value);
    if (!n) return base::Fail(base::Errorf("invalid PSI {}: {}", name, n.error()));
    sample.total = *n;
    return {};
  }
  double* avg = name == "avg10"    ? &sample.avg10
                : name == "avg60"  ? &sample.avg60
                : name == "avg300" ? &sample.avg300
                                   : nullptr;
  if (avg == nullptr) return base::Fail("unknown PSI field " + base::Quote(name));
  auto f = base::ParseFloat64(value);
  if (!f) return base::Fail(base::Errorf("invalid PSI {}: {}", name, f.error()));
  *avg = *f;
  return {};
}

}  // namespace

base::Expected<std::map<std::string, Sample>> ParsePSI(std::string_view resource, std::string_view data) {
  std::map<std::string, Sample> samples;
  bool any_line = false;
  while (!data.empty()) {
    std::size_t end = data.find('\n');
    std::string_view line = data.substr(0, end);
    data = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);
    if (line.size() > kMaxLine) return base::Fail("PSI line too long");
    if (line.ends_with('\r')) line.remove_suffix(1);
    any_line = true;

    const std::vector<std::string_view> fields = base::Fields(line);
    if (fields.size() != 5) return base::Fail("malformed PSI line");
    if (fields[0] != "some" && fields[0] != "full") return base::Fail("invalid PSI class");
    Sample sample;
    sample.resource = resource;
    sample.stall_class = fields[0];
    for (std::size_t i = 1; i < fields.size(); ++i) {
      if (auto parsed = ParseField(fields[i], sample); !parsed) return base::Fail(parsed.error());
    }
    samples[sample.stall_class] = std::move(sample);
  }
  if (!any_line) return base::Fail("empty PSI data");
  return samples;
}

}  // namespace rarada::sensor::pressure
