#include "redact/redactor.h"

#include <algorithm>
#include <set>

#include "redact/forms.h"

namespace rarada::redact {

Redactor::Redactor(std::span<const std::string> values, std::size_t min_bytes) {
  min_bytes = std::max<std::size_t>(min_bytes, 1);
  std::set<std::string> seen;
  for (const std::string& value : values) {
    if (value.size() < min_bytes) continue;
    for (std::string& form : SecretForms(value)) {
      if (form.size() < min_bytes || !seen.insert(form).second) continue;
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

}  // namespace rarada::redact
