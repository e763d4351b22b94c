/*
 * Drives the subagent tool through its JSON call interface and checks the results, the error texts
 * and the records the manager keeps. A test usually builds a Bench, wraps the bench's manager in a
 * tool set to one mode, queues fake runners with b.add() and then starts children. A start that
 * reaches the runner factory takes the front runner of that queue, so runners must be queued
 * before the start and in the order of use. Foreground starts return the finished result, while
 * background ones leave a run alive that the test has to end itself. StartResultMap is also called
 * directly for outcomes that are awkward to stage through a run.
 */
#include "tools/subagent/subagent_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "tools/subagent/fake_runner.h"
#include "tools/subagent/test_bench.h"

namespace vorlan::tools::subagent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Attempt;
using testing::Bench;
using testing::FakeRunner;
using namespace std::chrono_literals;

// A tool over the bench's manager, on the bench's clock.
std::shared_ptr<Tool> toolFor(Bench& b, const std::string& mode) {
  // The mode given here is only the starting one; several tests change it later with SetMode on
  // the same tool and expect the next call to follow it.
  auto tool = New(b.mgr, mode);
  tool->SetContext(b.ctx);
  return tool;
}

// The fixed id call_1 travels as call metadata beside the arguments, so a test can look for it
// afterwards in the child's ParentToolCallID.
base::Result<base::Json> call(Tool& tool, const std::string& name, base::Json args) {
  return tool.ExecWithMetadata(name, std::move(args), {"call_1"});
}

// A success is turned into text that starts with "(no error)" and holds the result, so a test that
// expected an error fails with the unexpected result printed instead of reading an error that is
// not there.
std::string errorOf(const base::Result<base::Json>& r) { return r ? "(no error) " + r->dump() : r.error().Message(); }

