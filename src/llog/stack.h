// Stack frames of the calling thread with file and line from debug info.
//
// Threads: safe from any thread. The process keeps what each address was
// found to be for its whole life, behind one lock (reading a large program's
// debug information is far dearer than the lookups); that information is read
// only for addresses not seen before and let go when the call ends. A child
// forked without exec reads its own per call and never touches the parent's
// lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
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

// What the debug information says of one code address.
struct CodePlace {
  std::string function = "??";      // demangled, with its parameter list
  std::optional<std::string> file;  // none without line information
  int line = 0;
  std::string module;          // "" when the address lies in no module
  uint64_t module_offset = 0;  // the address less its module's start
};

// The places of return addresses as backtrace() gives them, in their order;
// each is looked up one byte back, inside the call.
std::vector<CodePlace> SymbolizeReturnAddresses(std::span<void* const> addresses);

}  // namespace vorlan::llog
