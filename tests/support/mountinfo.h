// For tests only: the lines of a /proc/<pid>/mountinfo, as the fields a
// test looks at.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace rarada::testing {

struct Mount {
  std::string device;  // "major:minor"
  std::string root;    // the mounted directory of its file system
  std::string point;
  std::string type;
};

inline std::vector<Mount> MountsOf(const std::string& mountinfo) {
  std::vector<Mount> out;
  std::ifstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Mount m;
    std::string id, parent, field;
    fields >> id >> parent >> m.device >> m.root >> m.point;
    while (fields >> field && field != "-") {
    }
    fields >> m.type;
    out.push_back(m);
  }
  return out;
}

}  // namespace rarada::testing
