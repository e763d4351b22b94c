// One script run: a fresh Lua state per run with the safe libraries, the
// `tools` table, the count hook, the memory budget and the guarded pcall.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/gostr.h"
#include "tools/multistep/internal.h"

namespace vorlan::tools::multistep::internal {

RunState* runStateOf(lua_State* L) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  return static_cast<RunState*>(ud);
}

bool runMustEnd(RunState* rs) { return rs->exhausted || rs->ctx.IsDone(); }

SmallBlocks::~SmallBlocks() {
  while (slabs_ != nullptr) {
    Free* next = slabs_->next;
    std::free(slabs_);
    slabs_ = next;
  }
}

void* SmallBlocks::Take(size_t n) {
  const size_t size = Rounded(n);
  Free*& head = free_[size / kGranule];
  if (head != nullptr) {
    Free* b = head;
    head = b->next;
    return b;
  }
  if (static_cast<size_t>(end_ - next_) < size) {
    // A new slab, linked to the others through its first granule; what is
    // left of the last one is too small for this class and stays unused.
    constexpr size_t kSlab = 64 * 1024;
    char* slab = static_cast<char*>(std::malloc(kSlab));
    if (slab == nullptr) return nullptr;
    slabs_ = new (slab) Free{slabs_};
    next_ = slab + kGranule;
    end_ = slab + kSlab;
  }
  void* b = next_;
  next_ += size;
  return b;
}

void SmallBlocks::Give(void* p, size_t n) {
  Free*& head = free_[Rounded(n) / kGranule];
  head = new (p) Free{head};
}

namespace {

// The text the deadline check raises; computed apart so that nothing with
// a destructor is alive when it is raised.
const char* deadlineMessage(RunState* rs) {
  auto err = rs->ctx.Err();
  if (!err || err->Is(base::kCanceled)) return "execution cancelled";
  if (err->Is(base::kDeadlineExceeded)) return "execution timed out";
  rs->errorText = err->Message();
  return rs->errorText.c_str();
}

}  // namespace

void checkDeadline(lua_State* L, RunState* rs) {
  if (!rs->ctx.IsDone()) return;
  const char* msg = deadlineMessage(rs);
  luaL_error(L, "%s", msg);
}

std::string whereOf(lua_State* L, int level) {
  lua_Debug ar;
  if (lua_getstack(L, level, &ar) != 0 && lua_getinfo(L, "Sl", &ar) != 0 && ar.currentline > 0) {
    return fmt::format("{}:{}: ", ar.short_src, ar.currentline);
  }
  return "";
}

