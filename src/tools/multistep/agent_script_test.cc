// The script tools as a real agent builds them (New with its default
// tools): the plan folder under a fake HOME, the script file's paths and
// edits, and one whole run of RunStreaming where the scripted model calls
// "tool_multistep_scripting" and the script reaches the real file tools
// through the agent's nested executor and its gates.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/model_choice_testing.h"
#include "agent/testing/scripted_model.h"
#include "agent/tool_exec_testing.h"
#include "agent/session_controls_testing.h"
#include "context/context.h"
#include "testing/eventually.h"
#include "tools/multistep/multistep.h"

namespace vorlan::agent {

namespace {

namespace st = vorlan::agent::testing;
using tools::Json;
using tools::multistep::Tool;

// Builds a complete interactive agent on a temporary workspace and takes the script tool out of
// it, so the tests use the wiring that New sets up. The tool pointer is null if the cast fails,
// which the first test checks for.
struct ScriptAgent {
  ScriptAgent() {
    agent =
        New(ws.root, nullptr,
            {WithSkipMCP(true), WithAppContext(context::NewContext()), WithInteractiveMode(true)});
    SC::readyWholeWindow(*agent);
    agent->Watchers().SetRegistry(nullptr);
    tool = std::dynamic_pointer_cast<Tool>(SC::multistepTool(*agent));
  }
  ~ScriptAgent() { agent->Close(); }

  // For calls that must work. A failure is recorded and a null Json returned, so the test goes on
  // to its next expectation instead of reading a missing result.
  Json exec(const std::string& name, Json args) {
    auto r = tool->Exec(name, std::move(args));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? *r : Json();
  }
  // The counterpart of exec for calls that must return an error; it hands back the message for
  // comparison.
  std::string fails(const std::string& name, Json args) {
    auto r = tool->Exec(name, std::move(args));
    EXPECT_FALSE(r.has_value()) << r->dump();
    return r ? "" : r.error().Message();
  }

