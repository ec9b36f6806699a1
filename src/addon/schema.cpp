#include "addon/schema.h"

namespace rarada::addon {

Schema::Schema(std::initializer_list<ParamDoc> params) : params_(params) {
  keys_.reserve(params_.size());
  readers_.reserve(params_.size());
  for (const ParamDoc& p : params_) {
    keys_.emplace_back(p.name);
    readers_.push_back(p.reader);
  }
}

}  // namespace rarada::addon
