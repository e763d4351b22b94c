#include "llog/stack.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace vorlan::llog {

namespace {

std::string Demangle(const char* name) {
  if (name == nullptr) return "??";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                  &std::free);
  std::string s = status == 0 && out ? out.get() : name;
  // The parameter list is dropped: the frame format adds "()" itself.
  if (!s.empty() && s.back() == ')') {
    int depth = 0;
    for (size_t i = s.size(); i-- > 0;) {
      if (s[i] == ')') ++depth;
      if (s[i] == '(' && --depth == 0) {
        s.resize(i);
        break;
      }
    }
  }
  return s;
}

}  // namespace

__attribute__((noinline)) std::vector<Frame> CallerFrames(int skip) {
  void* addrs[64];
  int n = backtrace(addrs, 64);
  static const Dwfl_Callbacks callbacks = {
      .find_elf = dwfl_linux_proc_find_elf,
      .find_debuginfo = dwfl_standard_find_debuginfo,
      .section_address = nullptr,
      .debuginfo_path = nullptr,
  };
  Dwfl* dwfl = dwfl_begin(&callbacks);
  if (dwfl != nullptr) {
    if (dwfl_linux_proc_report(dwfl, getpid()) != 0 || dwfl_report_end(dwfl, nullptr, nullptr) != 0) {
      dwfl_end(dwfl);
      dwfl = nullptr;
    }
  }
  std::vector<Frame> frames;
  for (int i = 1 + skip; i < n; ++i) {
    // A return address points past the call; one byte back is inside it.
    Dwarf_Addr pc = reinterpret_cast<uintptr_t>(addrs[i]) - 1;
    Frame f{"??", 0, "??"};
    if (dwfl != nullptr) {
      if (Dwfl_Module* mod = dwfl_addrmodule(dwfl, pc)) {
        f.function = Demangle(dwfl_module_addrname(mod, pc));
        if (Dwfl_Line* line = dwfl_module_getsrc(mod, pc)) {
          int lineno = 0;
          if (const char* file = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr)) {
            f.file = file;
            f.line = lineno;
          }
        }
      }
    }
    frames.push_back(std::move(f));
  }
  if (dwfl != nullptr) dwfl_end(dwfl);
  return frames;
}

}  // namespace vorlan::llog
