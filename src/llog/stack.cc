#include "llog/stack.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace vorlan::llog {

namespace {

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                  &std::free);
  return status == 0 && out ? out.get() : name;
}

std::string WithoutParameters(std::string s) {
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

const Dwfl_Callbacks kCallbacks = {
    .find_elf = dwfl_linux_proc_find_elf,
    .find_debuginfo = dwfl_standard_find_debuginfo,
    .section_address = nullptr,
    .debuginfo_path = nullptr,
};

// Every module mapped in this process; null when they cannot be read.
Dwfl* ReportProcess() {
  Dwfl* dwfl = dwfl_begin(&kCallbacks);
  if (dwfl == nullptr) return nullptr;
  if (dwfl_linux_proc_report(dwfl, ::getpid()) != 0 || dwfl_report_end(dwfl, nullptr, nullptr) != 0) {
    dwfl_end(dwfl);
    return nullptr;
  }
  return dwfl;
}

// False when pc lies in no module dwfl knows.
bool Lookup(Dwfl* dwfl, Dwarf_Addr pc, CodePlace& place) {
  Dwfl_Module* mod = dwfl_addrmodule(dwfl, pc);
  if (mod == nullptr) return false;
  Dwarf_Addr start = 0;
  if (const char* name = dwfl_module_info(mod, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr)) {
    place.module = name;
  }
  place.module_offset = pc - start;
  if (const char* fn = dwfl_module_addrname(mod, pc)) place.function = Demangle(fn);
  if (Dwfl_Line* line = dwfl_module_getsrc(mod, pc)) {
    int lineno = 0;
    if (const char* file = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr)) {
      place.file = file;
      place.line = lineno;
    }
  }
  return true;
}

// Taken before main, so a child forked at any later moment can tell it is one.
const pid_t kProcess = ::getpid();

// What was found at each address, kept for the program's life; the modules'
// debug information is read only for an address not found before and let go
// when that call ends (kept, it would hold well over 100 MB in a large
// program). libdwfl searches a module's whole symbol table for every name,
// so reading it again for an error reported from the same place would cost
// more than the rest of the report. Never destroyed, since a thread may still
// capture a stack while the program exits.
struct Shared {
  std::mutex mu;
  std::unordered_map<Dwarf_Addr, CodePlace> found;
};

// Enough for every place that reports errors, many times over.
constexpr size_t kMaxFound = 4096;

Shared& TheShared() {
  static Shared* shared = new Shared;
  return *shared;
}

}  // namespace

std::vector<CodePlace> SymbolizeReturnAddresses(std::span<void* const> addresses) {
  std::vector<CodePlace> places(addresses.size());
  std::vector<Dwarf_Addr> pcs;
  pcs.reserve(addresses.size());
  for (size_t i = 0; i < addresses.size(); ++i) {
    // A return address points past the call; one byte back is inside it.
    pcs.push_back(reinterpret_cast<uintptr_t>(addresses[i]) - 1);
    places[i].module_offset = pcs[i];
  }
  if (::getpid() != kProcess) {
    // A forked child: the thread that held the parent's lock at the fork
    // may not exist here, so the lock may never open.
    if (Dwfl* own = ReportProcess()) {
      for (size_t i = 0; i < pcs.size(); ++i) Lookup(own, pcs[i], places[i]);
      dwfl_end(own);
    }
    return places;
  }
  Shared& shared = TheShared();
  std::lock_guard lock(shared.mu);
  Dwfl* dwfl = nullptr;  // read at the first address not found before
  bool unreadable = false;
  for (size_t i = 0; i < pcs.size(); ++i) {
    if (auto hit = shared.found.find(pcs[i]); hit != shared.found.end()) {
      places[i] = hit->second;
      continue;
    }
    if (dwfl == nullptr && !unreadable) {
      dwfl = ReportProcess();
      unreadable = dwfl == nullptr;
    }
    // An address in no module is not kept: a library loaded later may
    // come to hold it.
    if (dwfl == nullptr || !Lookup(dwfl, pcs[i], places[i])) continue;
    if (shared.found.size() >= kMaxFound) shared.found.clear();
    shared.found.emplace(pcs[i], places[i]);
  }
  if (dwfl != nullptr) dwfl_end(dwfl);
  return places;
}

__attribute__((noinline)) std::vector<Frame> CallerFrames(int skip) {
  void* addrs[64];
  int n = backtrace(addrs, 64);
  int first = std::max(0, 1 + skip);
  std::vector<Frame> frames;
  if (first >= n) return frames;
  for (CodePlace& place : SymbolizeReturnAddresses(std::span<void* const>(addrs + first, addrs + n))) {
    frames.push_back({place.file.value_or("??"), place.line, WithoutParameters(std::move(place.function))});
  }
  return frames;
}

}  // namespace vorlan::llog