namespace {

constexpr int kHookCount = 1000;

// Every allocation of the state counts against the run's budget; a refused
// one makes Lua raise "not enough memory" (after an emergency collection).
// A block of at most SmallBlocks::kMax bytes is always the pool's, a larger
// one malloc's, so a resize across that size moves the block.
int64_t chargeOf(size_t n) {
  return static_cast<int64_t>(n <= SmallBlocks::kMax ? SmallBlocks::Rounded(n) : n);
}

void* budgetAlloc(void* ud, void* ptr, size_t osize, size_t nsize) {
  auto* rs = static_cast<RunState*>(ud);
  const int64_t old = ptr != nullptr ? chargeOf(osize) : 0;
  if (nsize == 0) {
    if (ptr != nullptr) {
      if (osize <= SmallBlocks::kMax) {
        rs->small.Give(ptr, osize);
      } else {
        std::free(ptr);
      }
    }
    rs->used -= old;
    return nullptr;
  }
  const int64_t grow = chargeOf(nsize) - old;
  if (grow > 0 && (static_cast<uint64_t>(nsize) > static_cast<uint64_t>(rs->limit) ||
                   rs->used + grow > rs->limit)) {
    return nullptr;
  }
  void* p = nullptr;
  const bool wasSmall = ptr != nullptr && osize <= SmallBlocks::kMax;
  if (nsize > SmallBlocks::kMax) {
    if (ptr == nullptr || !wasSmall) {
      p = std::realloc(ptr, nsize);
    } else if ((p = std::malloc(nsize)) != nullptr) {
      std::memcpy(p, ptr, osize);
      rs->small.Give(ptr, osize);
    }
  } else if (wasSmall && SmallBlocks::Rounded(osize) == SmallBlocks::Rounded(nsize)) {
    p = ptr;
  } else if ((p = rs->small.Take(nsize)) != nullptr && ptr != nullptr) {
    std::memcpy(p, ptr, std::min(osize, nsize));
    if (wasSmall) {
      rs->small.Give(ptr, osize);
    } else {
      std::free(ptr);
    }
  }
  if (p != nullptr) rs->used += grow;
  return p;
}

void countHook(lua_State* L, lua_Debug*) { checkDeadline(L, runStateOf(L)); }

// pcall and xpcall as the base library has them, except that an error of a
// run that must end (time-out, cancellation, memory) goes on past them.
int passOnIfEnding(lua_State* L, int status) {
  RunState* rs = runStateOf(L);
  if (status == LUA_ERRMEM) rs->exhausted = true;
  if (status != LUA_OK && runMustEnd(rs)) return lua_error(L);
  return 0;
}

int guardedPcall(lua_State* L) {
  luaL_checkany(L, 1);
  const int status = lua_pcall(L, lua_gettop(L) - 1, LUA_MULTRET, 0);
  passOnIfEnding(L, status);
  lua_pushboolean(L, status == LUA_OK ? 1 : 0);
  lua_insert(L, 1);
  return lua_gettop(L);
}

int guardedXpcall(lua_State* L) {
  const int n = lua_gettop(L);
  luaL_argcheck(L, n >= 2, 2, "value expected");
  lua_pushvalue(L, 1);  // the function
  lua_copy(L, 2, 1);    // the handler to 1
  lua_replace(L, 2);    // the function to 2
  const int status = lua_pcall(L, n - 2, LUA_MULTRET, 1);
  passOnIfEnding(L, status);
  lua_pushboolean(L, status == LUA_OK ? 1 : 0);
  lua_replace(L, 1);
  return lua_gettop(L);
}

// setmetatable without finalisers: Lua runs __gc with the hooks off, so a
// finaliser could loop past every limit. A table is marked for finalising
// only when its metatable has __gc as it is set, so checking here suffices.
int guardedSetmetatable(lua_State* L) {
  if (lua_type(L, 2) == LUA_TTABLE) {
    lua_pushliteral(L, "__gc");
    lua_rawget(L, 2);
    const bool finaliser = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (finaliser) return luaL_error(L, "__gc metamethods are not supported");
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// Clears every string key of the table at idx that is not in keep.
void keepOnly(lua_State* L, int idx, const char* const* keep) {
  idx = lua_absindex(L, idx);
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    lua_pop(L, 1);
    bool kept = false;
    if (lua_type(L, -1) == LUA_TSTRING) {
      const char* k = lua_tostring(L, -1);
      for (const char* const* w = keep; *w != nullptr; ++w) {
        if (std::strcmp(k, *w) == 0) kept = true;
      }
    }
    if (!kept) {
      lua_pushvalue(L, -1);
      lua_pushnil(L);
      lua_rawset(L, idx);  // clearing an existing field keeps next valid
    }
  }
}

const char* const kBaseNames[] = {"_G",       "_VERSION", "assert", "error",  "getmetatable",
                                  "ipairs",   "next",     "pairs",  "pcall",  "rawequal",
                                  "rawlen",   "rawget",   "rawset", "select", "setmetatable",
                                  "tonumber", "tostring", "type",   "xpcall", "string",
                                  "table",    "math",     nullptr};
const char* const kStringNames[] = {"byte", "char",    "find", "format", "len",  "lower",
                                    "rep",  "reverse", "sub",  "upper",  "gsub", nullptr};
const char* const kTableNames[] = {"concat", "insert", "pack", "unpack", "remove", "sort", nullptr};
const char* const kMathNames[] = {
    "sin",  "cos",  "tan",   "asin", "acos", "atan",   "atan2",      "sinh", "cosh", "tanh",
    "abs",  "ceil", "floor", "fmod", "modf", "frexp",  "ldexp",      "exp",  "log",  "pow",
    "sqrt", "deg",  "rad",   "max",  "min",  "random", "randomseed", "pi",   "huge", nullptr};

// openSafeLibraries: base, string, table and math, trimmed to the entries
// scripts get; run in protected mode.
int openSafeLibraries(lua_State* L) {
  luaL_requiref(L, "_G", luaopen_base, 1);
  lua_pop(L, 1);
  lua_pushcfunction(L, guardedPcall);
  lua_setglobal(L, "pcall");
  lua_pushcfunction(L, guardedXpcall);
  lua_setglobal(L, "xpcall");
  lua_getglobal(L, "setmetatable");
  lua_pushcclosure(L, guardedSetmetatable, 1);
  lua_setglobal(L, "setmetatable");

  luaL_requiref(L, "string", luaopen_string, 1);
  keepOnly(L, -1, kStringNames);
  lua_pushcfunction(L, strFind);
  lua_setfield(L, -2, "find");
  lua_pushcfunction(L, plainStringGsub);
  lua_setfield(L, -2, "gsub");
  lua_pop(L, 1);

  luaL_requiref(L, "table", luaopen_table, 1);
  keepOnly(L, -1, kTableNames);
  lua_pop(L, 1);
  luaL_requiref(L, "math", luaopen_math, 1);
  keepOnly(L, -1, kMathNames);
  lua_pop(L, 1);

  lua_pushglobaltable(L);
  keepOnly(L, -1, kBaseNames);
  lua_pop(L, 1);
  return 0;
}

// ---- the tools table ----

void pushAvailableTool(lua_State* L, const AvailableTool& t) {
  lua_createtable(L, 0, 2);
  lua_pushlstring(L, t.Name.data(), t.Name.size());
  lua_setfield(L, -2, "name");
  pushLuaValue(L, t.Definition);
  lua_setfield(L, -2, "definition");
}

int toolsList(lua_State* L) {
  const auto& tools = *runStateOf(L)->availableTools;
  lua_createtable(L, static_cast<int>(tools.size()), 0);
  for (size_t i = 0; i < tools.size(); ++i) {
    pushAvailableTool(L, tools[i]);
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  return 1;
}

// Keyed by name; a later duplicate name replaces an earlier one.
int toolsSchemas(lua_State* L) {
  const auto& tools = *runStateOf(L)->availableTools;
  lua_createtable(L, 0, static_cast<int>(tools.size()));
  for (size_t i = 0; i < tools.size(); ++i) {
    lua_pushlstring(L, tools[i].Name.data(), tools[i].Name.size());
    pushAvailableTool(L, tools[i]);
    lua_rawset(L, -3);
  }
  return 1;
}

bool appendLog(RunState* rs, const char* msg, size_t n) {
  rs->logs.emplace_back(msg, n);
  return true;
}

int toolsLog(lua_State* L) {
  size_t n = 0;
  const char* msg = luaL_checklstring(L, 1, &n);
  appendLog(runStateOf(L), msg, n);
  return 0;
}

int recursionGuard(lua_State* L) {
  return luaL_error(L, "recursive calls to %s are not allowed", "tool_multistep_scripting");
}

int unavailableTool(lua_State* L) {
  return luaL_error(L, "tool %s is unavailable or disabled in the current mode",
                    lua_tostring(L, lua_upvalueindex(1)));
}

// __index of tools: a stub for a string (or number) key, nil otherwise.
int pushUnavailableToolStub(lua_State* L) {
  const int t = lua_type(L, 2);
  if (t != LUA_TSTRING && t != LUA_TNUMBER) {
    lua_pushnil(L);
    return 1;
  }
  lua_pushvalue(L, 2);
  lua_tostring(L, -1);  // a number key as its string form, on the copy
  lua_pushcclosure(L, unavailableTool, 1);
  return 1;
}

// The C++ half of a nested call. True: the result to push is in
// rs->pending; false: the error to raise is in rs->errorText.
bool nestedCall(lua_State* L, RunState* rs) {
  size_t n = 0;
  const char* np = lua_tolstring(L, lua_upvalueindex(1), &n);
  const std::string name(np, n);
  const std::string where = whereOf(L, 1);
  auto fail = [&](std::string text) {
    rs->errorText = where + text;
    return false;
  };

  Json args = Json::object();
  if (!lua_isnoneornil(L, 1)) {
    if (lua_type(L, 1) != LUA_TTABLE)
      return fail(fmt::format("tools.{}: expected args table", name));
    auto converted = luaValueToHost(L, 1);
    if (!converted) return fail(fmt::format("tools.{}: {}", name, converted.error().Message()));
    if (!converted->is_object())
      return fail(fmt::format("tools.{}: args table must be an object", name));
    args = std::move(*converted);
  }

  if (rs->remainingSteps <= 0) {
    rs->logs.push_back(fmt::format("tool {} blocked: max_steps exceeded", name));
    return fail("tool call budget exceeded");
  }
  --rs->remainingSteps;

  ToolCall call;
  call.Name = name;
  call.Args = args;
  auto result =
      rs->exec ? rs->exec(rs->ctx, name, args) : base::Result<Json>(base::Fail("no executor"));
  if (!result) {
    call.Error = result.error().Message();
    const std::string text = fmt::format("tool {} failed: {}", name, call.Error);
    rs->toolCalls.push_back(std::move(call));
    rs->logs.push_back(text);
    return fail(text);
  }
  if (std::string why = normalizeHostValue(*result); !why.empty()) {
    const std::string text = fmt::format("tool {} returned unsupported result: {}", name, why);
    call.Error = text;
    rs->toolCalls.push_back(std::move(call));
    rs->logs.push_back(text);
    return fail(text);
  }
  call.Success = true;
  call.Result = *result;
  rs->toolCalls.push_back(std::move(call));
  rs->logs.push_back(fmt::format("tool {} succeeded", name));
  if (std::string why = checkPushable(*result); !why.empty()) {
    return fail(fmt::format("tool {} result conversion failed: {}", name, why));
  }
  rs->pending = std::move(*result);
  return true;
}

int toolEntry(lua_State* L) {
  RunState* rs = runStateOf(L);
  if (!nestedCall(L, rs)) {
    lua_pushlstring(L, rs->errorText.data(), rs->errorText.size());
    return lua_error(L);
  }
  pushLuaValue(L, rs->pending);
  return 1;
}

int registerToolsTable(lua_State* L) {
  const auto& tools = *runStateOf(L)->availableTools;
  lua_createtable(L, 0, static_cast<int>(tools.size()) + 4);
  lua_pushcfunction(L, toolsList);
  lua_setfield(L, -2, "list");
  lua_pushcfunction(L, toolsSchemas);
  lua_setfield(L, -2, "schemas");
  lua_pushcfunction(L, toolsLog);
  lua_setfield(L, -2, "log");
  for (size_t i = 0; i < tools.size(); ++i) {
    lua_pushlstring(L, tools[i].Name.data(), tools[i].Name.size());
    lua_pushvalue(L, -1);
    lua_pushcclosure(L, toolEntry, 1);
    lua_rawset(L, -3);
  }
  lua_pushcfunction(L, recursionGuard);
  lua_setfield(L, -2, "tool_multistep_scripting");
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, pushUnavailableToolStub);
  lua_setfield(L, -2, "__index");
  lua_setmetatable(L, -2);
  lua_setglobal(L, "tools");
  return 0;
}

// ---- the run ----

struct LuaCloser {
  void operator()(lua_State* L) const { lua_close(L); }
};

std::string errorObjectText(lua_State* L, int idx) {
  const int t = lua_type(L, idx);
  if (t == LUA_TSTRING || t == LUA_TNUMBER) {
    size_t n = 0;
    const char* s = lua_tolstring(L, idx, &n);
    return std::string(s, n);
  }
  return fmt::format("(error object is a {} value)", lua_typename(L, t));
}

bool errorsContain(const std::string& text, std::string_view what) {
  return base::ToLowerASCII(text).find(what) != std::string::npos;
}

void applyContextFlags(Result& r, const base::Context& ctx, const std::string& errText) {
  auto err = ctx.Err();
  r.TimedOut =
      errorsContain(errText, "execution timed out") || (err && err->Is(base::kDeadlineExceeded));
  r.Cancelled = errorsContain(errText, "execution cancelled") || (err && err->Is(base::kCanceled));
}

// collectLuaResults: nothing, one value, or a list of them all.
base::Result<Json> collectLuaResults(lua_State* L) {
  const int n = lua_gettop(L);
  if (n == 0) return Json(nullptr);
  if (n == 1) return luaValueToHost(L, 1);
  Json list = Json::array();
  for (int i = 1; i <= n; ++i) {
    auto v = luaValueToHost(L, i);
    if (!v) return v;
    list.push_back(std::move(*v));
  }
  return list;
}

// Runs fn in protected mode; the error text when it raised.
std::optional<std::string> protectedSetup(lua_State* L, lua_CFunction fn) {
  lua_pushcfunction(L, fn);
  if (lua_pcall(L, 0, 0, 0) == LUA_OK) return std::nullopt;
  std::string text = errorObjectText(L, -1);
  lua_pop(L, 1);
  return text;
}

}  // namespace
}  // namespace vorlan::tools::multistep::internal

