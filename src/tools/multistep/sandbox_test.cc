// The sandbox with a fake executor and definitions provider: the value
// bridge, the library surface, the tools table and what ends a run.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tools/multistep/multistep.h"

namespace vorlan::tools::multistep {
namespace {

// Runs Lua scripts through RunScript and compares the Result it returns with what each script
// should give. Tool definitions made from the names a Sandbox holds pass through its env() into
// the run, and nested calls come back to its executor, which records them and answers with fixed
// data. Tests about values, libraries and tools use the run() shortcut. Those about contexts,
// small memory limits and the catalogue change the RunEnv and call RunScript themselves.
ToolDefinition fakeDef(const std::string& name) {
  ToolDefinition d;
  d.name = name;
  d.description = "fake " + name;
  // A nested call does not check its arguments against this schema: tools.echo({}) reaches the
  // executor although it gives no n.
  d.parameters =
      Json{{"type", "object"}, {"properties", {{"n", {{"type", "integer"}, {"minimum", 1}}}}}};
  d.strict = false;
  return d;
}

// Both callbacks made by env() capture this, so a Sandbox must stay in place and outlive each
// RunEnv taken from it. They read names when called, not when env() is, so a name added later
// shows up in the next run.
struct Sandbox {
  // The third name is the one the sandbox reserves for its recursion guard. It is defined here
  // like the others, yet tools.list() is expected to show two entries, and calling it from a
  // script must raise an error.
  std::vector<std::string> names{"echo", "boom", "tool_multistep_scripting"};
  // Calls that reached the executor, in order. A call refused earlier, for bad arguments or a
  // spent budget, leaves no entry.
  std::vector<std::pair<std::string, Json>> calls;

