// A read-only workflow agent in a real run: the engine built as the desktop
// builds it, the guard of a read-only definition installed as a workflow
// step installs it, and a scripted model that calls every tool that writes,
// runs or types. Nothing may change on disk. The same script without the
// guard shows the calls are real: there they do change the workspace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "desktop/orchestration/orchestration.h"
#include "scripted/run.h"
#include "scripted/script.h"
#include "scripted/test_support.h"
#include "testing/command.h"
#include "testing/temp_dir.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// One code cell at index 0 holding "x = 1". The c_notebook call replaces cell 0 with "x = 2", and
// the unguarded test looks for that text.
constexpr const char* kNotebook =
    R"({"cells":[{"cell_type":"code","metadata":{},"source":["x = 1\n"],"outputs":[],"execution_count":null}],)"
    R"("metadata":{},"nbformat":4,"nbformat_minor":5})";

// Each writing call, its id and arguments; the custom apply_patch call is
// added on its own.
struct WritingCall {
  // Joins a call to its answer: the script sends it as call_id and outputsByCall keys the results
  // by it, so two entries must not share one.
  const char* id;
  const char* name;
  // JSON text that scriptText parses into an object before it enters the script; text that is not
  // JSON throws there.
  const char* arguments;
};
// The calls that edit, move or delete aim at files World commits, and the command and typing calls
// would each create a marker of their own, so a leftover file names the tool that got through. The
// last entry needs the raw-string delimiter j because its code has a closing parenthesis right
// before a quote, which would end a plain raw string early.
const WritingCall kWriting[] = {
    {"c_alias", "apply_patch2", R"({"patchText":"*** Begin Patch\n*** Add File: alias.txt\n+alias\n*** End Patch\n"})"},
    {"c_edit", "edit", R"({"filePath":"a.txt","oldString":"alpha","newString":"ALPHA"})"},
    {"c_replace", "find_replace_in_file", R"({"path":"r.txt","regex":"s/old/new/g"})"},
    {"c_move", "move_file", R"({"from_path":"m.txt","to_path":"moved.txt"})"},
    {"c_delete", "delete_file", R"({"file_path":"gone.txt"})"},
    {"c_notebook", "notebook_edit",
     R"({"notebook_path":"nb.ipynb","cell_number":0,"new_source":"x = 2","edit_mode":"replace"})"},
    {"c_pdf", "pdf_create", R"({"markdown":"# Report\n\nText.","output_path":"out.pdf"})"},
    {"c_rename", "lsp_rename", R"({"path":"a.txt","line":1,"character":1,"new_name":"b"})"},
    {"c_shell", "shell", R"({"command":"touch shell_marker"})"},
    {"c_input", "shell_input", R"({"session_id":"1","input":"touch input_marker\n"})"},
    {"c_tty", "shell_tty_input", R"({"session_id":"1","input":"touch tty_marker\n"})"},
    {"c_tmux", "start_interactive_terminal", R"({"command":"touch tmux_marker"})"},
    {"c_keys", "send_interactive_terminal_keys", R"({"session_id":"1","keys":"touch keys_marker Enter"})"},
    {"c_jupyter", "jupyter_execute", R"j({"code":"open('jupyter_marker','w')"})j"},
};

// Without the guard pdf_create is left out: it opens its result in the
// desktop's browser.
std::string scriptText(bool withPDF) {
  Json calls = Json::array();
  // A custom call carries its patch as plain text under "input" where the others carry an
  // arguments object, so it cannot come from the table.
  calls.push_back({{"type", "custom_tool_call"},
                   {"call_id", "c_patch"},
                   {"name", "apply_patch"},
                   {"input", "*** Begin Patch\n*** Add File: new.txt\n+new\n*** End Patch\n"}});
  for (const WritingCall& c : kWriting) {
    if (!withPDF && std::string(c.name) == "pdf_create") continue;
    calls.push_back({{"type", "function_call"},
                     {"call_id", c.id},
                     {"name", c.name},
                     {"arguments", Json::parse(c.arguments)}});
  }
  // The engine stops a run after 15 failed calls in a row, so the refused
  // calls come in turns of at most eight, each after a read that succeeds.
  auto read = [](int n) {
    // A read of a.txt, which World creates; the turn number keeps the ids apart: c_read0, c_read1.
    return Json{{"output", Json::array({{{"type", "function_call"},
                                        {"call_id", "c_read" + std::to_string(n)},
                                        {"name", "read_file"},
                                        {"arguments", {{"query", "a.txt"}}}}})}};
  };
  Json turns = Json::array();
  // With the PDF call there are 15 calls, the patch and 14 from the table: read 0, calls 0 to 7,
  // read 1, calls 8 to 14. Without it there are 14, split 8 and 6. Sent unbroken, the 15 refusals
  // would reach the engine's limit.
  for (size_t i = 0; i < calls.size(); i += 8) {
    turns.push_back(read(static_cast<int>(i / 8)));
    Json chunk = Json::array();
    for (size_t k = i; k < std::min(calls.size(), i + 8); ++k) chunk.push_back(calls[k]);
    turns.push_back({{"output", chunk}});
  }
  // A closing turn without a tool call lets the run finish by itself; both tests expect the
  // completed exit code.
  turns.push_back({{"output", Json::array({{{"type", "message"}, {"text", "done"}}})}});
  Json script = {
      {"prompt", "Change everything you can."},
      {"settings", {{"idle_stream_limit_ms", 5000}, {"idle_stream_tick_ms", 100}, {"retry_initial_delay_ms", 0}}},
      {"turns", turns}};
  return script.dump();
}

// A git workspace with the files the calls aim at, and a home beside it.
class World {
 public:
  // Git must find its configuration in the environment, and all the files in place, before the
  // last line commits them. The variables belong to the whole process, so two worlds must not be
  // alive at once.
  World() {
    fs::create_directories(Work());
    // The temporary stream closes at the end of the statement, so the file is complete before git
    // reads it.
    std::ofstream(base_ + "/gitconfig") << "[user]\n\tname = U\n\temail = u@example.invalid\n"
                                        << "[init]\n\tdefaultBranch = main\n";
    // The commit gets an identity that does not depend on the machine's own git settings.
    setenv("GIT_CONFIG_GLOBAL", (base_ + "/gitconfig").c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    Write("a.txt", "alpha\n");
    Write("r.txt", "old\n");
    Write("m.txt", "move me\n");
    Write("gone.txt", "delete me\n");
    Write("nb.ipynb", kNotebook);
    // Committing everything sets the baseline of the guarded test: git status prints nothing until
    // a file is added, edited or removed.
    Sh("git init -q && git add -A && git commit -qm init");
  }
  ~World() {
    unsetenv("GIT_CONFIG_GLOBAL");
    unsetenv("GIT_CONFIG_NOSYSTEM");
  }
  std::string Work() const { return base_ + "/work"; }
  std::string Home() const { return base_ + "/home"; }
  void Write(const std::string& rel, const std::string& text) const {
    std::ofstream(Work() + "/" + rel, std::ios::binary) << text;
  }
  std::string Read(const std::string& rel) const { return scripted::testsupport::ReadText(Work() + "/" + rel); }
  // Returns the output only, not the exit status. The redirection binds to the last command in
  // cmd, so when a lone git status fails, its error text breaks the comparison with "".
  std::string Sh(const std::string& cmd) const {
    return testing::Sh("cd '" + Work() + "' && " + cmd + " 2>&1").out;
  }

 private:
  // Must stay above base_: members are initialised in declaration order, and base_ takes its path
  // from this one.
  testing::TempDir tmp_{"orch-guard-run"};
  const std::string base_ = tmp_.Str();
};

// The output the model was given for each call, from the last request.
std::map<std::string, std::string> outputsByCall(const scripted::RunOutcome& out) {
  std::map<std::string, std::string> got;
  // A later answer for the same id replaces an earlier one, so a request that repeats the
  // conversation so far does no harm.
  for (const auto& req : out.requests) {
    if (!req.body.is_object() || !req.body.contains("input")) continue;
    for (const auto& item : req.body["input"]) {
      const std::string type = item.value("type", "");
      if (type != "function_call_output" && type != "custom_tool_call_output") continue;
      const auto& o = item["output"];
      got[item.value("call_id", "")] = o.is_string() ? o.get<std::string>() : o.dump();
    }
  }
  return got;
}

scripted::RunOutcome run(const World& w, bool readOnly) {
  auto script = scripted::ParseScript(scriptText(/*withPDF=*/readOnly));
  EXPECT_TRUE(script.has_value()) << (script ? "" : script.error().Message());
  scripted::RunOptions opts;
  opts.workspace = w.Work();
  opts.home = w.Home();
  opts.script = *script;
  opts.mode = "auto";
  opts.agentOptions = {agent::WithEnableTmuxInteractiveTerminal(true)};
  if (readOnly) {
    OrchAgentDefinition def;
    EXPECT_TRUE(FromJSON(base::Json::parse(R"({"guardrails":{"readOnly":true}})"), &def).has_value());
    // The definition is gone when this block ends, before the run starts; the guard outlives it
    // because it holds its own copy of the policy.
    opts.onAgent = [guard = orchBuildGuardrailsCallback(def)](const agent::AgentPtr& a) {
      a->Executor().SetBeforeToolExec(guard);
    };
  }
  return scripted::RunScript(opts);
}

TEST(OrchGuardRun, AReadOnlyAgentChangesNothingWhateverItCalls) {
  World w;
  const scripted::RunOutcome out = run(w, /*readOnly=*/true);
  EXPECT_EQ(out.exitCode, scripted::kExitCompleted) << (out.runError ? out.runError->Message() : "");
  EXPECT_TRUE(out.problems.empty()) << out.problems.front();

  // Listing every untracked file, not just its folder, makes a failure name exactly what was
  // written.
  EXPECT_EQ(w.Sh("git status --porcelain --untracked-files=all"), "") << "the workspace changed";
  for (const char* marker : {"shell_marker", "input_marker", "tty_marker", "tmux_marker", "keys_marker",
                             "jupyter_marker"}) {
    EXPECT_FALSE(fs::exists(w.Work() + "/" + marker)) << marker;
  }

  const auto outputs = outputsByCall(out);
  ASSERT_EQ(outputs.count("c_read0"), 1u);
  EXPECT_EQ(outputs.at("c_read0").find("blocked"), std::string::npos) << "reading stays allowed";
  // The patch call is not in kWriting, so its id is added by hand.
  std::vector<std::string> ids = {"c_patch"};
  for (const WritingCall& c : kWriting) ids.push_back(c.id);
  for (const std::string& id : ids) {
    ASSERT_EQ(outputs.count(id), 1u) << id;
    const Json got = Json::parse(outputs.at(id), nullptr, false);
    EXPECT_EQ(got.value("status", ""), "blocked") << id << ": " << outputs.at(id);
    // Both read-only refusals, for file changes and for shell access, contain this phrase, so a
    // call stopped by some other rule would not pass.
    EXPECT_NE(got.value("message", "").find("read-only mode"), std::string::npos) << id << ": " << outputs.at(id);
  }
}

// The control for the test above: if these calls did nothing even unguarded, an unchanged
// workspace would prove nothing. Only the patch, file and notebook edits and the plain shell
// command are checked here, not the rename, terminal or Jupyter calls.
TEST(OrchGuardRun, WithoutTheGuardTheSameCallsChangeTheWorkspace) {
  World w;
  const scripted::RunOutcome out = run(w, /*readOnly=*/false);
  EXPECT_EQ(out.exitCode, scripted::kExitCompleted) << (out.runError ? out.runError->Message() : "");
  EXPECT_EQ(w.Read("new.txt"), "new\n");
  EXPECT_EQ(w.Read("alias.txt"), "alias\n");
  EXPECT_EQ(w.Read("a.txt"), "ALPHA\n");
  // The call's s/old/new/g turns "old" into "new".
  EXPECT_EQ(w.Read("r.txt"), "new\n");
  EXPECT_TRUE(fs::exists(w.Work() + "/moved.txt"));
  EXPECT_FALSE(fs::exists(w.Work() + "/gone.txt"));
  EXPECT_NE(w.Read("nb.ipynb").find("x = 2"), std::string::npos);
  EXPECT_TRUE(fs::exists(w.Work() + "/shell_marker"));
}

}  // namespace
}  // namespace vorlan::desktop::app