namespace vorlan::tools::multistep {

using internal::RunState;

base::Result<Result> RunScript(const RunEnv& env, std::string_view script, int64_t timeoutNanos,
                               int64_t maxSteps) {
  // Always a context of our own: closing the state cancels it first, so a
  // finaliser the script left behind (__gc) meets the hook at once.
  base::Context ctx;
  base::CancelFunc cancel;
  if (timeoutNanos > 0) {
    std::tie(ctx, cancel) = base::WithTimeout(env.ctx, base::Duration(timeoutNanos));
  } else {
    std::tie(ctx, cancel) = base::WithCancel(env.ctx);
  }
  struct Release {
    base::CancelFunc fn;
    ~Release() {
      if (fn) fn();
    }
  } release{cancel};

  std::vector<ToolDefinition> defs = env.listDefs ? env.listDefs() : std::vector<ToolDefinition>{};
  Catalog fresh;
  auto built = (env.catalog != nullptr ? env.catalog : &fresh)->Get(defs);
  if (!built) return base::Fail(base::Error("prepare tool metadata", built.error()));

  auto rs = std::make_unique<RunState>();
  rs->limit = env.memoryLimit > 0 ? env.memoryLimit : kDefaultMemoryLimit;
  rs->ctx = ctx;
  rs->exec = env.exec;
  rs->remainingSteps = maxSteps;
  rs->availableTools = built->tools;

  // Declared after rs: the state is closed before its allocator data goes.
  std::unique_ptr<lua_State, internal::LuaCloser> L(lua_newstate(internal::budgetAlloc, rs.get()));
  if (!L) return base::Fail(base::Error("initialize lua state", base::Error("not enough memory")));
  if (auto err = internal::protectedSetup(L.get(), internal::openSafeLibraries)) {
    return base::Fail(base::Error("initialize lua state", base::Error(*err)));
  }
  if (auto err = internal::protectedSetup(L.get(), internal::registerToolsTable)) {
    return base::Fail(base::Error("register tools api", base::Error(*err)));
  }
  lua_sethook(L.get(), internal::countHook, LUA_MASKCOUNT, internal::kHookCount);

  Result out;
  if (luaL_loadbufferx(L.get(), script.data(), script.size(), "tool_multistep_scripting", "t") !=
      LUA_OK) {
    // A syntax error: no flags, whatever the clock says.
    out.Error = internal::errorObjectText(L.get(), -1);
  } else if (lua_pcall(L.get(), 0, LUA_MULTRET, 0) != LUA_OK) {
    out.Error = internal::errorObjectText(L.get(), -1);
    internal::applyContextFlags(out, ctx, out.Error);
  } else if (auto value = internal::collectLuaResults(L.get()); !value) {
    out.Error = value.error().Message();
    internal::applyContextFlags(out, ctx, out.Error);
  } else {
    out.Success = true;
    out.Result = std::move(*value);
    internal::applyContextFlags(out, ctx, "");
  }
  cancel();
  L.reset();

  out.Logs = std::move(rs->logs);
  out.ToolCalls = std::move(rs->toolCalls);
  return out;
}

namespace {

Json listOrNull(Json list) { return list.empty() ? Json(nullptr) : std::move(list); }

}  // namespace

Json Result::ToJson() const {
  Json out = Json::object();
  out["success"] = Success;
  if (!this->Result.is_null()) out["result"] = this->Result;
  if (!Error.empty()) out["error"] = Error;
  out["logs"] = listOrNull(Json(Logs));
  Json calls = Json::array();
  for (const ToolCall& c : ToolCalls) {
    Json j = {{"name", c.Name}, {"args", c.Args}, {"success", c.Success}};
    if (!c.Result.is_null()) j["result"] = c.Result;
    if (!c.Error.empty()) j["error"] = c.Error;
    calls.push_back(std::move(j));
  }
  out["tool_calls"] = listOrNull(std::move(calls));
  if (TimedOut) out["timed_out"] = true;
  if (Cancelled) out["cancelled"] = true;
  return out;
}

}  // namespace vorlan::tools::multistep
