// The clones of a whole-folder scan as one SHA-256, so that two scans (the
// timed one in a process of its own and a reference one in the benchmark's
// process) can be compared clone for clone, in order, without printing
// thousands of them.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "tools/duplicate/dupengine/engine.h"

namespace vorlan::bench {

inline std::string CloneListDigest(const std::vector<tools::duplicate::dupengine::Clone>& clones) {
  std::string all;
  for (const auto& c : clones) {
    all += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", c.Format, c.Lines, c.First.Name,
                       c.First.StartLine, c.First.EndLine, c.Second.Name, c.Second.StartLine,
                       c.Second.EndLine);
  }
  return tools::duplicate::dupengine::Sha256Hex(all);
}

}  // namespace vorlan::bench
