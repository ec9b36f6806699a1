// For addon tests whose cases run both ways a check's settings reach its
// runs: prepared once, as the agent keeps them, and read by each run, as a
// one-shot check does. Such a suite is a ::testing::TestWithParam<bool>,
// instantiated with ::testing::Bool() and PreparedCaseName.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "addon/addon.h"

namespace rarada::testing {

// `target` as the running case hands it to Check: carrying the addon's
// prepared settings in the prepared cases. Only settings that fail
// Validate may be left unprepared.
template <class A>
addon::Target Ready(const A& addon, addon::Target target) {
  if (!::testing::WithParamInterface<bool>::GetParam()) return target;
  target.prepared = addon.Prepare(target);
  if (!target.prepared) {
    EXPECT_FALSE(addon.Validate(target)) << "settings that pass Validate left unprepared";
  }
  return target;
}

inline std::string PreparedCaseName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Prepared" : "ReadPerRun";
}

}  // namespace rarada::testing
