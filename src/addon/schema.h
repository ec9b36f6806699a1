// A check kind's parameters, declared once: what `rarada list` shows of
// each, the reader its parser decodes each with, and the only keys its
// parser reads and its refusal of unknown keys accepts.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "addon/addon.h"
#include "base/value.h"
#include "param/declared.h"

namespace rarada::addon {

class Schema {
 public:
  Schema(std::initializer_list<ParamDoc> params);
  // Its keys are views of its own names.
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  const std::vector<ParamDoc>& params() const { return params_; }
  // `params` as this kind's parser reads it; both must outlive the view.
  param::Declared Of(const base::ValueMap& params) const { return param::Declared(params, keys_, readers_); }

 private:
  std::vector<ParamDoc> params_;
  std::vector<std::string_view> keys_;
  std::vector<param::Reader> readers_;
};

}  // namespace rarada::addon
