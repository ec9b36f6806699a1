// A plain mutation fuzzer for the readers of outside input, for the
// sanitizer build (clang's libFuzzer cannot build this C++23 code base):
// inputs grown from seeds by random edits and splices, each handed to one
// reader for a bounded time. A crash or sanitizer report is a finding (the
// input that caused it is written beside the run first), and so is a
// broken invariant that a target checks itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace rarada::fuzz {

struct Target {
  std::string name;
  std::vector<std::string> seeds;
  // Fragments the mutator inserts: the reader's own syntax.
  std::vector<std::string> tokens;
  // Runs the reader once; a non-empty return is a finding, described.
  std::function<std::string(std::string_view input)> run;
  // Longer inputs are cut: a reader of short texts learns nothing from
  // megabytes, and each run of one costs its length.
  std::size_t max_input = 64 << 10;
};

// The targets, one per reader (targets.cpp).
std::vector<Target> Targets();

struct Outcome {
  std::uint64_t executions = 0;
  std::uint64_t findings = 0;
};

// Runs `target` for `seconds` from `seed`; each finding's input is written
// to "<dir>/<target>-finding-<n>", and the current input to
// "<dir>/<target>-crash" before a sanitizer ends the process.
Outcome Run(const Target& target, double seconds, std::uint64_t seed, const std::string& dir);

}  // namespace rarada::fuzz
