#include "addon/domainexpiry/bootstrap.h"


#include <fmt/format.h>

#include "base/json_reader.h"
#include "base/text.h"
#include "net/url.h"

namespace rarada::addon::domainexpiry {

namespace {

constexpr std::size_t kMaxBootstrap = 2u << 20;

// A list of texts, as each element of a service must be.
base::Expected<std::vector<std::string>> Texts(const base::Value& value) {
  std::vector<std::string> out;
  if (value.IsNull()) return out;
  if (!value.IsList()) return base::Fail("a service element is not a list");
  for (const base::Value& item : value.AsList()) {
    if (!item.IsString()) return base::Fail("a service element holds a non-text");
    out.push_back(item.AsString());
  }
  return out;
}

}  // namespace

std::optional<std::string> ServiceFor(const Bootstrap& bootstrap, std::string_view domain) {
  for (std::string_view rest = domain;;) {
    if (auto it = bootstrap.find(rest); it != bootstrap.end()) return it->second;
    std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(dot + 1);
  }
}

std::string FirstHttps(const std::vector<std::string>& urls) {
  for (const std::string& text : urls) {
    auto url = net::ParseUrl(text);
    if (url && url->scheme == "https" && !url->Hostname().empty()) return text;
  }
  return "";
}

base::Expected<Bootstrap> ParseBootstrap(std::string_view body) {
  auto decode = [](const std::string& why) { return base::Fail("decode: " + why); };
  auto doc = base::ParseJsonValue(body);
  if (!doc) return decode(doc.error().Text());
  if (!doc->IsMap()) return decode("the file is not a JSON object");
  Bootstrap out;
  auto services = doc->AsMap().find("services");
  if (services != doc->AsMap().end() && !services->second.IsNull()) {
    if (!services->second.IsList()) return decode("\"services\" is not a list");
    for (const base::Value& service : services->second.AsList()) {
      if (service.IsNull()) continue;
      if (!service.IsList()) return decode("a service is not a list");
      std::vector<std::vector<std::string>> elements;
      for (const base::Value& element : service.AsList()) {
        auto texts = Texts(element);
        if (!texts) return decode(texts.error().Text());
        elements.push_back(std::move(*texts));
      }
      if (elements.size() < 2) continue;
      const std::string url = FirstHttps(elements[1]);
      if (url.empty()) continue;
      for (const std::string& suffix : elements[0]) out[base::AsciiLower(suffix)] = url;
    }
  }
  if (out.empty()) return base::Fail("no services");
  return out;
}

base::Expected<Bootstrap> FetchBootstrap(const base::Context& ctx, const RegistryClient& client,
                                         const std::string& url) {
  if (auto parsed = net::ParseUrl(url); !parsed) return base::Fail(base::Wrap("request", parsed.error()));
  auto response = client.Get(ctx, url, "", kMaxBootstrap);
  if (!response) return base::Fail(response.error());
  if (response->status != 200) return base::Fail(fmt::format("status {}", response->status));
  if (response->body_truncated) {
    return base::Fail(fmt::format("decode: the file is cut at {} bytes", kMaxBootstrap));
  }
  return ParseBootstrap(response->body);
}

}  // namespace rarada::addon::domainexpiry
