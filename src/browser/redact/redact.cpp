#include "browser/redact/redact.h"

#include <algorithm>
#include <set>

#include "base/json_writer.h"
#include "browser/wire/wire.h"
#include "net/url.h"

namespace rarada::browser::redact {
namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::size_t kMinSecretBytes = 4;

bool Escaped(unsigned char b, std::string_view also) {
  return b <= 0x20 || b >= 0x7F || also.find(static_cast<char>(b)) != std::string_view::npos;
}

bool NotURIUnreserved(unsigned char b) { return !IsURIUnreserved(b); }

}  // namespace

bool IsURIUnreserved(unsigned char b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
         std::string_view("-_.!~*'()").find(static_cast<char>(b)) != std::string_view::npos;
}

bool IsURLQueryEscaped(unsigned char b) { return Escaped(b, "\"#<>'"); }

bool IsURLPathEscaped(unsigned char b) { return Escaped(b, "\"#<>?`{}"); }

std::string PercentEncode(std::string_view value, bool (*escape)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (escape(b)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    } else {
      out += c;
    }
  }
  return out;
}

std::string EncodeURIComponent(std::string_view value) { return PercentEncode(value, NotURIUnreserved); }

std::string JsonEscape(std::string_view value, bool html) {
  std::string quoted = base::JsonQuote(value, {.escape_html = html, .short_escapes = true});
  return quoted.substr(1, quoted.size() - 2);
}

std::array<std::string, 8> ValueForms(std::string_view value) {
  return {
      std::string(value),
      JsonEscape(value, false),
      JsonEscape(value, true),
      EncodeURIComponent(value),
      net::QueryEscape(value),
      net::PathEscape(value),
      PercentEncode(value, IsURLQueryEscaped),
      PercentEncode(value, IsURLPathEscaped),
  };
}

Redactor::Redactor(const std::map<std::string, std::string>& env) {
  std::set<std::string> seen;
  for (const auto& [name, value] : env) {
    if (value.size() < kMinSecretBytes) continue;
    for (std::string& form : ValueForms(value)) {
      if (form.empty() || !seen.insert(form).second) continue;
      forms_.push_back(std::move(form));
    }
  }
  // Longest first, so the first form found at a place is the longest there.
  std::stable_sort(forms_.begin(), forms_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (std::size_t i = 0; i < forms_.size(); ++i) {
    starting_with_[static_cast<unsigned char>(forms_[i].front())].push_back(static_cast<std::uint32_t>(i));
  }
}

std::string Redactor::Hide(std::string_view text) const {
  if (forms_.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::string* found = nullptr;
    for (std::uint32_t index : starting_with_[static_cast<unsigned char>(text[i])]) {
      if (text.substr(i).starts_with(forms_[index])) {
        found = &forms_[index];
        break;
      }
    }
    if (found) {
      out += kRedacted;
      i += found->size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

void Redactor::HideIn(browser::wire::Response& response) const {
  if (forms_.empty()) return;
  for (browser::wire::Step& step : response.steps) {
    step.name = Hide(step.name);
    step.error = Hide(step.error);
  }
  response.error = Hide(response.error);
}

}  // namespace rarada::browser::redact