  // Members are destroyed in reverse order, so the workspace is declared first to outlive the
  // agent and the tool that work in it.
  Workspace ws;
  AgentPtr agent;
  std::shared_ptr<Tool> tool;
};

TEST(ScriptTools, FirstRunCreatesTheEmptyScriptFile) {
  ScriptAgent sa;
  ASSERT_TRUE(sa.tool) << "the default seams build the script tool";
  const std::string folder = sa.tool->PlanFolder();
  EXPECT_EQ(folder, sa.ws.home.vorlanDir());
  Json r = sa.exec("tool_run_multitool_script", Json::object());
  const std::string file = folder + "/multitool-script.lua";
  EXPECT_EQ(r["file"], file);
  EXPECT_EQ(r["success"], true);
  // An empty script returns no value, which arrives as null while the run still counts as a
  // success.
  EXPECT_TRUE(r["result"].is_null());
  EXPECT_EQ(r["error"], "");
  EXPECT_EQ(r["timed_out"], false);
  // The exact key count catches a field that is added to or dropped from the result without a
  // change here.
  EXPECT_EQ(r.size(), 8u);
  EXPECT_EQ(r.count("available_tools"), 0u);
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_EQ(sa.ws.Read(file), "");
  EXPECT_EQ(sa.tool->CurrentScriptFile(), file);
  // The catalogue a script sees is the agent's, without the script tools.
  sa.ws.Write(file, R"lua(
    local names = {}
    for _, t in ipairs(tools.list()) do names[t.name] = true end
    return {read = names.read_file == true, run = names.tool_run_multitool_script == true}
  )lua");
  // The script compares with true, so a missing name yields false. A bare nil would drop the key
  // from the Lua table, and the comparison below could not tell it from a key that was forgotten.
  Json listed = sa.exec("tool_run_multitool_script", Json::object());
  EXPECT_EQ(listed["result"], (Json{{"read", true}, {"run", false}})) << listed.dump();
}

// Covers which paths the run tool accepts, and the wording of each refusal.
TEST(ScriptTools, ScriptPathsMustBeLuaFilesOfThePlanFolder) {
  ScriptAgent sa;
  const std::string folder = sa.tool->PlanFolder();
  sa.ws.Write(folder + "/Upper.LUA", "return 'upper'");
  struct Case {
    std::string file;
    std::string error;  // "" when the run works
  };
  // The "/../x.lua" case begins with the plan folder's own path and is still refused, so a plain
  // prefix comparison would not be enough. "Upper.LUA" shows that the case of the extension does
  // not matter.
  const Case cases[] = {
      {"rel/x.lua", "multitool script path must be absolute: rel/x.lua"},
      {sa.ws.root + "/x.lua",
       "multitool script must be in " + folder + "/: " + sa.ws.root + "/x.lua"},
      {folder + "/../x.lua",
       "multitool script must be in " + folder + "/: " + folder + "/../x.lua"},
      {folder + "/missing.lua", "failed to read multitool script: "},
      {folder + "/notes.txt", "multitool script must end in .lua: " + folder + "/notes.txt"},
      {folder + "/Upper.LUA", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = sa.tool->Exec("tool_run_multitool_script", Json{{"file", c.file}});
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ((*r)["result"], "upper");
    } else {
      ASSERT_FALSE(r.has_value());
      // Only the beginning is compared, because the message for the missing file goes on after the
      // colon with text the table does not spell out.
      EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
    }
  }
  EXPECT_EQ(sa.fails("tool_run_multitool_script", Json{{"file", 5}}), "file must be a string");
}

// Walks one file through the status-based form of the edit tool. The steps build on each other, so
// their order matters.
TEST(ScriptTools, FindAndReplaceEdits) {
  ScriptAgent sa;
  const std::string file = sa.tool->PlanFolder() + "/edit.lua";
  auto edit = [&](const char* status, const char* oldContent, const char* newContent) {
    return sa.exec("tool_edit_multitool_script", Json{{"file", file},
                                                      {"status", status},
                                                      {"old_content", oldContent},
                                                      {"new_content", newContent}});
  };
  // The file does not exist yet, and adding creates it. "local x = 1" is 11 bytes on one line.
  Json first = edit("added", "", "local x = 1");
  EXPECT_EQ(first, (Json{{"success", true},
                         {"message", "Updated multitool script"},
                         {"file", file},
                         {"bytes", 11},
                         {"line_count", 1},
                         {"content_empty", false}}));
  edit("added", "", "return x");
  // The second addition is put on a line of its own although the first text had no newline at its
  // end.
  EXPECT_EQ(sa.ws.Read(file), "local x = 1\nreturn x");
  // No file is named in this run, so a result of 1 shows that the tool remembers the file it
  // edited last.
  EXPECT_EQ(sa.exec("tool_run_multitool_script", Json::object())["result"], 1)
      << "the edited file is current";

  // "x" occurs twice: the flexible replacement refuses, the first literal one is replaced.
  edit("modified", "x", "y");
  EXPECT_EQ(sa.ws.Read(file), "local y = 1\nreturn x");
  // Edits that cannot be applied come back as a normal result with success false, so exec is the
  // right helper here. Only a missing status, further down, is an error of the call itself.
  EXPECT_EQ(
      edit("modified", "zzz", "q"),
      (Json{{"success", false}, {"message", "old_content not found in script"}, {"file", file}}));
  EXPECT_EQ(edit("modified", "", "q")["message"], "old_content is required for modification");
  // The status is compared exactly, so a capital letter is enough to make it invalid.
  EXPECT_EQ(edit("Added", "", "q")["message"], "Invalid status. Must be 'added' or 'modified'.");
  // The three refused edits above left the file untouched.
  EXPECT_EQ(sa.ws.Read(file), "local y = 1\nreturn x");
  EXPECT_EQ(sa.fails("tool_edit_multitool_script", Json{{"file", file}}), "status is required");
}

// Covers the patch form of the edit tool, which takes the place of the status form once the model
// is set to this one.
TEST(ScriptTools, PatchEdits) {
  ScriptAgent sa;
  sa.agent->Choice().SetModel("gpt-5");
  // The definition at index 2 is expected to be the edit tool, so reordering the definitions
  // breaks this line.
  EXPECT_EQ(sa.tool->Definitions().at(2).parameters["required"], Json::array({"patchText"}));
  const std::string folder = sa.tool->PlanFolder();
  const std::string a = folder + "/a.lua";
  const std::string b = folder + "/b.lua";
  sa.ws.Write(a, "return 1\n");
  // Each body has to end with a newline, or the end marker would be glued to its last line.
  auto patch = [&](const std::string& body) {
    return sa.exec("tool_edit_multitool_script",
                   Json{{"patchText", "*** Begin Patch\n" + body + "*** End Patch"}});
  };
  Json added = patch("*** Add File: " + a + "\n+-- more\n");
  // Adding a file that already exists appends to it: "return 1\n", then a separating newline, then
  // "-- more\n". That makes three newlines, and the line count is one more than that, 4.
  EXPECT_EQ(sa.ws.Read(a), "return 1\n\n-- more\n");
  EXPECT_EQ(added["file"], a);
  EXPECT_EQ(added["line_count"], 4);

  EXPECT_EQ(
      patch("*** Delete File: " + a + "\n"),
      (Json{{"success", false}, {"message", "Delete is not supported for multitool scripts."}}));
  // The first hunk stays written when the second one fails.
  Json second = patch("*** Add File: " + b + "\n+return 2\n*** Update File: " + a +
                      "\n@@\n-no such line\n+x\n");
  EXPECT_EQ(second["success"], false);
  EXPECT_TRUE(second["message"].get<std::string>().starts_with("Failed to apply patch: "))
      << second;
  EXPECT_EQ(sa.ws.Read(b), "return 2\n");
  // The path rules of the run tool apply to patches too, here reported with a prefix in front of
  // the same message.
  EXPECT_EQ(patch("*** Add File: rel.lua\n+x\n")["message"],
            "Invalid multitool script path: multitool script path must be absolute: rel.lua");
  EXPECT_EQ(sa.exec("tool_edit_multitool_script", Json{{"patchText", "nonsense"}})["message"],
            "Failed to parse patch: The first line of the patch must be '*** Begin Patch'");
}

// Checks the edit result on its own, without an agent or a file.
TEST(ScriptTools, EditResultCountsLines) {
  EXPECT_EQ(tools::multistep::ScriptEditResult("/f.lua", "", "m"), (Json{{"success", true},
                                                                         {"message", "m"},
                                                                         {"file", "/f.lua"},
                                                                         {"bytes", 0},
                                                                         {"line_count", 0},
                                                                         {"content_empty", true}}));
  // Lines are newlines plus one, so a trailing newline counts as starting another line; empty text
  // is the exception, with 0.
  EXPECT_EQ(tools::multistep::ScriptEditResult("/f.lua", "a\n", "m")["line_count"], 2);
  // Text made up of whitespace alone counts as empty although it has bytes.
  EXPECT_EQ(tools::multistep::ScriptEditResult("/f.lua", " \n\t", "m")["content_empty"], true);
}

// Covers the limits of a script run, first the parser alone and then the tool around it.
TEST(ScriptTools, RunSettings) {
  struct Case {
    Json args;
    int64_t timeoutNanos;
    int64_t maxSteps;
    const char* error;
  };
  // Fractions are cut off before the range check, so 1500.7 ms runs as 1500 ms, while 0.5 ms
  // becomes 0 and is refused. Seconds keep their fraction: 0.25 gives 250,000,000 ns, and 1e-12 is
  // raised to 1 ns. When both timeouts are given the milliseconds win, and a null max_steps counts
  // as absent.
  const Case cases[] = {
      {Json::object(), 5'000'000'000, 8, ""},
      {Json{{"timeout_ms", 1500.7}}, 1'500'000'000, 8, ""},
      {Json{{"timeout_ms", 10}, {"timeout_seconds", 99}}, 10'000'000, 8, ""},
      {Json{{"timeout_seconds", 0.25}, {"max_steps", nullptr}}, 250'000'000, 8, ""},
      {Json{{"timeout_seconds", 1e-12}}, 1, 8, ""},
      {Json{{"max_steps", 3.9}}, 5'000'000'000, 3, ""},
      {Json{{"timeout_ms", 0}}, 0, 0, "timeout_ms must be greater than 0"},
      {Json{{"timeout_ms", 0.5}}, 0, 0, "timeout_ms must be greater than 0"},
      {Json{{"timeout_ms", "100"}}, 0, 0, "timeout_ms must be a number"},
      {Json{{"timeout_seconds", -1}}, 0, 0, "timeout_seconds must be greater than 0"},
      {Json{{"timeout_seconds", true}}, 0, 0, "timeout_seconds must be a number"},
      {Json{{"timeout_seconds", 1e300}}, 0, 0, "timeout_seconds is out of range"},
      {Json{{"timeout_ms", 1e300}}, 0, 0, "timeout_ms is out of range"},
      {Json{{"max_steps", 0}}, 0, 0, "max_steps must be greater than 0"},
      {Json{{"script", 1}}, 0, 0, "script must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = tools::multistep::ParseExecConfig(c.args);
    // An empty error text marks a row that must parse; in the other rows the two numbers are not
    // looked at.
    if (*c.error == 0) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->timeoutNanos, c.timeoutNanos);
      EXPECT_EQ(r->maxSteps, c.maxSteps);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  ScriptAgent sa;
  EXPECT_EQ(sa.fails("tool_multistep_scripting", Json::object()), "script is required");
  // A script of blanks is present and runs as an empty program, unlike the missing one above.
  EXPECT_EQ(sa.exec("tool_multistep_scripting", Json{{"script", "  "}})["success"], true);
  EXPECT_EQ(sa.fails("tool_other", Json::object()), "unknown tool: tool_other");
  // Without a catalogue and an executor the tool can still be built, and the refusal comes only
  // when something is run.
  auto bare = tools::multistep::New(nullptr, nullptr, nullptr, "/", nullptr, "");
  EXPECT_EQ(bare->Exec("tool_run_multitool_script", Json::object()).error().Message(),
            "tool_multistep_scripting is not configured");
  // No file system given: the disk serves, the plan folder is the home's.
  auto diskOnly = tools::multistep::New([] { return std::vector<tools::ToolDefinition>{}; },
                                        [](const base::Context&, const std::string&, const Json&) {
                                          return base::Result<Json>(Json());
                                        },
                                        nullptr, sa.ws.root, nullptr, "");
  auto ran = diskOnly->Exec("tool_run_multitool_script", Json::object());
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  // The agent's workspace is still alive at this point, and the default file is expected under its
  // home folder.
  EXPECT_EQ((*ran)["file"], sa.ws.home.vorlanDir() + "/multitool-script.lua");
}

// The scripted model asks for a script; the script reads and greps through
// the real file tools, creates a file with the edit tool, meets a tool the
// agent disables while it runs and a shell call the user refuses.
TEST(ScriptTools, ScriptRunsThroughTheAgentsExecutorAndGates) {
  ScriptAgent sa;
  // With confirmation on, nested calls have to pass the same gate as direct ones, which is what
  // the list of asked tools proves at the end.
  sa.agent->Executor().SetRequireConfirmation(true);
  const std::string root = sa.ws.root;
  const std::string flag = root + "/flag.txt";
  sa.ws.Write(flag, "wait\n");
  std::vector<std::string> asked;
  std::mutex askedMu;
  // Everything except shell is approved. The names are kept under a mutex because the callback may
  // run on another thread than the test body.
  Responder events(sa.agent, [&](Agent& a, const StreamEvent& se) {
    {
      std::lock_guard lock(askedMu);
      asked.push_back(se.ToolName);
    }
    a.Executor().SendConfirmation(se.ToolName != "shell", se.ToolCallID);
  });

  // The new started.txt tells the helper thread that the first grep is over. The script then reads
  // flag.txt until it says "go", and gives up after 20001 rounds so that a stuck helper cannot
  // keep it looping. pcall turns the two expected failures into values the script can return.
  const std::string script = R"lua(
    local root = ...
    local read = tools.read_file({query = ROOT .. "/a.txt"})
    local found = tools.grep({query = "beta", use_regex = false, directory = ROOT})
    tools.apply_patch({patchText = "*** Begin Patch\n*** Add File: " .. ROOT .. "/started.txt\n+made by a script\n*** End Patch"})
    local n = 0
    repeat
      n = n + 1
      local f = tools.read_file({query = ROOT .. "/flag.txt"})
    until string.find(tostring(f.content or f), "go", 1, true) or n > 20000
    local ok1, disabled = pcall(function() return tools.grep({query = "x", use_regex = false}) end)
    local ok2, refused = pcall(function() return tools.shell({command = "touch " .. ROOT .. "/shell-ran"}) end)
    return {read = read, found = found, disabled = disabled, refused = refused, ok = {ok1, ok2}}
  )lua";
  std::string withRoot = "local ROOT = " + Json(root).dump() + "\n" + script;
  // The step limit lies above the 20001 reads the loop can make, where the default of 8 would be
  // far too low.
  Json args = {{"script", withRoot}, {"max_steps", 30000}, {"timeout_seconds", 20}};

  st::ScriptedModel model;
  // The first reply asks for the script tool, and the second ends the run once the tool's output
  // has been sent back.
  model
      .Then(st::ScriptedReply("resp_1").FunctionCall("call_s", "tool_multistep_scripting",
                                                     args.dump()))
      .Then(st::ScriptedReply("resp_2").Text("done"));
  model.InstallOn(*sa.agent);

  // The order matters: grep is disabled before "go" is written, so the script cannot reach its
  // second grep while the tool is still enabled.
  std::thread disabler([&] {
    vorlan::testing::Eventually([&] { return std::filesystem::exists(root + "/started.txt"); });
    sa.agent->Tools().SetDisabledTools({"grep"});
    sa.ws.Write(flag, "go\n");
  });
  auto [text, err] =
      sa.agent->RunStreaming(base::Context::Background(), "vexil", "run a script", {});
  // The join comes before the first ASSERT, because a failed ASSERT returns from the test and
  // destroying a thread that is still joinable ends the process.
  disabler.join();
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(text, "done");

  // The user was asked for the patch and the shell call, as for direct
  // calls; the refused shell call is reported as the engine reports a refusal; the
  // approved nested calls publish nothing of their own.
  std::vector<StreamEvent> results = events.Events(kStreamEventToolResult);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].ToolName, "shell");
  EXPECT_EQ(results[1].ToolName, "tool_multistep_scripting");
  ASSERT_TRUE(results[1].ToolResultData);
  const Json& r = *results[1].ToolResultData;
  ASSERT_EQ(r["success"], true) << r.dump(2);
  EXPECT_NE(r["result"]["read"].dump().find("alpha"), std::string::npos) << r["result"]["read"];
  EXPECT_NE(r["result"]["found"].dump().find("b.txt"), std::string::npos) << r["result"]["found"];
  // The failure arrives as a Lua error, which is why the chunk name and the line stand in front of
  // the message.
  EXPECT_EQ(r["result"]["disabled"],
            "[string \"tool_multistep_scripting\"]:12: tool grep failed: Tool 'grep' is "
            "not available in the current mode.");
  EXPECT_NE(r["result"]["refused"].dump().find("tool shell failed"), std::string::npos)
      << r["result"]["refused"];
  EXPECT_EQ(r["result"]["ok"], Json::array({false, false}));
  // The touch command would have created this file, so its absence shows that the refusal stopped
  // the command and did not merely change the report.
  EXPECT_FALSE(std::filesystem::exists(root + "/shell-ran"));
  EXPECT_EQ(sa.ws.Read(root + "/started.txt"), "made by a script\n");
  std::lock_guard lock(askedMu);
  // Neither read_file nor grep appears, so those calls went through without a question.
  EXPECT_EQ(asked, (std::vector<std::string>{"apply_patch", "shell"}));
}

}  // namespace
}  // namespace vorlan::agent

namespace vorlan::agent {
namespace {

// Script values are bytes: a result that is not UTF-8 still reaches the
// model and the run ends normally.
TEST(ScriptTools, ANonUTF8ResultReachesTheModel) {
  // The JSON text carries a doubled backslash, so Lua receives the escape \255 and builds the
  // single byte 0xFF, which never occurs in valid UTF-8.
  ScriptAgent sa;
  st::ScriptedModel model;
  model
      .Then(st::ScriptedReply("resp_1").FunctionCall("call_b", "tool_multistep_scripting",
                                                     R"({"script": "return 'ok\\255'"})"))
      .Then(st::ScriptedReply("resp_2").Text("done"));
  model.InstallOn(*sa.agent);
  auto [text, err] = sa.agent->RunStreaming(base::Context::Background(), "vexil", "bytes", {});
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(text, "done");
  auto calls = model.Calls();
  // The second request is the one that carries the tool's output back to the model.
  ASSERT_EQ(calls.size(), 2u);
  // A strict dump throws on bytes that are not UTF-8, so the replace handler is needed to search
  // the body at all.
  EXPECT_NE(calls[1]
                .body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                .find("ok"),
            std::string::npos);
}

}  // namespace
}  // namespace vorlan::agent
