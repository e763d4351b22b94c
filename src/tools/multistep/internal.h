// What the sandbox's files share: the per-run state reached from a Lua
// state, and the value bridge.
//
// Lua is built as C here, so an error raised in Lua unwinds with longjmp.
// No Lua call that can raise may run while a C++ object with a destructor
// lives in a frame it would unwind: the lua_CFunctions below do their C++
// work in helpers that return before anything is raised or pushed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "base/context.h"
#include "tools/multistep/multistep.h"

namespace vorlan::tools::multistep::internal {

// Lua's small blocks (strings, table nodes, closures: nearly every
// allocation a script makes) in size classes of 16 bytes, carved from slabs
// and kept on a free list per class; the slabs go back all at once with the
// run. Nothing here throws: Lua calls it from C. A block's class follows from its size, which Lua passes with every
// free and resize.
class SmallBlocks {
 public:
  static constexpr size_t kGranule = 16;
  static constexpr size_t kMax = 256;  // larger blocks are malloc's

  SmallBlocks() = default;
  SmallBlocks(const SmallBlocks&) = delete;
  SmallBlocks& operator=(const SmallBlocks&) = delete;
  ~SmallBlocks();

  // The bytes a block of n (at most kMax) takes.
  static size_t Rounded(size_t n) { return (n + kGranule - 1) / kGranule * kGranule; }
  // A block of n bytes, 1 to kMax, aligned to 16; null when no slab could be had.
  void* Take(size_t n);
  // Gives back a block that Take(n) made.
  void Give(void* p, size_t n);

 private:
  struct Free {
    Free* next;
  };
  Free* free_[kMax / kGranule + 1] = {};
  Free* slabs_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
};

// One run's state. It is the Lua state's allocator data, so every Lua
// callback finds it with runStateOf.
struct RunState {
  // The allocator's budget, in bytes of live Lua allocations (a small
  // block counts its rounded size).
  int64_t limit = kDefaultMemoryLimit;
  int64_t used = 0;
  bool exhausted = false;  // an allocation was refused
  SmallBlocks small;

  // execState
  base::Context ctx;
  NestedExecutor exec;
  int64_t remainingSteps = 0;
  std::vector<std::string> logs;
  std::vector<ToolCall> toolCalls;
  std::shared_ptr<const std::vector<AvailableTool>> availableTools;

  // What a callback leaves for its thin Lua wrapper: a value to push, or
  // an error text to raise.
  Json pending;
  std::string errorText;
};

RunState* runStateOf(lua_State* L);

// The run must end: its context is done or its memory budget refused an
// allocation. pcall and xpcall pass such errors on.
bool runMustEnd(RunState* rs);
// Raises the context's end as "execution timed out" / "execution
// cancelled" (with where's position) when the context is done; else
// returns.
void checkDeadline(lua_State* L, RunState* rs);

// "file:line: " of the Lua function at stack level, or "" without one.
std::string whereOf(lua_State* L, int level);

// Lua value at idx -> tool value; the error text on failure. Never raises.
base::Result<Json> luaValueToHost(lua_State* L, int idx);
// Pushes v; raises only when Lua runs out of memory. Call it from a frame
// holding no C++ object that needs a destructor.
void pushLuaValue(lua_State* L, const Json& v);
// Why a tool's result is no tool value (a type scripts have no value for);
// "" when it is one.
std::string normalizeHostValue(const Json& v);
// Why pushLuaValue would refuse v (nested too deep); "" when it can push it.
std::string checkPushable(const Json& v);

// string.find on the deadline-aware matcher, and the plain gsub.
int strFind(lua_State* L);
int plainStringGsub(lua_State* L);

}  // namespace vorlan::tools::multistep::internal
