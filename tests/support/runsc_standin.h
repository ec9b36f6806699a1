// For tests only: a stand-in for runsc, written as an executable script.
// It records its calls and plays the sandbox's side of a run on the host
// (the env socket, CONNECTs through the egress socket, "result.json" and
// artifacts of any shape, any exit status, a child that outlives the
// deadline), steered per run by a line of the check's script:
//   // plan: {"result": {...} | {"raw": "..."} | {"link": "..."} | null,
//              "artifacts": {"screenshot.png": 1234 | "text" | {"link": ...}},
//              "connect": ["host:port", ...], "env": false, "exit": 137,
//              "stderr": "...", "hang": true}
// Records go to the directory in RARADA_RUNSC_LOG: "calls.jsonl" (the
// arguments of every call) and "<run id>.json" (what the run saw: flags,
// arguments, config.json, the work directory's files, the env line, a
// second env connection's fate, each CONNECT's status line). "list" prints
// "<log>/list"; "delete" exits with "<log>/delete-exit", printing
// "<log>/delete-stderr".
#pragma once

#include <string>

namespace rarada::testing {

// Writes the script as "<dir>/runsc", mode 0755; gives its path.
std::string WriteRunscStandin(const std::string& dir);

}  // namespace rarada::testing