// The four definitions as the model receives them, indented;
// VORLAN_UPDATE_GOLDEN=1 rewrites the file instead of comparing.
void expectGoldenDefinitions(const std::vector<tools::ToolDefinition>& defs, const std::string& file) {
  // The comparison is made on marshalled text, so the order of keys and the indentation count as
  // part of the expected definitions, not just their values.
  base::OrderedJson all = base::OrderedJson::array();
  for (const auto& d : defs) all.push_back(d.ToJson());
  auto text = base::MarshalGo(all, {.indent = "  "});
  // An ASSERT in a void helper leaves only the helper. The calling test goes on, so one bad golden
  // file does not hide a mismatch in the next.
  ASSERT_TRUE(text) << text.error().Message();
  std::string got = *text + "\n";
  std::string path = std::string(VORLAN_TEST_SOURCE_DIR) + "/testdata/" + file;
  // Only the exact value 1 rewrites; when the variable is unset or holds something else, the files
  // are compared as usual.
  if (const char* update = std::getenv("VORLAN_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    // The temporary stream closes at the end of this statement, which flushes the file. Returning
    // right after means an update run compares nothing, so the rewritten files have to be checked
    // by reading their diff.
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  // Binary mode here and in the write above keeps line ends untouched, so the comparison is byte
  // for byte on platforms that translate them.
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << file;
}

// One tool is moved through three modes and must rebuild its definitions each time. The structural
// checks further down run on the plan definitions, the last mode set, while the golden files pin
// the full text.
TEST(SubagentToolTest, DefinitionsFollowTheMode) {
  Bench b;
  auto tool = toolFor(b, "swarm");
  expectGoldenDefinitions(tool->Definitions(), "definitions_swarm.json");
  tool->SetMode("swarm-subplanner");
  expectGoldenDefinitions(tool->Definitions(), "definitions_swarm_subplanner.json");
  tool->SetMode("plan");
  expectGoldenDefinitions(tool->Definitions(), "definitions_plan.json");
  // Manual and plan must offer an identical start_subagent, so one golden file covers that
  // definition for both modes.
  EXPECT_EQ(DefinitionsForMode("manual")[0].ToJson().dump(), DefinitionsForMode("plan")[0].ToJson().dump());

  const auto defs = tool->Definitions();
  ASSERT_EQ(defs.size(), 4u);
  std::vector<std::string> names;
  for (const auto& d : defs) {
    names.push_back(d.name);
    EXPECT_EQ(d.parameters["additionalProperties"], false) << d.name;
  }
  EXPECT_THAT(names, ElementsAre("start_subagent", "query_subagent", "read_subagent", "kill_subagent"));
  // The model is not told about run_in_background, yet start_subagent honours it when it is
  // passed, as the background starts in later tests show.
  EXPECT_FALSE(defs[0].parameters["properties"].contains("run_in_background"));
  EXPECT_TRUE(defs[0].description.starts_with("Spawn a child agent to work on a task."));
  for (const char* heading : {"## Subagent Types", "Subplanner Agent (Swarm orchestrator only)", "Explore Agent",
                              "WebResearch", "General Agent", "QA Agent", "Subagents do not have access to plan tools.",
                              "| Speed for targeted queries |", "## Subagent Lifecycle"}) {
    EXPECT_THAT(defs[0].description, HasSubstr(heading));
  }
  for (const std::string& name : names) EXPECT_TRUE(tool->Has(name));
  EXPECT_FALSE(tool->Has("escalate_to_orchestrator"));
  EXPECT_EQ(errorOf(call(*tool, "spawn", {})), "unknown tool");
}

// Covers the checks a start goes through: the arguments must decode, task and type must not be
// empty, and the type must be allowed in the current mode. After the refusals, accepted starts are
// followed into the manager's record to see what was really stored.
TEST(SubagentToolTest, StartChecksTheTypeAgainstTheMode) {
  Bench b;
  auto tool = toolFor(b, "plan");
  EXPECT_EQ(errorOf(call(*tool, "start_subagent", {{"task", "t"}, {"subagent_type", "general"}})),
            "invalid subagent_type for mode \"plan\": general");
  tool->SetMode("swarm-subplanner");
  EXPECT_EQ(errorOf(call(*tool, "start_subagent", {{"task", "t"}, {"subagent_type", "subplanner"}})),
            "invalid subagent_type for mode \"swarm-subplanner\": subplanner");
  // The mode name is quoted and escaped in the message, so a quote inside it comes out as a
  // backslash and a quote. An unfamiliar mode does not let qa through.
  tool->SetMode("a\"b");
  EXPECT_EQ(errorOf(call(*tool, "start_subagent", {{"task", "t"}, {"subagent_type", "qa"}})),
            "invalid subagent_type for mode \"a\\\"b\": qa");

  struct Case {
    // The error field holds only the start of the expected message, because the text after
    // "invalid arguments: " comes from the decoder and is not pinned for the wrong kind of task.
    const char* name;
    base::Json args;
    std::string error;
  } refused[] = {
      {"no task", {{"subagent_type", "explore"}}, "invalid arguments: missing required args: task"},
      {"task of the wrong kind", {{"task", base::Json::array()}, {"subagent_type", "explore"}}, "invalid arguments: "},
      {"empty task", {{"task", ""}, {"subagent_type", "explore"}}, "task is required"},
      {"empty type", {{"task", "t"}, {"subagent_type", ""}}, "subagent_type is required"},
  };
  for (const Case& c : refused) {
    auto got = call(*tool, "start_subagent", c.args);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Message().starts_with(c.error)) << c.name << ": " << got.error().Message();
    // Decoding failures keep the underlying error as their cause. The plain emptiness checks make
    // no such promise, so they are left out here.
    if (std::string(c.error).starts_with("invalid arguments")) {
      EXPECT_NE(got.error().Cause(), nullptr) << c.name;
    }
  }

  // Outside the swarm modes every child is read-only; the call id is passed.
  tool->SetMode("plan");
  // The refused starts above had no runner queued and still gave their own errors, so validation
  // comes before a runner is asked for. From here on a start needs one, or the result would be a
  // failed run.
  b.add();
  auto got = call(*tool, "start_subagent", {{"task", "t"}, {"subagent_type", "explore"}, {"read_only_mode", false}});
  ASSERT_TRUE(got) << errorOf(got);
  auto rec = b.mgr->GetSubagent((*got)["agent_id"]);
  ASSERT_TRUE(rec);
  // The call asked for read_only_mode false, but plan mode overrides it.
  EXPECT_TRUE(rec->ReadOnlyMode);
  EXPECT_EQ(rec->ParentToolCallID, "call_1");
  tool->SetMode("swarm");
  b.add();
  got = call(*tool, "start_subagent",
             {{"task", "t"}, {"subagent_type", "general"}, {"read_only_mode", false}, {"short_label", "w"}});
  ASSERT_TRUE(got) << errorOf(got);
  rec = b.mgr->GetSubagent((*got)["agent_id"]);
  EXPECT_FALSE(rec->ReadOnlyMode);
  EXPECT_EQ(rec->ShortLabel, "w");
  EXPECT_EQ(rec->SubagentType, "general");

  // Each mode's types reach the manager; the swarm modes keep the flag.
  for (const char* mode : {"swarm", "swarm-subplanner", "auto"}) {
    // The allowed types come from AllowedSubagentTypes itself, so a type added there is tried here
    // too, with a fresh runner for each start.
    tool->SetMode(mode);
    for (const std::string& type : AllowedSubagentTypes(mode)) {
      SCOPED_TRACE(std::string(mode) + " " + type);
      b.add();
      got = call(*tool, "start_subagent", {{"task", "t"}, {"subagent_type", type}, {"read_only_mode", false}});
      ASSERT_TRUE(got) << errorOf(got);
      rec = b.mgr->GetSubagent((*got)["agent_id"]);
      EXPECT_EQ(rec->SubagentType, type);
      // Of the three modes in this loop only auto forces read-only; the two swarm modes must keep
      // the false that was passed.
      EXPECT_EQ(rec->ReadOnlyMode, std::string(mode) == "auto");
    }
  }
  EXPECT_EQ(AllowedSubagentTypes("swarm").size(), 6u);
}

// Compares whole result objects where it can, so an extra or missing key fails as well as a wrong
// value. The three runs go through the tool, and the remaining outcomes are built by calling
// StartResultMap directly.
TEST(SubagentToolTest, StartResults) {
  Bench b;
  b.mgr->SetOrchestratorImages({{0, "img0"}, {1, "img1"}, {2, "img2"}, {3, "img3"}});
  auto tool = toolFor(b, "swarm");
  auto runner = b.add();
  runner->files_edited = {"a.go"};
  runner->files_read = {"b.go", "c.go"};
  runner->tool_calls = 4;
  runner->tokens = 99;
  const std::string long_task(150, 'x');
  // Entries that are not numbers are skipped and fractions are cut toward zero: "x" and true drop
  // out, 2.7 becomes 2, 3 stays and -0.5 becomes 0. The runner therefore gets img2, img3 and img0,
  // in the order asked for rather than sorted.
  auto got = call(*tool, "start_subagent",
                  {{"task", long_task},
                   {"subagent_type", "general"},
                   {"image_indices", {"x", 2.7, true, 3, -0.5}}});
  ASSERT_TRUE(got) << errorOf(got);
  EXPECT_EQ(runner->images, (std::vector<std::string>{"img2", "img3", "img0"}));
  const std::string id = (*got)["agent_id"];
  // A long task is cut to 100 characters with the dots counted in: of the 150 here, 97 are kept
  // and 3 dots follow.
  EXPECT_EQ(*got, (base::Json{{"agent_id", id},
                              {"task", std::string(97, 'x') + "..."},
                              {"status", "completed"},
                              {"success", true},
                              {"output", "done"},
                              {"tool_calls_count", 4},
                              {"tokens_used", 99},
                              {"files_edited", {"a.go"}},
                              {"files_read", {"b.go", "c.go"}},
                              {"resumable", true}}));

  // A failed run (here: no runner to be had) is a result, not an error.
  const std::string task100(100, 'y');
  // Exactly 100 characters is the longest task that comes back whole. The only queued runner was
  // used up by the first start, so this one fails in the factory.
  got = call(*tool, "start_subagent", {{"task", task100}, {"subagent_type", "explore"}});
  ASSERT_TRUE(got) << errorOf(got);
  EXPECT_EQ((*got)["task"], task100);
  EXPECT_EQ((*got)["status"], "failed");
  EXPECT_EQ((*got)["success"], false);
  EXPECT_EQ((*got)["error"], "failed to create agent: no runner left");
  EXPECT_EQ((*got)["resumable"], false);
  EXPECT_FALSE(got->contains("files_edited"));

  b.add({Attempt{"", "", false, true}});
  // A background start returns at once with just these four keys. Output, success and counts are
  // absent because the run has not ended.
  got = call(*tool, "start_subagent", {{"task", "bg"}, {"subagent_type", "browser"}, {"run_in_background", true}});
  ASSERT_TRUE(got) << errorOf(got);
  EXPECT_EQ(*got, (base::Json{{"agent_id", (*got)["agent_id"]}, {"task", "bg"}, {"status", "started"},
                              {"mode", "background"}}));
  // Ends the background child, which would otherwise still be running while the remaining checks
  // build their results by hand.
  b.mgr->KillAllSubagents();

  // The manager's own failure, timeouts and escalations.
  EXPECT_EQ(StartResultMap(long_task, "general", false, "", std::nullopt, base::Error("manager closed")),
            (base::Json{{"agent_id", ""}, {"task", std::string(97, 'x') + "..."}, {"status", "failed"},
                        {"error", "manager closed"}}));
  // With neither an error nor a payload, the map holds only the id and the task, and no status is
  // made up.
  EXPECT_EQ(StartResultMap("t", "qa", false, "id", std::nullopt, std::nullopt),
            (base::Json{{"agent_id", "id"}, {"task", "t"}}));
  SubagentCompletionPayload p;
  // The payload also carries an error message, but the timeout flag decides the status: it reads
  // timeout, not failed, and stays resumable.
  p.TimedOut = true;
  p.ErrorMessage = "timeout exceeded";
  p.Escalations = {{"which db?", "question"}};
  base::Json timed = StartResultMap("t", "subplanner", false, "id", p, std::nullopt);
  EXPECT_EQ(timed["status"], "timeout");
  EXPECT_EQ(timed["timed_out"], true);
  EXPECT_EQ(timed["error"], "timeout exceeded");
  EXPECT_EQ(timed["escalations"], (base::Json{{{"message", "which db?"}, {"severity", "question"}}}));
  EXPECT_EQ(timed["resumable"], true);
  // A cancelled run also has an error message, yet it must read as killed so that the parent can
  // tell it from a failure.
  SubagentCompletionPayload cancelled;
  cancelled.ErrorMessage = "cancelled";
  cancelled.TerminalReason = "cancelled";
  EXPECT_EQ(StartResultMap("t", "general", false, "id", cancelled, std::nullopt)["status"], "killed");
}

// A child that failed reads as failed, with the failure's own text: a
// runner's error, or a fault thrown out of the runner (whose stack goes to
// the log, not to the parent).
TEST(SubagentToolTest, AFailedChildReadsAsFailed) {
  struct Case {
    const char* name;
    Attempt attempt;
    std::string error;
  } cases[] = {
      {"runner error", Attempt{"half of it", "bad request"}, "bad request"},
      {"thrown fault", Attempt{"", "", true}, "runner blew up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bench per case keeps one case's runner and records from reaching the next.
    Bench b;
    auto tool = toolFor(b, "swarm");
    auto runner = b.add({c.attempt});
    runner->tool_calls = 3;
    auto got = call(*tool, "start_subagent", {{"task", "t"}, {"subagent_type", "general"}});
    ASSERT_TRUE(got) << errorOf(got);
    EXPECT_EQ((*got)["status"], "failed");
    EXPECT_EQ((*got)["success"], false);
    EXPECT_EQ((*got)["error"], c.error);
    // Output produced before the failure is kept: the first case returns "half of it" alongside
    // the error "bad request".
    EXPECT_EQ((*got)["output"], c.attempt.output);
    // The stored record must agree with the result the parent was given.
    EXPECT_EQ(b.mgr->GetSubagent((*got)["agent_id"])->Status, "failed");
  }
}

// A subplanner that succeeds without editing files is sent one follow-up, and its second answer is
// final even if still nothing was edited. A failed run or one with edited files is not repeated,
// so those cases script a single attempt and expect a single run.
TEST(SubagentToolTest, AnIdleSubplannerIsReengagedOnce) {
  struct Case {
    const char* name;
    std::vector<Attempt> script;
    std::vector<std::string> files;
    size_t want_runs;
    std::string want_output;
  } cases[] = {
      {"no files", {Attempt{"researched"}, Attempt{"still nothing"}}, {}, 2, "still nothing"},
      {"failed", {Attempt{"", "bad request"}}, {}, 1, ""},
      {"edited files", {Attempt{"built"}}, {"x.go"}, 1, "built"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    auto tool = toolFor(b, "swarm");
    auto runner = b.add(c.script);
    // The file list belongs to the runner, not to an attempt, so in the first case the second run
    // also reports no edits and shows that there is no third.
    runner->files_edited = c.files;
    auto got = call(*tool, "start_subagent", {{"task", "own the api"}, {"subagent_type", "subplanner"}});
    ASSERT_TRUE(got) << errorOf(got);
    EXPECT_EQ(runner->Calls(), c.want_runs);
    EXPECT_EQ((*got)["output"], c.want_output);
    if (c.want_runs == 2) {
      EXPECT_THAT(runner->prompts[1], HasSubstr("Follow-up task:\nYou completed your stream but no files were edited."));
      // Two runs leave four entries in one record, so the follow-up continues the same child's
      // history instead of starting a new one.
      EXPECT_EQ(b.mgr->GetSubagent((*got)["agent_id"])->ConversationHistory.size(), 4u);
    }
  }
}

// Takes one background child through its life: messaged and read while running, killed, then read
// again once it has ended. The steps depend on that order, since they share the child's id and its
// changing status.
TEST(SubagentToolTest, QueryReadAndKill) {
  Bench b;
  auto tool = toolFor(b, "swarm");
  auto runner = b.add<testing::NudgingFakeRunner>({Attempt{"", "", false, true}});
  auto started = call(*tool, "start_subagent", {{"task", "t"}, {"subagent_type", "general"}, {"run_in_background", true}});
  ASSERT_TRUE(started) << errorOf(started);
  const std::string id = (*started)["agent_id"];
  // The message below must find the child running. Without this wait the query could arrive before
  // the run's thread has started.
  ASSERT_TRUE(runner->WaitRunning());

  auto got = call(*tool, "query_subagent", {{"agent_id", id}, {"message", "hi"}});
  ASSERT_TRUE(got) << errorOf(got);
  EXPECT_EQ(*got, (base::Json{{"agent_id", id},
                              {"response", "Message forwarded to running subagent. It will be incorporated on the "
                                           "subagent's next turn."}}));
  EXPECT_EQ(errorOf(call(*tool, "query_subagent", {{"agent_id", id}})), "message is required");
  EXPECT_EQ(errorOf(call(*tool, "query_subagent", {{"agent_id", 5}, {"message", "m"}})), "agent_id must be a string");
  EXPECT_EQ(errorOf(call(*tool, "kill_subagent", {{"agent_id", ""}})), "agent_id cannot be empty");

  // Mode 2 selects the conversation form and mode 3 the status form, which is also the default.
  // Strings are trimmed and parsed and fractions cut, so " 2 " and 2.9 both read as 2, while 3.99
  // reads as 3.
  struct Case {
    base::Json mode;
    bool status_form;  // else the LAST_N form
  } modes[] = {{base::Json(), true}, {" 2 ", false}, {2.9, false}, {2, false}, {3.99, true}};
  for (const Case& c : modes) {
    base::Json args = {{"agent_id", id}};
    // A null mode in the table means the key is left out entirely; passing an explicit null is
    // tested further down.
    if (!c.mode.is_null()) args["mode"] = c.mode;
    got = call(*tool, "read_subagent", args);
    ASSERT_TRUE(got) << errorOf(got);
    EXPECT_EQ(got->contains("duration"), c.status_form) << c.mode.dump();
    EXPECT_EQ(got->contains("conversation"), !c.status_form) << c.mode.dump();
  }
  EXPECT_EQ(errorOf(call(*tool, "read_subagent", {{"agent_id", id}, {"mode", 1}})), "invalid read mode: 1");
  // The fraction is cut before the range check, so 1.5 is refused as 1 and the message shows the
  // converted value.
  EXPECT_EQ(errorOf(call(*tool, "read_subagent", {{"agent_id", id}, {"mode", 1.5}})), "invalid read mode: 1");
  // A value the tools' decoder cannot read as a number is refused, never
  // replaced by the default; null stands for an absent argument.
  struct Refused {
    // The agent id is known only at run time, so the loop adds it to these arguments, which is why
    // it takes the cases by non-const reference.
    base::Json args;
    std::string error;
  } refused[] = {
      {{{"mode", true}}, "invalid arguments: invalid value for mode: cannot convert bool to int"},
      {{{"mode", "two"}}, "invalid arguments: invalid value for mode: invalid int: "},
      {{{"mode", base::Json::array({2})}}, "invalid arguments: invalid value for mode: cannot convert []interface {} to int"},
      {{{"mode", 2}, {"last_n", "all"}}, "invalid arguments: invalid value for last_n: invalid int: "},
      {{{"mode", 2}, {"last_n", base::Json::object()}}, "invalid arguments: invalid value for last_n: cannot convert map[string]interface {} to int"},
  };
  for (Refused& c : refused) {
    c.args["agent_id"] = id;
    const std::string error = errorOf(call(*tool, "read_subagent", c.args));
    EXPECT_TRUE(error.starts_with(c.error)) << c.args.dump() << ": " << error;
  }
  got = call(*tool, "read_subagent", {{"agent_id", id}, {"mode", nullptr}, {"last_n", nullptr}});
  ASSERT_TRUE(got) << errorOf(got);
  EXPECT_TRUE(got->contains("duration")) << "null reads as the default mode";

  got = call(*tool, "kill_subagent", {{"agent_id", id}});
  ASSERT_TRUE(got) << errorOf(got);
  EXPECT_EQ(*got, (base::Json{{"agent_id", id}, {"status", "killed"}, {"message", "subagent terminated successfully"}}));
  // The status changes to killed as part of the kill itself, so a second kill is refused at once,
  // even if the run's thread is still winding down.
  EXPECT_EQ(errorOf(call(*tool, "kill_subagent", {{"agent_id", id}})),
            "subagent " + id + " is not running (status: killed)");
  // Killed status alone is not enough for the reads below: waitTerminal also waits for the
  // completion result, which the ending run delivers on its own thread.
  ASSERT_TRUE(b.waitTerminal(id));
  got = call(*tool, "read_subagent", {{"agent_id", id}, {"mode", 4}});
  ASSERT_TRUE(got) << errorOf(got);
  EXPECT_EQ((*got)["terminal_reason"], "cancelled");
  EXPECT_EQ((*got)["agent_id"], id);
  // The count 0.5 is cut to 0, which must fall back to the default instead of returning an empty
  // conversation.
  got = call(*tool, "read_subagent", {{"agent_id", id}, {"mode", 2}, {"last_n", 0.5}});
  ASSERT_TRUE(got) << errorOf(got);
  EXPECT_EQ((*got)["conversation"].size(), 1u) << "a count of 0 reads as 10";
}

// A tool built on a null manager must refuse calls with a clear message instead of crashing, yet
// still be able to list its definitions.
TEST(SubagentToolTest, WithoutAManagerEveryToolFails) {
  Tool tool(nullptr, "swarm");
  for (const char* name : {"start_subagent", "query_subagent", "read_subagent", "kill_subagent"}) {
    // One argument object serves all four tools, carrying the task, type and id they need between
    // them, so the missing manager is what gets reported and not a missing argument.
    EXPECT_EQ(errorOf(tool.Exec(name, {{"task", "t"}, {"subagent_type", "general"}, {"agent_id", "a"}})),
              "subagent manager not configured - Swarm mode may not be enabled")
        << name;
  }
  EXPECT_EQ(tool.Definitions().size(), 4u);
  // Going through the base type makes these run-time casts, the way code holding a plain
  // tools::Tool would discover the optional interfaces.
  tools::Tool& plain = tool;
  EXPECT_NE(dynamic_cast<tools::SubagentModeTool*>(&plain), nullptr);
  EXPECT_NE(dynamic_cast<tools::ContextAwareTool*>(&plain), nullptr);
  EXPECT_NE(dynamic_cast<tools::ToolWithMetadata*>(&plain), nullptr);
}

}  // namespace
}  // namespace vorlan::tools::subagent