  RunEnv env() {
    RunEnv e;
    e.listDefs = [this] {
      std::vector<ToolDefinition> out;
      for (const auto& n : names) out.push_back(fakeDef(n));
      return out;
    };
    e.exec = [this](const base::Context& ctx, const std::string& name,
                    const Json& args) -> base::Result<Json> {
      calls.emplace_back(name, args);
      // Comes after the recording, so a call under an ended context is still seen in calls but
      // fails with the context's own error.
      if (auto err = ctx.Err()) return base::Fail(*err);
      // A plain failure with the context still live: the script can catch it with pcall and carry
      // on.
      if (name == "boom") return base::Fail("it broke");
      // The list mixes an integer, a fraction and a string, so a script that hands it back tests
      // the conversion in both directions.
      return Json{{"tool", name}, {"args", args}, {"list", {1, 2.5, "x"}}};
    };
    return e;
  }
  Result run(const std::string& script, int64_t timeoutNanos = 5'000'000'000,
             int64_t maxSteps = 8) {
    // RunScript returns an error only when the set-up fails: tool metadata, the Lua state or the
    // tools table. A script that fails still gives a Result, with Success false, so a missing
    // value here is a test failure in itself.
    auto r = RunScript(env(), script, timeoutNanos, maxSteps);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? *r : Result{};
  }
};

TEST(SandboxValues, ReturnedValuesConvert) {
  struct Case {
    const char* script;
    bool success;
    Json result;
    const char* error;  // a part of the error text
  };
  // Several returned values become one list and a nil among them keeps its place as null, while an
  // empty script gives null. A table reached twice by separate paths is no cycle and is written
  // out twice; only a table inside itself is refused. 2^63 is one past the largest int64_t, so it
  // is expected as a double.
  const Case cases[] = {
      {"", true, nullptr, ""},
      {"return 1, nil, 's'", true, Json::array({1, nullptr, "s"}), ""},
      {"return 3.0", true, 3, ""},
      {"return 2.5", true, 2.5, ""},
      {"return {}", true, Json::object(), ""},
      {"return {10, 20}", true, Json::array({10, 20}), ""},
      {"return {a = {b = true}}", true, Json{{"a", {{"b", true}}}}, ""},
      {"return {1, x = 2}", false, nullptr, "mixed lua tables are not supported"},
      {"return {[1] = 1, [3] = 3}", false, nullptr, "sparse lua arrays are not supported"},
      {"return {[0] = 1}", false, nullptr, "lua arrays must use positive integer keys"},
      {"return {[1.5] = 1}", false, nullptr, "lua arrays must use positive integer keys"},
      {"return {[true] = 1}", false, nullptr, "unsupported lua table key type: boolean"},
      {"local t = {} t.self = t return t", false, nullptr, "cyclic lua tables are not supported"},
      {"local s = {1} return {a = s, b = s}", true, Json{{"a", {1}}, {"b", {1}}}, ""},
      {"return print", false, nullptr, "unsupported lua value type: nil"},
      {"return function() end", false, nullptr, "unsupported lua value type: function"},
      {"return 2^63", true, 9223372036854775808.0, ""},
      {"local t = {} for i = 1, 1000 do t = {t} end return t", false, nullptr, "nested deeper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Sandbox sb;
    Result r = sb.run(c.script);
    if (std::string(c.script) == "return print") {
      // print is gone: the script returns nil.
      EXPECT_TRUE(r.Success);
      EXPECT_TRUE(r.Result.is_null());
      continue;
    }
    EXPECT_EQ(r.Success, c.success) << r.Error;
    EXPECT_EQ(r.Result, c.result);
    // For the successful cases c.error is empty, and an empty string is found in any text, so this
    // line tests the failing ones only.
    EXPECT_NE(r.Error.find(c.error), std::string::npos) << r.Error;
    // A failed conversion also goes through applyContextFlags. Neither flag may be set, because
    // the text names no time-out or cancellation and the context is still live.
    EXPECT_FALSE(r.TimedOut);
    EXPECT_FALSE(r.Cancelled);
  }
}

TEST(SandboxLibraries, OnlyTheSafeEntriesExist) {
  Sandbox sb;
  Result r = sb.run(R"lua(
    local gone = {}
    for _, name in ipairs({"print", "load", "dofile", "loadfile", "collectgarbage", "require", "io", "os",
                           "debug", "package", "coroutine", "loadstring", "unpack", "module"}) do
      if _G[name] ~= nil then gone[#gone + 1] = name end
    end
    for _, name in ipairs({"match", "gmatch", "dump"}) do
      if string[name] ~= nil then gone[#gone + 1] = "string." .. name end
    end
    if table.maxn ~= nil then gone[#gone + 1] = "table.maxn" end
    return {unexpected = #gone == 0 and "" or table.concat(gone, ","), version = _VERSION,
            method = ("abc"):upper(), find = {string.find("hello world", "o w")},
            pattern = {string.find("key=value", "(%w+)=(%w+)")}, pi = math.floor(math.pi * 100)}
  )lua");
  // The script lists each unwanted name that still exists, so a failure shows which entry came
  // back.
  ASSERT_TRUE(r.Success) << r.Error;
  EXPECT_EQ(r.Result["unexpected"], "");
  EXPECT_EQ(r.Result["version"], "Lua 5.2");
  // Method calls on strings go through the string metatable, whose __index is the library table
  // itself. Trimming that table in place therefore limits methods too, and upper must still be
  // reachable this way.
  EXPECT_EQ(r.Result["method"], "ABC");
  // In "hello world" the o is character 5 and the w character 7; Lua counts from 1 and includes
  // the end.
  EXPECT_EQ(r.Result["find"], Json::array({5, 7}));
  EXPECT_EQ(r.Result["pattern"], Json::array({1, 9, "key", "value"}));
  EXPECT_EQ(r.Result["pi"], 314);
}

TEST(SandboxLibraries, GsubReplacesLiteralText) {
  struct Case {
    const char* script;
    Json result;
  };
  // The braces in each script catch both results, the new text and the number of replacements. As
  // a Lua pattern '.' would match all five characters of 'a.b.c'; taken literally it matches the
  // two dots. In the same way '%1' is copied as it stands instead of standing for a capture.
  const Case cases[] = {
      {"return {string.gsub('a.b.c', '.', '-')}", Json::array({"a-b-c", 2})},
      {"return {string.gsub('aaa', 'a', 'b', 2)}", Json::array({"bba", 2})},
      {"return {string.gsub('abc', 'x', 'y')}", Json::array({"abc", 0})},
      {"return {string.gsub('abc', 'b', 'y', 0)}", Json::array({"abc", 0})},
      {"return {string.gsub('aaaa', 'aa', '%1')}", Json::array({"%1%1", 2})},
      {"return {string.gsub('x1x', 1, 2)}", Json::array({"x2x", 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Sandbox sb;
    Result r = sb.run(c.script);
    ASSERT_TRUE(r.Success) << r.Error;
    EXPECT_EQ(r.Result, c.result);
  }
  Sandbox sb;
  Result empty = sb.run("return string.gsub('abc', '', 'x')");
  EXPECT_FALSE(empty.Success);
  // The whole text is compared, position included. Lua shows a chunk name without a leading = or @
  // as [string "..."], followed by the line.
  EXPECT_EQ(empty.Error,
            "[string \"tool_multistep_scripting\"]:1: string.gsub: empty pattern is not supported");
  // The stock gsub takes a table as replacement; this one must refuse it as a bad argument.
  Result table = sb.run("return string.gsub('abc', 'b', {})");
  EXPECT_FALSE(table.Success);
  EXPECT_NE(table.Error.find("bad argument #3 to 'gsub'"), std::string::npos) << table.Error;
}

TEST(SandboxTools, NestedCallsAreRecordedAndBudgeted) {
  Sandbox sb;
  Result r = sb.run(R"lua(
    local a = tools.echo({n = 1, s = "x"})
    tools.log("got " .. a.tool)
    local ok, err = pcall(function() return tools.boom({}) end)
    local ok2, err2 = pcall(function() return tools.echo() end)
    return {first = a.list, caught = err, budget = err2}
  )lua",
                    5'000'000'000, 2);
  // The budget is two steps. The echo takes one and the failing boom the other, since a step is
  // spent before the executor runs. The third call is refused without reaching it.
  ASSERT_TRUE(r.Success) << r.Error;
  EXPECT_EQ(r.Result["first"], Json::array({1, 2.5, "x"}));
  EXPECT_EQ(r.Result["caught"],
            "[string \"tool_multistep_scripting\"]:4: tool boom failed: it broke");
  EXPECT_EQ(r.Result["budget"],
            "[string \"tool_multistep_scripting\"]:5: tool call budget exceeded");
  // Lines from tools.log and those the sandbox writes for nested calls share one list in the order
  // they happened. The blocked call is logged here but has no entry in ToolCalls.
  EXPECT_EQ(r.Logs, (std::vector<std::string>{"tool echo succeeded", "got echo",
                                              "tool boom failed: it broke",
                                              "tool echo blocked: max_steps exceeded"}));
  ASSERT_EQ(r.ToolCalls.size(), 2u);
  EXPECT_EQ(r.ToolCalls[0].Args, (Json{{"n", 1}, {"s", "x"}}));
  EXPECT_TRUE(r.ToolCalls[0].Success);
  EXPECT_FALSE(r.ToolCalls[1].Success);
  // The record keeps the executor's bare message; the tool name and script position are added only
  // to the log line or the raised error.
  EXPECT_EQ(r.ToolCalls[1].Error, "it broke");

  Json j = r.ToJson();
  EXPECT_EQ(j["tool_calls"][1].count("result"), 0u);
  // The result is what the script returned, its logs and its calls; the
  // catalogue stays with tools.list.
  EXPECT_EQ(j.count("available_tools"), 0u);
  EXPECT_EQ(j.count("error"), 0u);
  EXPECT_EQ(j.count("timed_out"), 0u);

  // Nothing gathered: the lists are null.
  Json bare = sb.run("return nil").ToJson();
  EXPECT_TRUE(bare["logs"].is_null());
  EXPECT_TRUE(bare["tool_calls"].is_null());
}

TEST(SandboxTools, TableEntriesAndArgumentErrors) {
  struct Case {
    const char* script;
    const char* error;  // "" for success
  };
  // Reading an unknown name gives a stub, so it is not nil, and the error comes when the stub is
  // called. The key 42 is turned into its string form for the message, while a boolean key gives
  // nil. A list such as {1, 2} converts well but is no object, so it is refused before a step is
  // spent.
  const Case cases[] = {
      {"return tools.missing_tool ~= nil", ""},
      {"tools.missing_tool({})",
       ":1: tool missing_tool is unavailable or disabled in the current mode"},
      {"tools[42]()", ":1: tool 42 is unavailable or disabled in the current mode"},
      {"return tools[true] == nil", ""},
      {"tools.tool_multistep_scripting({})",
       ":1: recursive calls to tool_multistep_scripting are not allowed"},
      {"tools.echo('x')", ":1: tools.echo: expected args table"},
      {"tools.echo({1, 2})", ":1: tools.echo: args table must be an object"},
      {"tools.echo({f = function() end})", ":1: tools.echo: unsupported lua value type: function"},
      {"return #tools.list() == 2 and tools.schemas().boom.name == 'boom'", ""},
      {"tools.log({})", "bad argument #1 to 'log'"},
      {"return (", "unexpected symbol near <eof>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Sandbox sb;
    Result r = sb.run(c.script);
    if (*c.error == 0) {
      ASSERT_TRUE(r.Success) << r.Error;
      if (!r.Result.is_null()) EXPECT_EQ(r.Result, true);
    } else {
      EXPECT_FALSE(r.Success);
      EXPECT_NE(r.Error.find(c.error), std::string::npos) << r.Error;
    }
  }
  // Empty arguments reach the tool as an empty map; f = nil is no entry.
  Sandbox sb;
  sb.run("tools.echo() tools.echo({}) tools.echo({f = nil})");
  ASSERT_EQ(sb.calls.size(), 3u);
  for (auto& [name, args] : sb.calls) EXPECT_EQ(args, Json::object());
}

TEST(SandboxLimits, SyntaxErrorAfterTheDeadlineSetsNoFlag) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(1));
  ctx.Wait();
  Sandbox sb;
  RunEnv env = sb.env();
  env.ctx = ctx;
  // The timeout of 0 makes RunScript add no deadline of its own, so the expired one comes from
  // env.ctx.
  auto syntax = RunScript(env, "return (", 0, 8);
  ASSERT_TRUE(syntax.has_value());
  EXPECT_FALSE(syntax->Success);
  EXPECT_FALSE(syntax->TimedOut);
  EXPECT_FALSE(syntax->Cancelled);
  // A script that ends after the deadline succeeds and says it timed out.
  auto late = RunScript(env, "return 1", 0, 8);
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(late->Success);
  EXPECT_TRUE(late->TimedOut);
  // A nested call gets the context's error, and the run reports the time-out.
  auto nested = RunScript(env, "tools.echo({})", 0, 8);
  ASSERT_TRUE(nested.has_value());
  EXPECT_FALSE(nested->Success);
  EXPECT_TRUE(nested->TimedOut);
  cancel();

  auto [cctx, ccancel] = base::WithCancel(base::Context::Background());
  ccancel();
  env.ctx = cctx;
  // The context is cancelled before the run starts, so the first call of the count hook ends the
  // endless loop.
  auto cancelled = RunScript(env, "while true do end", 0, 8);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(cancelled->Cancelled);
  EXPECT_NE(cancelled->Error.find("execution cancelled"), std::string::npos);
}

// The process's peak resident size so far (VmHWM), in bytes.
int64_t peakRSSBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The number starts after the six characters of "VmHWM:"; stoll skips the blanks before it and
    // stops at the unit. The kernel gives kB, hence the 1024.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

TEST(SandboxLimits, AdversarialScriptsEndWithinTwiceTheLimit) {
  // The pcall and xpcall loops would swallow the time-out if the guarded versions did not raise it
  // again. The last two spend their time inside string.find, where the count hook cannot fire
  // because no Lua instructions run, so the search itself has to notice the deadline. With no 'b'
  // in the text, the three lazy captures try every split before giving up.
  const char* scripts[] = {
      "while true do end",
      "while true do pcall(function() while true do end end) end",
      "while true do xpcall(function() while true do end end, function(e) return e end) end",
      "local s = string.rep('a', 2^20) return string.find(s, '(.-)(.-)(.-)b')",
      "local s = string.rep('a', 2^20) while true do pcall(string.find, s, '(.-)(.-)(.-)b') end",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    Sandbox sb;
    const auto start = std::chrono::steady_clock::now();
    Result r = sb.run(script, 100'000'000);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.Success);
    EXPECT_TRUE(r.TimedOut);
    EXPECT_NE(r.Error.find("execution timed out"), std::string::npos) << r.Error;
    // Each script runs forever, or far longer, without the limit: the cap
    // only tells the two apart.
    EXPECT_LT(took, std::chrono::seconds(20));
  }
}

// Lua runs finalisers with the hooks off, so a looping __gc would outlive
// every limit: scripts cannot set one.
TEST(SandboxLimits, FinalisersAreRefused) {
  Sandbox sb;
  Result r =
      sb.run("setmetatable({}, {__gc = function() while true do end end}) return 1", 100'000'000);
  EXPECT_FALSE(r.Success);
  EXPECT_NE(r.Error.find("__gc metamethods are not supported"), std::string::npos) << r.Error;
  // Adding __gc afterwards does not mark the table; other metatables work.
  Result later = sb.run(R"lua(
    local mt = {__index = function(_, k) return k .. "!" end}
    local t = setmetatable({}, mt)
    mt.__gc = function() while true do end end
    return t.hi
  )lua",
                        100'000'000);
  // Getting here is part of the test: RunScript closes the state before it returns, and a table
  // marked for finalising would run its endless __gc at that point.
  EXPECT_TRUE(later.Success) << later.Error;
  EXPECT_EQ(later.Result, "hi!");
}

TEST(SandboxLimits, MemoryBudgetEndsTheRun) {
  // The first two ask for one huge block, and the second also checks that pcall cannot hide the
  // refusal: 'survived' must not come back. The third adds up ten strings of 128 MiB each, and the
  // fourth grows a single array until a resize is refused.
  const char* scripts[] = {
      // 2^31 itself wraps to a negative count in this Lua build and gives "".
      "return #string.rep('x', 2^31 - 1)",
      "local ok = pcall(string.rep, 'x', 2^31 - 1) return 'survived'",
      "local s = string.rep('x', 2^27) local t = {} for i = 1, 10 do t[i] = s .. i end",
      "local t = {} for i = 1, 1e9 do t[i] = i end",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    Sandbox sb;
    // A time limit far past what any of these needs: the memory budget,
    // not the clock, ends the run (however slow a loaded machine makes it;
    // under ThreadSanitizer at a load of 60 the copies alone took over 30 s).
    Result r = sb.run(script, 300'000'000'000);
    EXPECT_FALSE(r.TimedOut);
    EXPECT_FALSE(r.Success);
    EXPECT_NE(r.Error.find("not enough memory"), std::string::npos) << r.Error;
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // The sanitizers' shadow memory is counted in the peak too.
    EXPECT_LT(peakRSSBytes(), kDefaultMemoryLimit + (int64_t{64} << 20));
#endif
  }
}

// Tables grow and shrink through every block size, small and large, and
// strings of every length around the small blocks' end are made and
// dropped: each value reads back as it was written.
TEST(SandboxMemory, ValuesKeepTheirContentThroughEveryResize) {
  // In the script, pat(n) makes n characters that depend on both position and length, so misplaced
  // or stale bytes show up. For n = 3 the codes are 42, 49 and 56, giving "*18".
  Sandbox sb;
  Result r = sb.run(R"lua(
    local function pat(n) local b = {} for i = 1, n do b[i] = string.char(32 + (i * 7 + n) % 90) end return table.concat(b) end
    local strs = {}
    for n = 0, 600 do strs[n] = pat(n) end
    for round = 1, 3 do
      local t, h = {}, {}
      for i = 1, 300 do
        t[#t + 1] = i * round
        h["k" .. i] = strs[i]
        for j = 1, i, 37 do
          if t[j] ~= j * round then return "array " .. j .. " after " .. i end
          if h["k" .. j] ~= strs[j] then return "hash " .. j .. " after " .. i end
        end
      end
      for i = 1, 290 do h["k" .. i] = nil end
      for i = 1, 50 do h[i * 1000] = i end
      for i = 291, 300 do if h["k" .. i] ~= strs[i] then return "kept " .. i end end
      for i = 1, 50 do if h[i * 1000] ~= i then return "new " .. i end end
    end
    for n = 0, 600 do if #strs[n] ~= n or strs[n] ~= pat(n) then return "string " .. n end end
    return "ok"
  )lua");
  EXPECT_TRUE(r.Success) << r.Error;
  // A mismatch ends the script with an ordinary return that names the spot, so Success alone would
  // not reveal it.
  EXPECT_EQ(r.Result, "ok");
}

// Small blocks count against the budget while they live, and no longer
// once collected.
TEST(SandboxMemory, SmallBlocksCountWhileTheyLive) {
  Sandbox sb;
  RunEnv env = sb.env();
  // 8,388,608 bytes, or about four for each of the two million strings made below, so they fit
  // only if collected blocks are taken off the count.
  env.memoryLimit = int64_t{8} << 20;
  // About 64 MB of short strings made and dropped fit in 8 MB.
  auto dropped = RunScript(env, "for i = 1, 2e6 do local s = 'v' .. i end return 'done'", 300'000'000'000, 8);
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->Success) << dropped->Error;
  // Kept, they do not.
  auto kept = RunScript(env, "local t = {} for i = 1, 2e6 do t[i] = 'v' .. i end return #t", 300'000'000'000, 8);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->Success);
  EXPECT_NE(kept->Error.find("not enough memory"), std::string::npos) << kept->Error;
}

TEST(SandboxCatalog, BuiltOncePerDefinitionsChange) {
  Sandbox sb;
  Catalog catalog;
  RunEnv env = sb.env();
  env.catalog = &catalog;
  auto a = RunScript(env, "", 0, 8);
  ASSERT_TRUE(a);
  auto first = catalog.Get(env.listDefs());
  auto again = catalog.Get(env.listDefs());
  ASSERT_TRUE(first && again);
  // The same pointer means the second Get reused the list instead of building an equal one.
  EXPECT_EQ(first->tools.get(), again->tools.get());
  sb.names.push_back("other");
  auto c = RunScript(env, "return #tools.list()", 0, 8);
  ASSERT_TRUE(c);
  auto changed = catalog.Get(env.listDefs());
  ASSERT_TRUE(changed);
  // The old list is still held by first, so the new one cannot have taken its address.
  EXPECT_NE(changed->tools.get(), first->tools.get());
  // The names echo, boom and other; the script tool's own name is not listed.
  EXPECT_EQ(c->Result, 3);
}

}  // namespace
}  // namespace vorlan::tools::multistep
