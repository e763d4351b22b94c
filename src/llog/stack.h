// Stack frames of the calling thread with file and line from debug info.
#pragma once

#include <string>
#include <vector>

namespace vorlan::llog {

struct Frame {
  std::string file;  // "??" when unknown
  int line = 0;
  std::string function;  // demangled, without its parameter list
};

// The caller's frames, innermost first, skipping skip frames above the caller.
std::vector<Frame> CallerFrames(int skip);

}  // namespace vorlan::llog
