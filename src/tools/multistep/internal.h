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

// One run's state. It is the Lua state's allocator data, so every Lua
// callback finds it with runStateOf.
struct RunState {
  // The allocator's budget, in bytes of live Lua allocations.
  int64_t limit = kDefaultMemoryLimit;
  int64_t used = 0;
  bool exhausted = false;  // an allocation was refused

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
