// The engine's main road end to end: the real agent, tools, bash, git and
// session files against the checking gateway, one table of scenarios and
// one driver. The gateway checks every request's tool pairing; a break
// shows up in the outcome's problems, which every scenario expects empty
// unless it says otherwise.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/agent_testing.h"
#include "agent/external/claudemax_gateway_testing.h"
#include "agent/run_state.h"
#include "agent/window_ops.h"
#include "agentfs/agentfs.h"
#include "claudeagentsdk/testing/fake_script.h"
#include "checkpoint/manager.h"
#include "scripted/gateway.h"
#include "scripted/run.h"
#include "scripted/script.h"
#include "scripted/test_support.h"
#include "telemetry/sessionpersist/sessionpersist.h"
#include "testing/command.h"
#include "testing/temp_dir.h"
#include "testing/testing.h"
#include "tools/pdfcreate/pdf_test_support.h"
#include "tools/readtoolresult/readtoolresult.h"

namespace vorlan::scripted {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Json = nlohmann::ordered_json;

using testsupport::ReadText;

// Standard output of a shell command run in dir.
std::string shell(const std::string& dir, const std::string& cmd) {
  return testing::Sh("cd '" + dir + "' && " + cmd + " 2>&1").out;
}

// Sets a variable for one scope.
class ScopedVar {
 public:
  ScopedVar(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A temporary folder with the home and a git workspace; git's identity
// comes from a configuration file of its own, whatever HOME is.
class World {
 public:
  World() {
    fs::create_directories(Work());
    std::ofstream(base_ + "/gitconfig") << "[user]\n\tname = U\n\temail = u@example.invalid\n"
                                        << "[init]\n\tdefaultBranch = main\n";
    gitConfig_.emplace("GIT_CONFIG_GLOBAL", base_ + "/gitconfig");
    gitNoSystem_.emplace("GIT_CONFIG_NOSYSTEM", "1");
  }
  std::string Home() const { return homeInWorkspace_ ? Work() + "/home" : base_ + "/home"; }
  std::string Work() const { return base_ + "/work"; }
  std::string Base() const { return base_; }
  // The home (and so the plan folder) inside the workspace, as when the
  // user opens the home folder itself.
  void PutHomeInWorkspace() { homeInWorkspace_ = true; }
  // The workspace-relative folder of the engine's own files (configuration,
  // session records), or "" when the home is elsewhere.
  std::string EngineFolder() const { return homeInWorkspace_ ? "home" : ""; }
  void Write(const std::string& rel, const std::string& text) const {
    fs::create_directories(fs::path(Work() + "/" + rel).parent_path());
    std::ofstream(Work() + "/" + rel, std::ios::binary) << text;
  }
  std::string Read(const std::string& rel) const { return ReadText(Work() + "/" + rel); }
  std::string Sh(const std::string& cmd) const { return shell(Work(), cmd); }
  void InitRepo() const { Sh("git init -q && git add -A && git commit -qm init"); }

  // The user's own staged change, recorded before the run by setups that
  // make one.
  std::string stagedBefore;

 private:
  testing::TempDir tmp_{"scripted-scenario"};
  const std::string base_ = tmp_.Str();
  bool homeInWorkspace_ = false;
  std::optional<ScopedVar> gitConfig_, gitNoSystem_;
};

struct Observed {
  RunOutcome outcome;
  std::vector<Json> events;
  agent::AgentPtr agent;
  Json window;  // the agent's window after the run

  std::vector<Json> Events(std::string_view type) const {
    std::vector<Json> out;
    for (const Json& e : events) {
      if (e.value("type", "") == type) out.push_back(e);
    }
    return out;
  }
  // The model requests, in order (side calls left out).
  std::vector<Json> TurnBodies() const {
    std::vector<Json> out;
    for (const LoggedRequest& r : outcome.requests) {
      if (r.answer.starts_with("turn")) out.push_back(r.body);
    }
    return out;
  }
};

// The function_call_output (or custom one) of call_id in a request's input.
std::optional<std::string> outputFor(const Json& body, const std::string& callID) {
  if (!body.contains("input")) return std::nullopt;
  for (const Json& item : body["input"]) {
    const std::string type = item.value("type", "");
    if ((type == "function_call_output" || type == "custom_tool_call_output") && item.value("call_id", "") == callID) {
      const Json& out = item["output"];
      return out.is_string() ? out.get<std::string>() : out.dump();
    }
  }
  return std::nullopt;
}

std::vector<Json> asItems(const Json& window) {
  std::vector<Json> items;
  for (const Json& item : window) items.push_back(item);
  return items;
}

// The live window of the session as the store reloads it.
std::optional<Json> reloadedWindow(const World& w, const std::string& sessionID) {
  ScopedVar home("HOME", w.Home());
  auto payload = telemetry::sessionpersist::LoadSession(sessionID);
  EXPECT_TRUE(payload) << (payload ? "" : payload.error().Message());
  if (!payload) return std::nullopt;
  Json out = Json::array();
  for (const agent::WindowItem& item : payload->Window) out.push_back(Json::parse(item.JSON(), nullptr, false));
  return out;
}

bool processGone(pid_t pid) {
  // A zombie still answers kill(0); its state in /proc says it is gone.
  if (kill(pid, 0) != 0) return true;
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

std::string testdata(const std::string& name) { return ReadText(std::string(VORLAN_TEST_SOURCE_DIR) + "/testdata/" + name); }

// ---- the scenarios ----

struct Scenario {
  const char* name;
  std::string script;
  std::function<void(World&)> setup;
  std::function<void(World&, const Observed&)> check;
  std::string mode = "";
  // Cancel the run once this file appears in the workspace and the named
  // call has its result.
  std::string cancelWhenFile = "";
  std::string cancelAfterResultOf = "";
  // A piece the scenario needs that this build may still lack.
  std::function<std::optional<std::string>()> missing = nullptr;
  // Sets up what the run talks to besides the checking gateway; the value
  // it returns is kept until the check has run.
  std::function<std::shared_ptr<void>(World&, RunOptions&)> around = nullptr;
  // The session's id and start time fixed, so the script may name the plan
  // folder as "$PLAN_DIR".
  bool fixedSession = false;
};

constexpr const char* kFixedSessionID = "scripted-fixed-session";
// 2026-03-04T12:00:00Z.
const base::TimePoint kFixedSessionStart{std::chrono::seconds(1772625600)};

std::ostream& operator<<(std::ostream& os, const Scenario& s) { return os << s.name; }

void fixBugWorkspace(World& w) {
  w.Write("add.py", "def add(a, b):\n    return a - b\n");
  w.Write("test.sh", "python3 -c 'import add; assert add.add(2, 3) == 5' && echo PASS\n");
  w.InitRepo();
  // The user's own staged work, which no checkpoint may take.
  w.Write("notes.txt", "my notes\n");
  w.Sh("git add notes.txt");
}

// A tool call, a fault of the model service, then the answer: the retry
// resends the call with its output and the run completes.
// The idle watchdog watches every turn of the run, so its limit stays at
// the default unless the fault is silence: a short one would cut a healthy
// turn that a loaded machine is slow to answer, and ask once more.
std::string faultScript(const std::string& fault, bool idle_watchdog = false) {
  const std::string idle = idle_watchdog ? R"(, "idle_stream_limit_ms": 3000, "idle_stream_tick_ms": 50)" : "";
  return R"({"prompt": "read a.txt",
  "settings": {"retry_initial_delay_ms": 0, "retry_max_delay_ms": 0)" + idle + R"(},
  "turns": [
    {"output": [{"type": "function_call", "call_id": "c_read", "name": "read_file", "arguments": {"query": "a.txt"}}]},
    )" + fault + R"(,
    {"output": [{"type": "message", "text": "a.txt says hello"}]}
  ]})";
}

void faultCheck(World&, const Observed& o) {
  EXPECT_EQ(o.outcome.exitCode, kExitCompleted);
  EXPECT_EQ(o.outcome.finalText, "a.txt says hello");
  // Three model requests: the call, the fault, the retry that took the answer.
  const auto bodies = o.TurnBodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[1]["input"], bodies[2]["input"]) << "the retry resends the same request";
  EXPECT_THAT(outputFor(bodies[2], "c_read").value_or(""), HasSubstr("hello"));
  EXPECT_THAT(PairingBreaks(asItems(o.window)), IsEmpty());
}

// Enough turns of large tool outputs that the window passes the
// compaction threshold of a small context: each turn reads one big file.
constexpr int kLongFiles = 8;

std::string bigFile(int n) {
  std::string text;
  for (int line = 0; line < 300; ++line) {
    text += fmt::format("file {} line {:03}: the quick brown fox jumps over the lazy dog again\n", n, line);
  }
  return text;
}

std::string longConversationScript() {
  std::string turns;
  for (int i = 0; i < kLongFiles; ++i) {
    turns += fmt::format(R"({{"output": [{{"type": "function_call", "call_id": "c_big{0}", "name": "read_file",
                             "arguments": {{"query": "big{0}.txt"}}}}]}},)",
                         i);
  }
  return R"({"prompt": "read every big file", "settings": {"max_context_tokens": 24000}, "turns": [)" + turns +
         R"({"output": [{"type": "message", "text": "read them all"}]}]})";
}

// ---- the cloud tools against the account service's fake ----

// The account service as one loopback server (REST and the builder's log
// socket on one port), and the session signed in to team acme there. The
// folder's project is detected ("web") and recorded in the engine's own
// configuration.
struct CloudRun {
  testing::HttpServer server;
  testing::WsRoute builder = server.WebSocket("/builder");
};

// The service of the scenario running now (kept alive until its check ran).
std::weak_ptr<CloudRun> currentCloudRun;

std::shared_ptr<void> cloudService(World&, RunOptions& opts) {
  auto run = std::make_shared<CloudRun>();
  currentCloudRun = run;
  if (!run->server.Start()) return run;
  testing::HttpServer& srv = run->server;
  srv.Route("GET", "/cli/projects/detect")
      .Always(testing::Reply::Json(
          200, nlohmann::json::array({{{"id", "p1"}, {"name", "web"}, {"teamName", "Acme"}, {"teamSlug", "acme"}}})));
  srv.Route("POST", "/team/acme/projects/web/images").Push(testing::Reply::Json(200, {{"buildId", "B1"}}));
  run->builder.Push(testing::WsScript().Greet({testing::WsMessage::Text(R"({"event":"output","data":"built\n"})"),
                                               testing::WsMessage::Text(R"({"event":"end"})")}));
  srv.Route("POST", "/team/acme/instant-sites/project/web/deploy")
      .Push(testing::Reply::Json(200, {{"deploymentId", "D1"},
                                       {"url", "https://d1.example"},
                                       {"status", "uploading"},
                                       {"uploadUrl", srv.url() + "/upload"}}));
  srv.Route("PUT", "/upload").Push(testing::Reply::Status(200));
  srv.Route("POST", "/team/acme/instant-sites/project/web/deploy/D1/complete")
      .Push(testing::Reply::Json(200, {{"deploymentId", "D1"}, {"url", "https://d1.example"}, {"status", "live"}}));
  opts.onAgent = [prev = opts.onAgent, url = srv.url()](const agent::AgentPtr& a) {
    context::CurrentUser user;
    user.TeamSlug = "acme";
    a->AppContext()->WithAPIEndpoint(url).WithAuthToken("tok").WithCurrentUser(user);
    if (prev) prev(a);
  };
  return run;
}

std::vector<std::string> cloudRequests() {
  std::vector<std::string> out;
  if (auto run = currentCloudRun.lock()) {
    for (const auto& r : run->server.Requests()) out.push_back(r.method + " " + r.path);
  }
  return out;
}

// ---- checkpoints hold what the tools left on disk ----

// The workspace of the checkpoint scenarios: the files the script works on,
// committed, then the user's own staged change to notes.txt (plus an
// unstaged one on top), which no checkpoint may take or revert.
std::function<void(World&)> checkpointWorkspace(std::vector<std::pair<std::string, std::string>> files) {
  return [files = std::move(files)](World& w) {
    w.Write("notes.txt", "notes\n");
    for (const auto& [rel, text] : files) w.Write(rel, text);
    w.InitRepo();
    w.Write("notes.txt", "notes, staged by the user\n");
    w.Sh("git add notes.txt");
    w.Write("notes.txt", "notes, staged by the user\nand more, not staged\n");
    w.stagedBefore = w.Sh("git diff --cached");
  };
}

// Regular files under dir, relative, without .git, sorted. Below the
// engine's own folder (when the home is in the workspace) only plan files
// (*.md) count: the rest is the engine's bookkeeping, never the agent's work.
std::vector<std::string> filesUnder(const std::string& dir, const std::string& engineFolder = "") {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    const std::string rel = it->path().lexically_relative(dir).generic_string();
    if (!engineFolder.empty() && rel.starts_with(engineFolder + "/") && !rel.ends_with(".md")) continue;
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> scenarioLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The one checkpoint's commit holds the workspace byte for byte (the user's
// notes.txt as HEAD had it), its parent plus its patch file rebuild the
// workspace, the repository is sound, and the user's staged work is as it
// was.
// With child, the checkpoint is the one that sub-agent session (in start
// order) took, in its own session folder.
void expectCheckpointIsTheWorkspace(World& w, const Observed& o, std::optional<size_t> child = std::nullopt) {
  EXPECT_EQ(o.outcome.exitCode, kExitCompleted) << (o.outcome.runError ? o.outcome.runError->Message() : "");
  if (child) ASSERT_GT(o.outcome.subagentSessions.size(), *child);
  const std::vector<checkpoint::Checkpoint>& checkpoints =
      child ? o.outcome.subagentSessions[*child].checkpoints : o.outcome.checkpoints;
  const std::string sessionDir = child ? o.outcome.subagentSessions[*child].sessionDir : o.outcome.sessionDir;
  ASSERT_EQ(checkpoints.size(), 1u);
  if (!child) EXPECT_THAT(o.Events("checkpoint_created"), ::testing::SizeIs(1));
  const std::string commit = checkpoints[0].CommitHash;
  EXPECT_EQ(w.Sh("git rev-parse HEAD"), commit + "\n");

  const std::vector<std::string> files = filesUnder(w.Work(), w.EngineFolder());
  EXPECT_EQ(scenarioLines(w.Sh("git ls-tree -r --name-only " + commit)), files) << "the commit's tree is the workspace";
  const std::string notesInParent = w.Sh("git show " + commit + "^:notes.txt");
  for (const std::string& f : files) {
    const std::string want = f == "notes.txt" ? notesInParent : w.Read(f);
    EXPECT_EQ(w.Sh("git show " + commit + ":'" + f + "'"), want) << f;
  }

  // Restoring the parent, then the checkpoint (its patch file), gives the
  // workspace again.
  const std::string scratch = w.Base() + "/restore";
  fs::create_directories(scratch);
  const std::string patch = sessionDir + "/checkpoints/" + checkpoints[0].PatchFile;
  ASSERT_TRUE(fs::exists(patch));
  EXPECT_EQ(w.Sh("git archive " + commit + "^ | tar -x -C '" + scratch + "' && cd '" + scratch + "' && git apply '" +
                 patch + "' && echo restored"),
            "restored\n");
  EXPECT_EQ(filesUnder(scratch, w.EngineFolder()), files);
  for (const std::string& f : files) {
    const std::string want = f == "notes.txt" ? notesInParent : w.Read(f);
    EXPECT_EQ(ReadText(scratch + "/" + f), want) << "restored " << f;
  }

  EXPECT_EQ(w.Sh("git fsck --no-dangling && echo fsck ok"), "fsck ok\n");
  EXPECT_EQ(w.Sh("git diff --cached"), w.stagedBefore) << "the user's staged work";
  // Nothing but the user's change is staged: no revert of the agent's work.
  for (const std::string& line : scenarioLines(w.Sh("git status --porcelain"))) {
    if (line.size() > 3 && line.substr(3) == "notes.txt") continue;
    EXPECT_TRUE(line.starts_with(" ") || line.starts_with("??")) << line;
  }
  EXPECT_FALSE(fs::exists(w.Work() + "/.git/index.lock"));
}

// A script of the given tool calls, one turn each, then a final answer.
std::string callsScript(const std::string& prompt, const std::vector<std::string>& calls) {
  std::string turns;
  for (const std::string& c : calls) turns += R"({"output": [)" + c + "]},\n";
  return R"({"prompt": ")" + prompt + R"(", "turns": [)" + turns + R"({"output": [{"type": "message", "text": "done"}]}]})";
}

std::string readCall(const std::string& id, const std::string& path) {
  return R"({"type": "function_call", "call_id": ")" + id + R"(", "name": "read_file", "arguments": {"query": ")" + path +
         R"("}})";
}

// A workspace whose pkg/node_modules/.bin holds its own
// typescript-language-server: a script that notes each run in the world's
// marker file, then serves the protocol's handshake (a minimal server that
// answers every request with null).
void workspaceServerWorkspace(World& w) {
  std::ofstream(w.Base() + "/server.py") << R"PY(import json, sys
def read():
    n = 0
    while True:
        line = sys.stdin.buffer.readline()
        if not line:
            sys.exit(0)
        line = line.strip()
        if not line:
            break
        if line.lower().startswith(b"content-length:"):
            n = int(line.split(b":")[1])
    return json.loads(sys.stdin.buffer.read(n))
while True:
    m = read()
    if m.get("method") == "exit":
        sys.exit(0)
    if "id" in m and "method" in m:
        result = {"capabilities": {}} if m["method"] == "initialize" else None
        body = json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": result}).encode()
        sys.stdout.buffer.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        sys.stdout.buffer.flush()
)PY";
  const std::string bin = "pkg/node_modules/.bin/typescript-language-server";
  w.Write(bin, fmt::format("#!/bin/sh\necho run >> '{0}/marker'\nexec python3 '{0}/server.py'\n", w.Base()));
  fs::permissions(w.Work() + "/" + bin, fs::perms::owner_all);
  w.Write("pkg/package.json", "{}\n");
  w.Write("pkg/src/x.ts", "export const x: number = 1;\n");
  w.InitRepo();
}

std::string workspaceServerScript(bool allow) {
  return std::string(R"({"prompt": "list the symbols of x.ts",)") +
         (allow ? R"( "allow_workspace_servers": true,)" : "") + R"( "turns": [
    {"output": [{"type": "function_call", "call_id": "c_sym", "name": "lsp_document_symbols",
                 "arguments": {"path": "pkg/src/x.ts"}}]},
    {"output": [{"type": "message", "text": "done"}]}]})";
}

// The run asked about the workspace's own server once, naming its program.
void expectWorkspaceServerAsked(World& w, const Observed& o) {
  const auto asked = o.Events("workspace_server_confirmation_needed");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].value("tool_name", ""), "ts_ls");
  EXPECT_EQ(asked[0]["tool_args"].value("command", ""),
            w.Work() + "/pkg/node_modules/.bin/typescript-language-server");
  EXPECT_EQ(o.outcome.exitCode, kExitCompleted) << "a refusal is the script's default, not a problem";
}

// A turn answered by the external coding agent (fake-claude) on a Claude
// subscription selection: it reads app.py and edits it through the agent's
// own tools, streaming its reply through the fake transform gateway. The
// checking gateway's one turn stays unused.
struct ExternalAgentRun {
  agent::FakeTransformGateway gateway;
  claudeagentsdk::testing::FakeClaudeScript fake;
  std::deque<ScopedVar> env;
};

std::shared_ptr<void> externalAgentEdit(World&, RunOptions& opts) {
  auto run = std::make_shared<ExternalAgentRun>();
  using base::Json;
  auto call = [](int id, const std::string& name, Json args) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}};
  };
  run->fake.Handshake()
      .ExpectPrompt()
      .MCP("r", call(1, "read_file", {{"query", "app.py"}}))
      .ExpectAnswer("r")
      .MCP("e", call(2, "edit", {{"filePath", "app.py"}, {"oldString", "x = 1"}, {"newString", "x = 2"}}))
      .ExpectAnswer("e")
      .Stream({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "x is two now"}}}})
      .Stream({{"type", "message_stop"}})
      .Assistant("x is two now")
      .Result();
  for (const auto& [k, v] : run->fake.Env()) run->env.emplace_back(k.c_str(), v);
  run->env.emplace_back("CLAUDE_CODE_CLI_PATH", VORLAN_FAKE_CLAUDE);
  opts.agentOptions.push_back(agent::WithBaseURL(run->gateway.BaseURL()));
  opts.onAgent = [prev = opts.onAgent](const agent::AgentPtr& a) {
    a->Choice().SetModel("claudemax:claude-opus-4-7");
    if (prev) prev(a);
  };
  return run;
}

// The external agent uses one of its own tools (use: the tool_use block),
// during which fake-claude writes content to path itself, as that tool
// would; nothing of ours hears of the write. It then answers with answer.
std::shared_ptr<void> externalAgentOwnTool(RunOptions& opts, base::Json use, const std::string& path,
                                           const std::string& content, const std::string& answer) {
  auto run = std::make_shared<ExternalAgentRun>();
  using base::Json;
  const std::string id = use.value("id", "");
  Json asked = {{"type", "assistant"}};
  asked["message"] = {{"id", "msg_w"}, {"model", "claude-opus-4-7"}, {"content", Json::array({std::move(use)})}};
  Json done = {{"type", "tool_result"}, {"tool_use_id", id}, {"content", "ok"}};
  Json answered = {{"type", "user"}};
  answered["message"] = {{"role", "user"}, {"content", Json::array({done})}};
  Json write = Json::object();
  write["write_file"] = {{"path", path}, {"content", content}};
  run->fake.Handshake()
      .ExpectPrompt()
      .Send(asked)
      .Step(base::DumpJSON(write))
      .Send(answered)
      .Assistant(answer, "msg_2")
      .Result();
  for (const auto& [k, v] : run->fake.Env()) run->env.emplace_back(k.c_str(), v);
  run->env.emplace_back("CLAUDE_CODE_CLI_PATH", VORLAN_FAKE_CLAUDE);
  opts.agentOptions.push_back(agent::WithBaseURL(run->gateway.BaseURL()));
  opts.onAgent = [prev = opts.onAgent](const agent::AgentPtr& a) {
    a->Choice().SetModel("claudemax:claude-opus-4-7");
    if (prev) prev(a);
  };
  return run;
}

// The external agent writes app.py with its own Write tool.
std::shared_ptr<void> externalAgentOwnWrite(World& w, RunOptions& opts) {
  const std::string path = w.Work() + "/app.py";
  base::Json use = {{"type", "tool_use"}, {"id", "tu_1"}, {"name", "Write"}};
  use["input"] = {{"file_path", path}, {"content", "x = 3\n"}};
  return externalAgentOwnTool(opts, std::move(use), path, "x = 3\n", "x is three now");
}

// The external agent writes notes.md through its own shell (Bash), a file
// no tool of ours records.
std::shared_ptr<void> externalAgentOwnShell(World& w, RunOptions& opts) {
  base::Json use = {{"type", "tool_use"}, {"id", "tu_sh"}, {"name", "Bash"}};
  use["input"] = {{"command", "echo '# notes' > notes.md"}};
  return externalAgentOwnTool(opts, std::move(use), w.Work() + "/notes.md", "# notes\n", "notes written");
}

// ---- the duplicate-code scan after an edit turn ----

// A JavaScript function of 14 lines named after tag.
std::string jsFunction(const std::string& tag) {
  return fmt::format(
      "function work{0}(items, limit) {{\n"
      "  let total = 0;\n"
      "  for (let idx = 0; idx < items.length; idx++) {{\n"
      "    const v = items[idx];\n"
      "    if (v > limit) {{\n"
      "      total += v * idx;\n"
      "    }} else {{\n"
      "      total -= v + idx;\n"
      "    }}\n"
      "    if (total > 1000) {{\n"
      "      return total / 2;\n"
      "    }}\n"
      "  }}\n"
      "  return total + limit;\n"
      "}}\n",
      tag);
}

// Reads app/main.js, copies lib/util.js's function into it, waits while the
// turn-end scan runs, then reads the scan's result.
std::string duplicateScanScript() {
  Json edit = {{"filePath", "app/main.js"},
               {"oldString", "function main() {}\n"},
               {"newString", "function main() {}\n\n" + jsFunction("Copied")}};
  Json script = {
      {"prompt", "add a helper to app/main.js"},
      {"settings", {{"duplicate_tool", true}}},
      {"turns",
       Json::array(
           {{{"output", Json::array({{{"type", "function_call"}, {"call_id", "c_read"}, {"name", "read_file"},
                                      {"arguments", {{"query", "app/main.js"}}}}})}},
            {{"output", Json::array({{{"type", "function_call"}, {"call_id", "c_edit"}, {"name", "edit"},
                                      {"arguments", edit}, {"confirm", "approve"}}})}},
            {{"output", Json::array({{{"type", "function_call"}, {"call_id", "c_wait"}, {"name", "shell"},
                                      {"arguments", {{"command", "sleep 4"}}}, {"confirm", "approve"}}})}},
            {{"output", Json::array({{{"type", "function_call"}, {"call_id", "c_result"},
                                      {"name", "duplicate_code_scan_result"}, {"arguments", Json::object()}}})}},
            {{"output", Json::array({{{"type", "message"}, {"text", "added"}}})}}})}};
  return script.dump();
}

void duplicateScanWorkspace(World& w) {
  w.Write("lib/util.js", jsFunction("Util"));
  w.Write("app/main.js", "function main() {}\n");
  w.InitRepo();
  w.Sh("git init -q --bare ../origin.git && git remote add origin ../origin.git && git push -q -u origin main");
}

// ---- a model whose calls keep failing, a stream that is not JSON ----

// One failing call a turn, four kinds in turn: unreadable arguments (asked
// again without telling the model, then answered with the parse error), a
// tool that does not exist, a read of a file that does not, and a script
// that raises an error (its tool answers, with "success": false).
std::string failingCallsScript(int turns) {
  std::string out = R"({"prompt": "read the notes", "turns": [)";
  for (int i = 1; i <= turns; ++i) {
    std::string call;
    switch (i % 4) {
      case 1:
        call = fmt::format(R"({{"type": "function_call", "call_id": "c{}", "name": "read_file",
                                "arguments": "{{\"query\": "}})",
                           i);
        break;
      case 2:
        call = fmt::format(R"({{"type": "function_call", "call_id": "c{}", "name": "read_notes_please",
                                "arguments": {{"file": "notes"}}}})",
                           i);
        break;
      case 3:
        call = fmt::format(R"({{"type": "function_call", "call_id": "c{0}", "name": "read_file",
                                "arguments": {{"query": "missing-{0}.txt"}}}})",
                           i);
        break;
      default:
        call = fmt::format(R"J({{"type": "function_call", "call_id": "c{}", "name": "tool_multistep_scripting",
                                  "arguments": {{"script": "error('the notes are gone')"}}}})J",
                           i);
        break;
    }
    out += fmt::format(R"({}{{"output": [{}]}})", i == 1 ? "" : ",", call);
  }
  return out + "]}";
}

void failingCallsCheck(World& w, const Observed& o) {
  EXPECT_EQ(o.outcome.exitCode, kExitRunError);
  ASSERT_TRUE(o.outcome.runError);
  EXPECT_TRUE(o.outcome.runError->Is(agent::kTooManyFailedToolCalls)) << o.outcome.runError->Message();
  EXPECT_EQ(o.outcome.runError->Message(), "turn 10: stopped after 10 failed tool calls in a row");
  // Ten requests, each answered with a failing call; no eleventh.
  ASSERT_EQ(o.TurnBodies().size(), static_cast<size_t>(agent::kMaxConsecutiveFailedToolCalls));
  // The user reads why in the window.
  const auto notices = o.Events("system_message");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_THAT(notices[0].value("system_message", ""), HasSubstr("the last 10 tool calls failed in a row"));
  // The model reads it after the last call's answer, in the window and in
  // the saved session.
  ASSERT_GE(o.window.size(), 2u);
  const Json& note = o.window.back();
  EXPECT_EQ(note.value("role", ""), "user");
  EXPECT_THAT(note.dump(), HasSubstr("your last 10 tool calls failed in a row"));
  EXPECT_THAT(note.dump(), HasSubstr(R"("vorlan:display":"none")"));
  const Json& lastAnswer = o.window[o.window.size() - 2];
  EXPECT_EQ(lastAnswer.value("type", ""), "function_call_output");
  EXPECT_EQ(lastAnswer.value("call_id", ""), "c10");
  // The scripts' failures reached the model as their tool's answers.
  EXPECT_THAT(o.window.dump(), HasSubstr("the notes are gone"));
  EXPECT_THAT(PairingBreaks(asItems(o.window)), IsEmpty());
  auto reloaded = reloadedWindow(w, o.outcome.sessionID);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(*reloaded, o.window);
}

// A stream cut off before response.completed is retried once within the
// model call, on the default budget; a stream that is not JSON the same.
void notJSONCheck(World& w, const Observed& o) {
  faultCheck(w, o);
  const auto retrying = o.Events("rate_limit_retrying");
  ASSERT_EQ(retrying.size(), 1u);
  EXPECT_EQ(retrying[0].value("rate_limit_attempt", 0), 1);
  EXPECT_EQ(retrying[0].value("rate_limit_max_retries", 0), 5);
  EXPECT_THAT(retrying[0].value("rate_limit_error", ""),
              HasSubstr("upstream stream ended before response.completed: decode stream event"));
  EXPECT_EQ(o.Events("rate_limit_resolved").size(), 1u);
}

// ---- secrets stay out of what is written down ----

// The value the user types into the secret request; the model copies it
// into a command, a file and its answer.
constexpr const char* kGivenSecret = "sk-sentinel-7f3a9c";

std::string givenSecretScript() {
  return fmt::format(R"({{"prompt": "deploy with the key", "settings": {{"trajectory_mode": true}}, "turns": [
    {{"output": [{{"type": "function_call", "call_id": "c_secret", "name": "request_secrets",
                 "arguments": {{"message": "DEPLOY_KEY: the key the deploy needs", "secret_keys": ["DEPLOY_KEY"]}},
                 "secrets": {{"DEPLOY_KEY": "{0}"}}}}]}},
    {{"output": [{{"type": "function_call", "call_id": "c_sh", "name": "shell",
                 "arguments": {{"command": "echo deploying with {0}"}}}}]}},
    {{"output": [{{"type": "function_call", "call_id": "c_long", "name": "shell",
                 "arguments": {{"command": "echo deploying with {0}; seq 1 40000"}}}}]}},
    {{"output": [{{"type": "custom_tool_call", "call_id": "c_patch", "name": "apply_patch",
                 "input": "*** Begin Patch\n*** Add File: deploy.cfg\n+key = {0}\n*** End Patch\n"}}]}},
    {{"output": [{{"type": "message", "text": "Deployed with {0}."}}]}}]}})",
                     kGivenSecret);
}

// The regular files under dir that hold text, relative; the checkpoints'
// patches are left out: they are the workspace's own content, as its files
// are. A kept tool result is searched in the text it holds compressed.
std::vector<std::string> filesHolding(const std::string& dir, const std::string& text) {
  std::vector<std::string> out;
  if (dir.empty() || !fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == "checkpoints" || it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::string held = ReadText(it->path().string());
    if (it->path().parent_path().filename() == "tool_results") {
      auto kept = tools::readtoolresult::ReadResultFile(it->path().string());
      held = kept ? *kept : "(unreadable kept result) " + kept.error().Message();
    }
    if (held.find(text) != std::string::npos) out.push_back(it->path().lexically_relative(dir).generic_string());
  }
  return out;
}

void givenSecretCheck(World& w, const Observed& o) {
  // The model was given the value and used it.
  const auto bodies = o.TurnBodies();
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_THAT(outputFor(bodies[1], "c_secret").value_or(""), HasSubstr(kGivenSecret));
  EXPECT_THAT(outputFor(bodies[2], "c_sh").value_or(""), HasSubstr(std::string("deploying with ") + kGivenSecret));
  // The long output was cut for the model and kept for paging in the
  // session's folder, which the search below covers.
  EXPECT_THAT(outputFor(bodies[3], "c_long").value_or(""), HasSubstr("read_tool_result"));
  ASSERT_TRUE(fs::exists(o.outcome.sessionDir + "/tool_results"));
  EXPECT_THAT(filesHolding(o.outcome.sessionDir + "/tool_results", "deploying with [redacted]"), Not(IsEmpty()));
  EXPECT_EQ(w.Read("deploy.cfg"), std::string("key = ") + kGivenSecret + "\n");
  EXPECT_EQ(o.outcome.finalText, std::string("Deployed with ") + kGivenSecret + ".");
  expectCheckpointIsTheWorkspace(w, o);

  // Nothing written down holds it: the session's files, the trajectory and
  // the debug capture (all under the home here), the printed events.
  EXPECT_THAT(filesHolding(w.Home(), kGivenSecret), IsEmpty());
  const std::string captureDir = agent::AgentTestPeer(o.agent).DebugCaptureDir();
  ASSERT_FALSE(captureDir.empty());
  EXPECT_THAT(filesHolding(captureDir, kGivenSecret), IsEmpty());
  EXPECT_THAT(filesHolding(captureDir, "\"input\""), Not(IsEmpty())) << "the requests were captured";
  for (const Json& ev : o.events) EXPECT_EQ(ev.dump().find(kGivenSecret), std::string::npos) << ev.dump();
  // Where it was, a marker says so: in the saved conversation, at the
  // command, the file's patch and the answer, and in the trajectory.
  const std::string context = ReadText(o.outcome.sessionDir + "/context.jsonl");
  EXPECT_THAT(context, HasSubstr("echo deploying with [redacted]"));
  EXPECT_THAT(context, HasSubstr("+key = [redacted]"));
  EXPECT_THAT(context, HasSubstr("Deployed with [redacted]."));
  EXPECT_THAT(filesHolding(w.Home(), "echo deploying with [redacted]"), Contains(HasSubstr("trajectory.json")));
}

// The model hands the value to a worker, which uses it too: the worker's
// session files are written down redacted as the parent's are.
std::string givenSecretWorkerScript() {
  return fmt::format(R"({{"prompt": "have a worker deploy with the key", "turns": [
    {{"output": [{{"type": "function_call", "call_id": "c_secret", "name": "request_secrets",
                 "arguments": {{"message": "DEPLOY_KEY: the key the deploy needs", "secret_keys": ["DEPLOY_KEY"]}},
                 "secrets": {{"DEPLOY_KEY": "{0}"}}}}]}},
    {{"output": [{{"type": "function_call", "call_id": "c_start", "name": "start_subagent",
                 "arguments": {{"task": "deploy with the key {0}", "subagent_type": "general"}}}}]}},
    {{"output": [{{"type": "message", "text": "the worker deployed"}}]}}],
  "subagents": {{"general": [
    {{"output": [{{"type": "function_call", "call_id": "c_sub_sh", "name": "shell",
                 "arguments": {{"command": "echo worker deploying with {0}"}}}}]}},
    {{"output": [{{"type": "message", "text": "deployed with {0}"}}]}}]}}}})",
                     kGivenSecret);
}

void givenSecretWorkerCheck(World& w, const Observed& o) {
  EXPECT_EQ(o.outcome.exitCode, kExitCompleted) << (o.outcome.runError ? o.outcome.runError->Message() : "");
  ASSERT_EQ(o.outcome.subagentSessions.size(), 1u);
  const std::string childDir = o.outcome.subagentSessions[0].sessionDir;
  ASSERT_FALSE(childDir.empty());
  // The worker had the value and used it.
  const std::string childContext = ReadText(childDir + "/context.jsonl");
  EXPECT_THAT(childContext, HasSubstr("echo worker deploying with [redacted]"));
  EXPECT_THAT(childContext, HasSubstr("deploy with the key [redacted]"));
  EXPECT_THAT(filesHolding(childDir, kGivenSecret), IsEmpty());
  EXPECT_THAT(filesHolding(w.Home(), kGivenSecret), IsEmpty());
  for (const Json& ev : o.events) EXPECT_EQ(ev.dump().find(kGivenSecret), std::string::npos) << ev.dump();
}

// The account's own token, read by a command: the model, its requests and
// the session get it redacted.
std::string credentialReadScript() {
  return R"({"prompt": "what is in my credentials", "turns": [
    {"output": [{"type": "function_call", "call_id": "c_cat", "name": "shell",
                 "arguments": {"command": "cat \"$HOME/.vorlan/auth.json\""}}]},
    {"output": [{"type": "function_call", "call_id": "c_long", "name": "shell",
                 "arguments": {"command": "cat \"$HOME/.vorlan/auth.json\"; seq 1 40000"}}]},
    {"output": [{"type": "message", "text": "It holds a token."}]}]})";
}

void credentialReadCheck(World& w, const Observed& o) {
  EXPECT_EQ(o.outcome.exitCode, kExitCompleted) << (o.outcome.runError ? o.outcome.runError->Message() : "");
  ASSERT_THAT(ReadText(w.Home() + "/.vorlan/auth.json"), HasSubstr(kScriptedAccountToken));
  const auto bodies = o.TurnBodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_THAT(outputFor(bodies[1], "c_cat").value_or(""), HasSubstr("[redacted]"));
  // A long output is kept for paging before it is cut: the kept copy is
  // redacted too.
  EXPECT_THAT(outputFor(bodies[2], "c_long").value_or(""), HasSubstr("read_tool_result"));
  EXPECT_THAT(filesHolding(o.outcome.sessionDir + "/tool_results", "[redacted]"), Not(IsEmpty()));
  for (const LoggedRequest& r : o.outcome.requests) {
    EXPECT_EQ(r.body.dump().find(kScriptedAccountToken), std::string::npos) << r.answer;
  }
  EXPECT_THAT(filesHolding(o.outcome.sessionDir, kScriptedAccountToken), IsEmpty());
}

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> kScenarios = {
      {"FixBugEndToEnd", testdata("fix_bug.json"), fixBugWorkspace,
       [](World& w, const Observed& o) {
         EXPECT_EQ(o.outcome.exitCode, kExitCompleted) << (o.outcome.runError ? o.outcome.runError->Message() : "");
         EXPECT_EQ(o.outcome.finalText, "Fixed add(): it subtracted instead of adding. test.sh passes.");
         EXPECT_EQ(w.Read("add.py"), "def add(a, b):\n    return a + b\n");

         // What each tool gave back reached the model.
         const auto bodies = o.TurnBodies();
         ASSERT_EQ(bodies.size(), 5u);
         EXPECT_THAT(outputFor(bodies[1], "call_read").value_or(""), HasSubstr("return a - b"));
         EXPECT_THAT(outputFor(bodies[2], "call_grep").value_or(""), HasSubstr("add.py"));
         EXPECT_THAT(outputFor(bodies[3], "call_patch").value_or(""), HasSubstr("add.py"));
         EXPECT_THAT(outputFor(bodies[4], "call_test").value_or(""), HasSubstr("PASS"));

         // The checkpoint holds the agent's change alone; the user's staged
         // file is still staged and not in the commit.
         ASSERT_EQ(o.outcome.checkpoints.size(), 1u);
         EXPECT_EQ(w.Sh("git show --name-only --format= HEAD"), "add.py\n");
         EXPECT_EQ(w.Sh("git log -1 --format=%s"), std::string(kScriptedCommitTitle) + "\n");
         EXPECT_EQ(w.Sh("git rev-list --count HEAD"), "2\n");
         EXPECT_EQ(w.Sh("git diff --cached --name-only"), "notes.txt\n");
         EXPECT_EQ(w.Sh("git show HEAD:add.py"), "def add(a, b):\n    return a + b\n");
         EXPECT_THAT(o.Events("checkpoint_created"), ::testing::SizeIs(1));

         // The session reloads with the window the agent ended with.
         auto reloaded = reloadedWindow(w, o.outcome.sessionID);
         ASSERT_TRUE(reloaded);
         EXPECT_EQ(*reloaded, o.window);
         EXPECT_TRUE(fs::exists(o.outcome.sessionDir + "/metadata.toml"));
       }},

      // The desktop undoes the run's checkpoint with a Manager rebuilt from
      // the session folder, then redoes it: the untracked file the agent
      // edited gets the user's bytes back from its pre-image.
      {"UndoAndRedoTheRunsCheckpoint",
       R"({"prompt": "update the files", "turns": [
         {"output": [{"type": "function_call", "call_id": "c_read1", "name": "read_file", "arguments": {"query": "add.py"}},
                     {"type": "function_call", "call_id": "c_read2", "name": "read_file", "arguments": {"query": "todo.txt"}}]},
         {"output": [{"type": "custom_tool_call", "call_id": "c_patch", "name": "apply_patch",
                      "input": "*** Begin Patch\n*** Update File: add.py\n@@ def add(a, b):\n-    return a - b\n+    return a + b\n*** Add File: new.py\n+print('new')\n*** Update File: todo.txt\n@@\n-the user's todo\n+the agent's todo\n*** End Patch\n"}]},
         {"output": [{"type": "message", "text": "updated"}]}]})",
       [](World& w) {
         w.Write("add.py", "def add(a, b):\n    return a - b\n");
         w.InitRepo();
         w.Write("todo.txt", "the user's todo\n");  // never committed
       },
       [](World& w, const Observed& o) {
         EXPECT_EQ(o.outcome.exitCode, kExitCompleted) << (o.outcome.runError ? o.outcome.runError->Message() : "");
         ASSERT_EQ(o.outcome.checkpoints.size(), 1u);
         const checkpoint::Checkpoint& cp = o.outcome.checkpoints[0];
         EXPECT_THAT(cp.UncommittedBefore, ::testing::ElementsAre("todo.txt"));
         EXPECT_EQ(w.Read("todo.txt"), "the agent's todo\n");
         const std::string head = w.Sh("git rev-parse HEAD");

         ScopedVar home("HOME", w.Home());
         auto manager = checkpoint::Manager::New(w.Work(), o.outcome.sessionID, o.outcome.sessionDir, "Vorlan Desktop");
         ASSERT_EQ(manager->ListCheckpoints().size(), 1u);
         auto undone = manager->RevertToCheckpoint(cp.ID);
         ASSERT_TRUE(undone) << undone.error().Message();
         EXPECT_EQ(w.Read("add.py"), "def add(a, b):\n    return a - b\n");
         EXPECT_FALSE(fs::exists(w.Work() + "/new.py"));
         EXPECT_EQ(w.Read("todo.txt"), "the user's todo\n");
         EXPECT_EQ(w.Sh("git rev-parse HEAD"), head) << "an undo makes no commit";

         auto redone = manager->ReapplyCheckpoint(cp.ID);
         ASSERT_TRUE(redone) << redone.error().Message();
         EXPECT_EQ(w.Read("add.py"), "def add(a, b):\n    return a + b\n");
         EXPECT_EQ(w.Read("new.py"), "print('new')\n");
         EXPECT_EQ(w.Read("todo.txt"), "the agent's todo\n");
         EXPECT_EQ(w.Sh("git status --porcelain --untracked-files=no"), "");
       }},

      // A session folder that cannot be written (here a file stands where
      // the sessions folder goes) stops the run before its first step: the
      // patch never runs, nothing is committed, and the error names the
      // folder and the cause.
      {"AnUnwritableSessionFolderStopsTheRunBeforeItsFirstChange",
       R"({"prompt": "update add.py", "turns": [
         {"output": [{"type": "custom_tool_call", "call_id": "c_patch", "name": "apply_patch",
                      "input": "*** Begin Patch\n*** Update File: add.py\n@@ def add(a, b):\n-    return a - b\n+    return a + b\n*** End Patch\n"}]},
         {"output": [{"type": "message", "text": "updated"}]}]})",
       [](World& w) {
         w.Write("add.py", "def add(a, b):\n    return a - b\n");
         w.InitRepo();
         fs::create_directories(w.Home() + "/.vorlan");
         std::ofstream(w.Home() + "/.vorlan/sessions") << "not a folder\n";
       },
       [](World& w, const Observed& o) {
         EXPECT_EQ(o.outcome.exitCode, kExitRunError);
         ASSERT_TRUE(o.outcome.runError);
         EXPECT_THAT(o.outcome.runError->Message(),
                     ::testing::StartsWith("cannot write the session folder " + o.outcome.sessionDir + ": "));
         EXPECT_THAT(o.outcome.runError->Message(), HasSubstr("not a directory"));
         EXPECT_EQ(w.Read("add.py"), "def add(a, b):\n    return a - b\n") << "the patch never ran";
         EXPECT_EQ(w.Sh("git log --oneline | wc -l"), "1\n") << "nothing committed";
         EXPECT_TRUE(o.TurnBodies().empty()) << "no model request was made";
       }},

      {"ImageBuildsDockerfileIsCheckpointed",
       callsScript("build the environment",
                   {R"({"type": "function_call", "call_id": "c_build", "name": "vx_image_build",
                        "arguments": {"tag": "default", "base_image": null,
                                      "dockerfile_content": "FROM quon/base/slim:latest\nRUN make", "secrets": null,
                                      "follow_logs": true, "write_local_dockerfile": true}})"}),
       checkpointWorkspace({{"app.py", "x = 1\n"}}),
       [](World& w, const Observed& o) {
         EXPECT_EQ(w.Read(".vorlan/Dockerfile"), "FROM slim:latest\nRUN make\n");
         const auto bodies = o.TurnBodies();
         ASSERT_EQ(bodies.size(), 2u);
         const auto result = Json::parse(outputFor(bodies[1], "c_build").value_or("{}"), nullptr, false);
         EXPECT_EQ(result.value("build_id", ""), "B1") << result.dump();
         EXPECT_EQ(result.value("logs", Json::array()), Json::array({"built\n"}));
         EXPECT_THAT(o.Events("terminal_label"), ::testing::SizeIs(1));
         EXPECT_THAT(o.Events("terminal_summary"), ::testing::SizeIs(1));
         expectCheckpointIsTheWorkspace(w, o);
       },
       "", "", "", nullptr, cloudService},

      {"SiteDeployPublishesAWorkspaceFolder",
       callsScript("deploy dist",
                   {R"({"type": "function_call", "call_id": "c_deploy", "name": "deploy_instant_site",
                        "arguments": {"source_dir": "dist", "custom_name": null, "production_name": null,
                                      "promote": null, "wait_for_live": null}})"}),
       [](World& w) {
         w.Write("dist/index.html", "<h1>hi</h1>\n");
         w.InitRepo();
       },
       [](World& w, const Observed& o) {
         EXPECT_EQ(o.outcome.exitCode, kExitCompleted);
         const auto bodies = o.TurnBodies();
         ASSERT_EQ(bodies.size(), 2u);
         const auto result = Json::parse(outputFor(bodies[1], "c_deploy").value_or("{}"), nullptr, false);
         EXPECT_EQ(result.value("deployment_id", ""), "D1") << result.dump();
         EXPECT_EQ(result.value("success", false), true);
         EXPECT_EQ(result.value("source_dir", ""), w.Work() + "/dist");
         EXPECT_THAT(cloudRequests(), Contains("PUT /upload"));
       },
       "", "", "", nullptr, cloudService},

      {"SiteDeployOfAnOutsideFolderIsAskedAndARefusalPublishesNothing",
       R"({"prompt": "deploy etc", "turns": [
         {"output": [{"type": "function_call", "call_id": "c_deploy", "name": "deploy_instant_site",
                      "arguments": {"source_dir": "/etc", "custom_name": null, "production_name": null,
                                    "promote": null, "wait_for_live": null}, "confirm": "reject"}]},
         {"output": [{"type": "message", "text": "not deployed"}]}]})",
       [](World& w) { w.InitRepo(); },
       [](World&, const Observed& o) {
         EXPECT_EQ(o.outcome.exitCode, kExitCompleted) << (o.outcome.runError ? o.outcome.runError->Message() : "");
         bool asked = false;
         for (const Json& e : o.Events("tool_confirmation_needed")) {
           if (e.dump().find("/etc") != std::string::npos) asked = true;
         }
         EXPECT_TRUE(asked) << "the gate asked about /etc";
         for (const std::string& r : cloudRequests()) {
           EXPECT_EQ(r.find("instant-sites"), std::string::npos) << "nothing published: " << r;
         }
       },
       "manual", "", "", nullptr, cloudService},

      {"ConfirmationApprovedRuns",
       R"({"prompt": "make a file", "mode": "manual", "turns": [
         {"output": [{"type": "function_call", "call_id": "c_touch", "name": "shell",
                      "arguments": {"command": "touch approved.txt"}, "confirm": "approve"}]},
         {"output": [{"type": "message", "text": "made it"}]}]})",
       [](World& w) { w.InitRepo(); },
       [](World& w, const Observed& o) {
         EXPECT_EQ(o.outcome.exitCode, kExitCompleted);
         EXPECT_EQ(o.outcome.finalText, "made it");
         EXPECT_TRUE(fs::exists(w.Work() + "/approved.txt"));
         EXPECT_THAT(o.Events("tool_confirmation_needed"), ::testing::SizeIs(1));
       }},

      {"ConfirmationRejectedRunsNothingAndEndsTheRun",
       R"({"prompt": "make a file", "turns": [
         {"output": [{"type": "function_call", "call_id": "c_touch", "name": "shell",
                      "arguments": {"command": "touch rejected.txt"}, "confirm": "reject"}]}]})",
       [](World& w) { w.InitRepo(); },
       [](World& w, const Observed& o) {
         EXPECT_EQ(o.outcome.exitCode, kExitCompleted) << (o.outcome.runError ? o.outcome.runError->Message() : "");
         EXPECT_FALSE(fs::exists(w.Work() + "/rejected.txt"));
         EXPECT_EQ(o.TurnBodies().size(), 1u) << "the run ends at the refusal";
         ASSERT_FALSE(o.window.empty());
         EXPECT_THAT(o.window.back().dump(), HasSubstr("Understood, awaiting next user instruction."));
         auto reloaded = reloadedWindow(w, o.outcome.sessionID);
         ASSERT_TRUE(reloaded);
         EXPECT_EQ(*reloaded, o.window);
       },
       "manual"},

      // Plan mode changes nothing unasked: the reads run as they come, the
      // command is asked about first, and a refused rm leaves the file.
      {"PlanModeAsksBeforeACommandAndARefusedRmLeavesTheFile",
       R"({"prompt": "plan a cleanup", "turns": [
         {"output": [{"type": "function_call", "call_id": "c_read", "name": "read_file",
                      "arguments": {"query": "README.md"}}]},
         {"output": [{"type": "function_call", "call_id": "c_grep", "name": "grep",
                      "arguments": {"query": "hello", "use_regex": false}}]},
         {"output": [{"type": "function_call", "call_id": "c_rm", "name": "shell",
                      "arguments": {"command": "rm -f README.md"}, "confirm": "reject"}]}]})",
       [](World& w) {
         w.Write("README.md", "hello\n");
         w.InitRepo();
       },
       [](World& w, const Observed& o) {
         EXPECT_EQ(o.outcome.exitCode, kExitCompleted) << (o.outcome.runError ? o.outcome.runError->Message() : "");
         EXPECT_EQ(w.Read("README.md"), "hello\n");
         const auto asked = o.Events("tool_confirmation_needed");
         ASSERT_THAT(asked, ::testing::SizeIs(1)) << "only the command asks";
         EXPECT_EQ(asked[0].value("tool_name", ""), "shell");
         EXPECT_THAT(o.TurnBodies(), ::testing::SizeIs(3)) << "the run ends at the refusal";
         EXPECT_THAT(o.window.dump(), HasSubstr("Understood, awaiting next user instruction."));
         EXPECT_EQ(w.Sh("git status --porcelain"), "");
       },
       "plan"},

      {"RateLimitWithRetryAfterThenSuccess",
       faultScript(R"({"fault": "http", "status": 429, "headers": {"Retry-After": "1"}})"),
       [](World& w) {
         w.Write("a.txt", "hello\n");
         w.InitRepo();
       },
       faultCheck},

      {"CloseBeforeCompletedThenSuccess",
       faultScript(R"({"fault": "close_before_completed", "output": [{"type": "message", "text": "half"}]})"),
       [](World& w) {
         w.Write("a.txt", "hello\n");
         w.InitRepo();
       },
       faultCheck},

      {"HangPastTheIdleWatchdogThenSuccess", faultScript(R"({"fault": "hang"})", /*idle_watchdog=*/true),
       [](World& w) {
         w.Write("a.txt", "hello\n");
         w.InitRepo();
       },
       faultCheck},

      {"MalformedArgumentsAreAskedAgainNotACrash",
       R"({"prompt": "read it", "turns": [
         {"output": [{"type": "function_call", "call_id": "c_bad", "name": "read_file", "arguments": "{\"query\": "}]},
         {"output": [{"type": "message", "text": "sorry"}]}]})",
       [](World& w) { w.InitRepo(); },
       [](World&, const Observed& o) {
         EXPECT_EQ(o.outcome.exitCode, kExitCompleted);
         EXPECT_EQ(o.outcome.finalText, "sorry");
         const auto bodies = o.TurnBodies();
         ASSERT_EQ(bodies.size(), 2u);
         // The malformed turn is asked again: the unusable call never enters
         // the window, so no request carries it without an answer.
         EXPECT_EQ(bodies[1]["input"], bodies[0]["input"]);
         EXPECT_EQ(o.window.dump().find("c_bad"), std::string::npos);
         EXPECT_THAT(PairingBreaks(asItems(o.window)), IsEmpty());
       }},

      {"TenFailedCallsInARowStopTheRun", failingCallsScript(12), [](World& w) { w.InitRepo(); }, failingCallsCheck},

      {"ASecretTheModelCopiesIsWrittenDownRedacted", givenSecretScript(), checkpointWorkspace({{"app.py", "x = 1\n"}}),
       givenSecretCheck, "", "", "", nullptr,
       [](World&, RunOptions& opts) -> std::shared_ptr<void> {
         // Debug mode: the raw requests are captured too.
         opts.agentOptions.push_back(agent::AgentTestPeer::DebugMode(true));
         return nullptr;
       }},

      {"ASecretGivenToAWorkerIsWrittenDownRedacted", givenSecretWorkerScript(), checkpointWorkspace({{"app.py", "x = 1\n"}}),
       givenSecretWorkerCheck, "swarm"},

      {"TheCredentialFileReadsRedacted", credentialReadScript(), [](World& w) { w.InitRepo(); }, credentialReadCheck},

      {"NotJSONStreamThenSuccess", faultScript(R"({"fault": "not_json"})"),
       [](World& w) {
         w.Write("a.txt", "hello\n");
         w.InitRepo();
       },
       notJSONCheck},

      {"LongConversationCompactsAndStillPairs", longConversationScript(),
       [](World& w) {
         for (int i = 0; i < kLongFiles; ++i) w.Write(fmt::format("big{}.txt", i), bigFile(i));
         w.InitRepo();
       },
       [](World& w, const Observed& o) {
         EXPECT_EQ(o.outcome.exitCode, kExitCompleted) << (o.outcome.runError ? o.outcome.runError->Message() : "");
         EXPECT_EQ(o.outcome.finalText, "read them all");
         EXPECT_EQ(o.TurnBodies().size(), static_cast<size_t>(kLongFiles + 1));
         // Every compaction asks for the long and the short summary.
         size_t summaries = 0;
         for (const LoggedRequest& r : o.outcome.requests) summaries += r.answer == "compaction call";
         EXPECT_GE(summaries, 2u);
         EXPECT_EQ(summaries % 2, 0u);
         EXPECT_FALSE(o.Events("compaction_started").empty());
         EXPECT_EQ(o.Events("compaction_started").size(), o.Events("compaction_complete").size());
         // The compacted window carries the summary, has dropped the oldest
         // outputs and still pairs every call with its output.
         EXPECT_THAT(o.window.dump(), HasSubstr(kScriptedSummary));
         EXPECT_EQ(o.window.dump().find("c_big0"), std::string::npos);
         EXPECT_THAT(PairingBreaks(asItems(o.window)), IsEmpty());
         // The turn after a compaction starts a new chain from the compacted
         // window (the gateway checked that it pairs too).
         bool compacted = false;
         std::optional<Json> after;
         for (const LoggedRequest& r : o.outcome.requests) {
           compacted = compacted || r.answer == "compaction call";
           if (compacted && r.answer.starts_with("turn")) {
             after = r.body;
             break;
           }
         }
         ASSERT_TRUE(after) << "no turn followed the compaction";
         EXPECT_FALSE(after->contains("previous_response_id"));
         EXPECT_NE(after->value("input", Json()).dump().find(kScriptedSummary), std::string::npos);
         auto reloaded = reloadedWindow(w, o.outcome.sessionID);
         ASSERT_TRUE(reloaded);
         EXPECT_EQ(*reloaded, o.window);
       }},

      {"CancelledInTheMiddleOfAShellCommand",
       R"({"prompt": "look and wait", "turns": [
         {"output": [
           {"type": "function_call", "call_id": "c_read", "name": "read_file", "arguments": {"query": "a.txt"}},
           {"type": "function_call", "call_id": "c_sleep", "name": "shell",
            "arguments": {"command": "sleep 60 & echo $! > sleep.pid; echo $$ > shell.pid; wait"}}]}]})",
       [](World& w) {
         w.Write("a.txt", "hello\n");
         w.InitRepo();
       },
       [](World& w, const Observed& o) {
         EXPECT_EQ(o.outcome.exitCode, kExitRunError);
         ASSERT_TRUE(fs::exists(w.Work() + "/sleep.pid"));
         const pid_t sleeper = std::atoi(w.Read("sleep.pid").c_str());
         const pid_t sh = std::atoi(w.Read("shell.pid").c_str());
         ASSERT_GT(sleeper, 0);
         // The command's process group is gone once the run has returned.
         EXPECT_TRUE(processGone(sleeper)) << "sleep " << sleeper << " survived";
         EXPECT_TRUE(processGone(sh)) << "shell " << sh << " survived";
         // The finished read kept its output; the shell call is interrupted.
         std::string readOut, sleepOut;
         for (const Json& item : o.window) {
           if (item.value("type", "") != "function_call_output") continue;
           if (item.value("call_id", "") == "c_read") readOut = item["output"].dump();
           if (item.value("call_id", "") == "c_sleep") sleepOut = item["output"].dump();
         }
         EXPECT_THAT(readOut, HasSubstr("hello"));
         EXPECT_THAT(sleepOut, HasSubstr("[interrupted by user]"));
         EXPECT_THAT(PairingBreaks(asItems(o.window)), IsEmpty());
         auto reloaded = reloadedWindow(w, o.outcome.sessionID);
         EXPECT_TRUE(reloaded) << "the session file is readable";
       },
       "", "shell.pid", "c_read"},

      {"PatchWithAMoveIsCheckpointedAsTheMove",
       callsScript("move f into pkg",
                   {readCall("c_read", "old.py"),
                    R"({"type": "custom_tool_call", "call_id": "c_patch", "name": "apply_patch",
                        "input": "*** Begin Patch\n*** Update File: old.py\n*** Move to: pkg/new.py\n@@ def f():\n-    return 1\n+    return 2\n*** End Patch\n"})"}),
       checkpointWorkspace({{"old.py", "def f():\n    return 1\n"}, {"keep.py", "k = 1\n"}}),
       [](World& w, const Observed& o) {
         EXPECT_FALSE(fs::exists(w.Work() + "/old.py"));
         EXPECT_EQ(w.Read("pkg/new.py"), "def f():\n    return 2\n");
         expectCheckpointIsTheWorkspace(w, o);
       }},

      {"SubagentEditIsCheckpointed",
       R"({"prompt": "have a worker fix a.txt",
  "turns": [
    {"output": [{"type": "function_call", "call_id": "c_start", "name": "start_subagent",
                 "arguments": {"task": "change alpha to beta in a.txt", "subagent_type": "general"}}]},
    {"output": [{"type": "message", "text": "the worker fixed it"}]}
  ],
  "subagents": {"general": [
    {"output": [{"type": "function_call", "call_id": "c_sub_read", "name": "read_file", "arguments": {"query": "a.txt"}}]},
    {"output": [{"type": "function_call", "call_id": "c_sub_edit", "name": "edit",
                 "arguments": {"filePath": "a.txt", "oldString": "alpha", "newString": "beta"}}]},
    {"output": [{"type": "message", "text": "a.txt now says beta"}]}
  ]}})",
       checkpointWorkspace({{"a.txt", "alpha\n"}, {"b.txt", "bravo\n"}}),
       [](World& w, const Observed& o) {
         EXPECT_EQ(w.Read("a.txt"), "beta\n");
         // The parent edited nothing itself; the child's own session holds
         // the checkpoint of its edit.
         EXPECT_THAT(o.outcome.checkpoints, IsEmpty());
         ASSERT_EQ(o.outcome.subagentSessions.size(), 1u);
         expectCheckpointIsTheWorkspace(w, o, 0);
         EXPECT_EQ(w.Sh("git show --name-only --format= HEAD"), "a.txt\n");
         const auto bodies = o.TurnBodies();
         ASSERT_EQ(bodies.size(), 2u);
         const auto result = Json::parse(outputFor(bodies[1], "c_start").value_or("{}"), nullptr, false);
         EXPECT_EQ(result.value("success", false), true) << result.dump();
         EXPECT_EQ(result.value("files_edited", Json::array()), Json::array({"a.txt"}));
         EXPECT_EQ(result.value("output", ""), "a.txt now says beta");
       },
       "swarm"},

      // The shell rewrites a file the child had already edited, adds one and
      // removes one: the child's checkpoint holds all three as they are.
      {"SubagentShellChangesAreCheckpointed",
       R"({"prompt": "have a worker tidy up",
  "turns": [
    {"output": [{"type": "function_call", "call_id": "c_start", "name": "start_subagent",
                 "arguments": {"task": "tidy up", "subagent_type": "general"}}]},
    {"output": [{"type": "message", "text": "tidied"}]}
  ],
  "subagents": {"general": [
    {"output": [{"type": "function_call", "call_id": "c_sub_read", "name": "read_file", "arguments": {"query": "a.txt"}}]},
    {"output": [{"type": "function_call", "call_id": "c_sub_edit", "name": "edit",
                 "arguments": {"filePath": "a.txt", "oldString": "alpha", "newString": "beta"}}]},
    {"output": [{"type": "function_call", "call_id": "c_sub_sh", "name": "shell",
                 "arguments": {"command": "sed -i s/beta/gamma/ a.txt && echo new > n.txt && rm d.txt"}}]},
    {"output": [{"type": "message", "text": "done"}]}
  ]}})",
       checkpointWorkspace({{"a.txt", "alpha\n"}, {"d.txt", "doomed\n"}}),
       [](World& w, const Observed& o) {
         EXPECT_EQ(w.Read("a.txt"), "gamma\n");
         EXPECT_EQ(w.Read("n.txt"), "new\n");
         EXPECT_FALSE(fs::exists(w.Work() + "/d.txt"));
         expectCheckpointIsTheWorkspace(w, o, 0);
         EXPECT_EQ(w.Sh("git show --name-only --format= HEAD"), "a.txt\nd.txt\nn.txt\n");
       },
       "swarm"},

      {"MoveFileOfAFileIsCheckpointed",
       callsScript("move a.txt", {R"({"type": "function_call", "call_id": "c_mv", "name": "move_file",
                                      "arguments": {"from_path": "a.txt", "to_path": "docs/b.txt"}})"}),
       checkpointWorkspace({{"a.txt", "alpha\n"}}),
       [](World& w, const Observed& o) {
         EXPECT_EQ(w.Read("docs/b.txt"), "alpha\n");
         expectCheckpointIsTheWorkspace(w, o);
       }},

      {"MoveFileOfAFolderIsCheckpointedFileByFile",
       callsScript("move lib", {R"({"type": "function_call", "call_id": "c_mv", "name": "move_file",
                                     "arguments": {"from_path": "lib", "to_path": "vendor/lib"}})"}),
       checkpointWorkspace({{"lib/x.txt", "x\n"}, {"lib/sub/y.txt", "y\n"}, {"top.txt", "top\n"}}),
       [](World& w, const Observed& o) {
         EXPECT_EQ(w.Read("vendor/lib/sub/y.txt"), "y\n");
         EXPECT_FALSE(fs::exists(w.Work() + "/lib"));
         expectCheckpointIsTheWorkspace(w, o);
       }},

      {"LspRenameIsCheckpointed",
       // The diagnostics call first gives the server the time to take in
       // main.c: its cross-file rename finds references in what it indexed.
       callsScript("rename helper",
                   {R"({"type": "function_call", "call_id": "c_dg", "name": "lsp_diagnostics",
                        "arguments": {"path": "main.c"}})",
                    R"({"type": "function_call", "call_id": "c_rn", "name": "lsp_rename",
                        "arguments": {"path": "util.c", "line": 2, "character": 5, "new_name": "aid"}})"}),
       checkpointWorkspace({{"compile_flags.txt", "-std=c11\n"},
                            {"util.h", "int helper(int v);\n"},
                            {"util.c", "#include \"util.h\"\nint helper(int v) { return v + 1; }\n"},
                            {"main.c", "#include \"util.h\"\nint run(void) { return helper(1) + helper(2); }\n"}}),
       [](World& w, const Observed& o) {
         EXPECT_EQ(w.Read("main.c"), "#include \"util.h\"\nint run(void) { return aid(1) + aid(2); }\n");
         EXPECT_EQ(w.Read("util.h"), "int aid(int v);\n");
         EXPECT_EQ(w.Read("util.c"), "#include \"util.h\"\nint aid(int v) { return v + 1; }\n");
         expectCheckpointIsTheWorkspace(w, o);
         const auto bodies = o.TurnBodies();
         ASSERT_EQ(bodies.size(), 3u);
         EXPECT_THAT(outputFor(bodies[2], "c_rn").value_or(""), HasSubstr("\"total_edits\":4"));
       }},

      // A command left running in the background when the run ends is
      // stopped by the run's end, and the checkpoint is the workspace the
      // foreground command left.
      {"ABackgroundCommandStillRunningAtTheEndLeavesTheCheckpointTheWorkspace",
       callsScript("write while a server runs",
                   {R"({"type": "function_call", "call_id": "c_bg", "name": "shell", "arguments": {"command":
                        "exec sleep 600", "run_in_background": true}})",
                    R"({"type": "function_call", "call_id": "c_fg", "name": "shell", "arguments": {"command":
                        "printf 'written\\n' > out.txt"}})"}),
       checkpointWorkspace({{"app.py", "x = 1\n"}}),
       [](World& w, const Observed& o) {
         EXPECT_EQ(w.Read("out.txt"), "written\n");
         expectCheckpointIsTheWorkspace(w, o);
       }},

      // A shell command's links and modes are the checkpoint's as git
      // records them: a new link, a chmod alone, an executable made, a
      // content change that keeps the file's mode; undo and redo give every
      // one of them back.
      {"AShellsLinksAndModesAreCheckpointed",
       callsScript("link and chmod",
                   {R"({"type": "function_call", "call_id": "c_sh", "name": "shell", "arguments": {"command":
                        "ln -s a.txt link && chmod +x run.sh && chmod -x tool.sh && printf 'more\\n' >> tool.sh && printf '#!/bin/sh\\n' > new.sh && chmod 755 new.sh"}})"}),
       [](World& w) {
         checkpointWorkspace({{"a.txt", "alpha\n"}, {"run.sh", "echo run\n"}})(w);
         w.Write("tool.sh", "#!/bin/sh\n");
         w.Sh("chmod +x tool.sh && git add tool.sh && git commit -qm tool");
         w.stagedBefore = w.Sh("git diff --cached");
       },
       [](World& w, const Observed& o) {
         EXPECT_EQ(o.outcome.exitCode, kExitCompleted) << (o.outcome.runError ? o.outcome.runError->Message() : "");
         ASSERT_EQ(o.outcome.checkpoints.size(), 1u);
         const checkpoint::Checkpoint& cp = o.outcome.checkpoints[0];
         EXPECT_THAT(cp.Files, ::testing::UnorderedElementsAre("link", "new.sh", "run.sh", "tool.sh"));
         EXPECT_EQ(w.Sh("git diff --name-only " + cp.CommitHash), "notes.txt\n")
             << "the checkpoint is the workspace but for the user's staged file";
         EXPECT_EQ(w.Sh("git ls-tree " + cp.CommitHash + " -- link new.sh run.sh tool.sh | cut -f1 | cut -c1-6"),
                   "120000\n100755\n100755\n100644\n");
         EXPECT_EQ(w.Sh("git diff --cached"), w.stagedBefore);
         EXPECT_EQ(w.Sh("git fsck --no-dangling && echo fsck ok"), "fsck ok\n");

         ScopedVar home("HOME", w.Home());
         auto manager = checkpoint::Manager::New(w.Work(), o.outcome.sessionID, o.outcome.sessionDir, "Vorlan Desktop");
         auto undone = manager->RevertToCheckpoint(cp.ID);
         ASSERT_TRUE(undone) << undone.error().Message();
         EXPECT_EQ(w.Sh("git diff --name-only " + cp.CommitHash + "^"), "notes.txt\n") << "the tree before the run";
         EXPECT_EQ(w.Sh("git ls-files --others --exclude-standard"), "");
         EXPECT_EQ(w.Sh("test ! -x run.sh && test -x tool.sh && test ! -e link && echo back"), "back\n");
         auto redone = manager->ReapplyCheckpoint(cp.ID);
         ASSERT_TRUE(redone) << redone.error().Message();
         EXPECT_EQ(w.Sh("git diff --name-only " + cp.CommitHash), "notes.txt\n");
         EXPECT_EQ(w.Sh("readlink link && test -x run.sh && test ! -x tool.sh && test -x new.sh && echo same"),
                   "a.txt\nsame\n");
       }},

      // clangd, started for a C project with a compilation database, writes
      // its background index into .cache/clangd of the project while the
      // run goes; the checkpoint holds the edited file alone. The script's
      // last command waits (bounded) until the index is on disk, so the
      // checkpoint is made with it there.
      {"ALanguageServersIndexIsNoPartOfTheCheckpoint",
       callsScript("fix helper",
                   {R"({"type": "function_call", "call_id": "c_dg", "name": "lsp_diagnostics",
                        "arguments": {"path": "main.c"}})",
                    R"({"type": "function_call", "call_id": "c_read", "name": "read_file", "arguments": {"query": "util.c"}})",
                    R"({"type": "custom_tool_call", "call_id": "c_patch", "name": "apply_patch",
                        "input": "*** Begin Patch\n*** Update File: util.c\n@@\n-int helper(int v) { return v + 1; }\n+int helper(int v) { return v + 2; }\n*** End Patch\n"})",
                    R"({"type": "function_call", "call_id": "c_wait", "name": "shell", "arguments": {"command":
                        "for i in $(seq 1 1200); do [ $(ls .cache/clangd/index 2>/dev/null | grep -c 'util.c') -ge 1 ] && break; sleep 0.05; done; ls .cache/clangd/index"}})"}),
       [](World& w) {
         w.Write("util.h", "int helper(int v);\n");
         w.Write("util.c", "#include \"util.h\"\nint helper(int v) { return v + 1; }\n");
         w.Write("main.c", "#include \"util.h\"\nint run(void) { return helper(1); }\n");
         Json db = Json::array();
         for (const char* file : {"main.c", "util.c"}) {
           db.push_back({{"directory", w.Work()}, {"file", file}, {"arguments", {"cc", "-std=c11", "-c", file}}});
         }
         w.Write("compile_commands.json", db.dump(2));
         w.InitRepo();
       },
       [](World& w, const Observed& o) {
         EXPECT_EQ(o.outcome.exitCode, kExitCompleted) << (o.outcome.runError ? o.outcome.runError->Message() : "");
         size_t shards = 0;
         if (fs::exists(w.Work() + "/.cache/clangd/index")) {
           for (const auto& e : fs::directory_iterator(w.Work() + "/.cache/clangd/index")) shards += e.is_regular_file();
         }
         const auto bodies = o.TurnBodies();
         ASSERT_EQ(bodies.size(), 5u);
         ASSERT_GT(shards, 0u) << "clangd wrote its index into the project: " << outputFor(bodies[4], "c_wait").value_or("");
         ASSERT_EQ(o.outcome.checkpoints.size(), 1u) << outputFor(bodies[3], "c_patch").value_or("");
         const checkpoint::Checkpoint& cp = o.outcome.checkpoints[0];
         EXPECT_THAT(cp.Files, ::testing::ElementsAre("util.c"));
         EXPECT_EQ(w.Sh("git show --name-only --format= " + cp.CommitHash), "util.c\n");
         EXPECT_THAT(w.Sh("git ls-tree -r --name-only " + cp.CommitHash), ::testing::Not(HasSubstr(".cache")));
         EXPECT_EQ(w.Sh("git diff --name-only " + cp.CommitHash), "") << "the checkpoint is the workspace";
         EXPECT_EQ(w.Sh("git status --porcelain --untracked-files=normal"), "?? .cache/\n")
             << "the index stays the language server's, untracked";
         EXPECT_EQ(w.Sh("git fsck --no-dangling && echo fsck ok"), "fsck ok\n");
       }},

      // A repository's own language server runs only when the script, as
      // the user, allows it.
      {"AWorkspacesOwnLanguageServerIsRefusedByDefault", workspaceServerScript(false), workspaceServerWorkspace,
       [](World& w, const Observed& o) {
         expectWorkspaceServerAsked(w, o);
         EXPECT_FALSE(fs::exists(w.Base() + "/marker")) << "the repository's program ran";
         const auto bodies = o.TurnBodies();
         ASSERT_EQ(bodies.size(), 2u);
         EXPECT_THAT(outputFor(bodies[1], "c_sym").value_or(""),
                     HasSubstr("the workspace's own typescript-language-server was not started"));
       },
       "auto"},
      {"AWorkspacesOwnLanguageServerRunsWhenTheScriptAllowsIt", workspaceServerScript(true), workspaceServerWorkspace,
       [](World& w, const Observed& o) {
         expectWorkspaceServerAsked(w, o);
         EXPECT_EQ(ReadText(w.Base() + "/marker"), "run\n");
         const auto bodies = o.TurnBodies();
         ASSERT_EQ(bodies.size(), 2u);
         EXPECT_THAT(outputFor(bodies[1], "c_sym").value_or(""), ::testing::Not(HasSubstr("was not started")));
       },
       "auto"},

      {"DeleteFileIsCheckpointed",
       callsScript("delete old.txt", {R"({"type": "function_call", "call_id": "c_rm", "name": "delete_file",
                                           "arguments": {"file_path": "old.txt"}})"}),
       checkpointWorkspace({{"old.txt", "old\n"}, {"keep.txt", "keep\n"}}),
       [](World& w, const Observed& o) {
         EXPECT_FALSE(fs::exists(w.Work() + "/old.txt"));
         expectCheckpointIsTheWorkspace(w, o);
       }},

      {"FindReplaceInFileIsCheckpointedAndCounted",
       callsScript("rename the variable",
                   {R"({"type": "function_call", "call_id": "c_fr", "name": "find_replace_in_file",
                        "arguments": {"path": "code.py", "regex": "s/count/total/g"}})"}),
       checkpointWorkspace({{"code.py", "count = 0\ncount += 1\nprint(count)\nother = 2\n"}}),
       [](World& w, const Observed& o) {
         EXPECT_EQ(w.Read("code.py"), "total = 0\ntotal += 1\nprint(total)\nother = 2\n");
         expectCheckpointIsTheWorkspace(w, o);
         const auto made = o.Events("checkpoint_created");
         ASSERT_EQ(made.size(), 1u);
         EXPECT_EQ(made[0].value("checkpoint_lines_added", 0), 3);
         EXPECT_EQ(made[0].value("checkpoint_lines_removed", 0), 3);
         // The model sees the tool's answer without the file's contents.
         const auto bodies = o.TurnBodies();
         ASSERT_EQ(bodies.size(), 2u);
         const std::string out = outputFor(bodies[1], "c_fr").value_or("");
         EXPECT_THAT(out, HasSubstr("\"replacements\":3"));
         EXPECT_EQ(out.find("before_content"), std::string::npos) << out;
       }},

      {"EditWithAFormattingHookCheckpointsTheFormattedFile",
       callsScript("add a line",
                   {readCall("c_read", "app.py"),
                    R"({"type": "function_call", "call_id": "c_edit", "name": "edit",
                        "arguments": {"filePath": "app.py", "oldString": "x = 1\n", "newString": "x = 1   \ny = 2\t\n"}})"}),
       checkpointWorkspace({{"app.py", "x = 1\n"},
                            {".vorlan.toml",
                             "[[hooks.on_save]]\nmatcher = 'edit'\ncommand = \"sed -i -e 's/[[:space:]]*$//' {file}\"\n"}}),
       [](World& w, const Observed& o) {
         EXPECT_EQ(w.Read("app.py"), "x = 1\ny = 2\n") << "the hook formatted the file";
         expectCheckpointIsTheWorkspace(w, o);
       }},

      {"NotebookEditIsCheckpointed",
       callsScript("change the first cell",
                   {R"({"type": "function_call", "call_id": "c_nbr", "name": "notebook_read",
                        "arguments": {"notebook_path": "nb.ipynb"}})",
                    R"({"type": "function_call", "call_id": "c_nbe", "name": "notebook_edit",
                        "arguments": {"notebook_path": "nb.ipynb", "cell_number": 0, "new_source": "x = 2\n",
                                      "edit_mode": "replace"}})",
                    R"({"type": "function_call", "call_id": "c_nbi", "name": "notebook_edit",
                        "arguments": {"notebook_path": "nb.ipynb", "cell_number": 1, "new_source": "print(x)\n",
                                      "cell_type": "code", "edit_mode": "insert"}})"}),
       checkpointWorkspace({{"nb.ipynb",
                             R"({"cells": [{"cell_type": "code", "execution_count": null, "id": "a1", "metadata": {},)"
                             R"( "outputs": [], "source": ["x = 1\n"]}], "metadata": {}, "nbformat": 4,)"
                             R"( "nbformat_minor": 5})"}}),
       [](World& w, const Observed& o) {
         EXPECT_THAT(w.Read("nb.ipynb"), HasSubstr("x = 2"));
         EXPECT_THAT(w.Read("nb.ipynb"), HasSubstr("print(x)"));
         expectCheckpointIsTheWorkspace(w, o);
       }},

      // notebook_edit on a path with no file makes the notebook; the
      // checkpoint holds it, and notebook_read's text reaches the model as
      // text.
      {"NotebookEditCreatesANotebook",
       callsScript("start a notebook",
                   {R"({"type": "function_call", "call_id": "c_nbc", "name": "notebook_edit",
                        "arguments": {"notebook_path": "analysis/first.ipynb", "cell_number": 0,
                                      "new_source": "print(\"hi\")\n", "edit_mode": "insert"}})",
                    R"({"type": "function_call", "call_id": "c_nbr", "name": "notebook_read",
                        "arguments": {"notebook_path": "analysis/first.ipynb"}})"}),
       checkpointWorkspace({{"keep.txt", "keep\n"}}),
       [](World& w, const Observed& o) {
         const Json made = Json::parse(w.Read("analysis/first.ipynb"), nullptr, false);
         ASSERT_TRUE(made.is_object()) << w.Read("analysis/first.ipynb");
         EXPECT_EQ(made["nbformat"], 4);
         EXPECT_EQ(made["nbformat_minor"], 5);
         ASSERT_EQ(made["cells"].size(), 1u);
         EXPECT_EQ(made["cells"][0]["source"], Json::array({"print(\"hi\")\n"}));
         const auto bodies = o.TurnBodies();
         ASSERT_EQ(bodies.size(), 3u);
         EXPECT_THAT(outputFor(bodies[1], "c_nbc").value_or(""), HasSubstr("\"created\":true"));
         EXPECT_EQ(outputFor(bodies[2], "c_nbr").value_or(""),
                   "Notebook: analysis/first.ipynb (1 cells)\n\nCell 0 [code]:\n```\nprint(\"hi\")\n```\n\n");
         expectCheckpointIsTheWorkspace(w, o);
       }},

      {"PdfCreateIsCheckpointed",
       callsScript("write the report",
                   {R"({"type": "function_call", "call_id": "c_pdf", "name": "pdf_create",
                        "arguments": {"output_path": "out/report.pdf", "title": "Report",
                                      "markdown": "# Report\n\nAll tests pass.\n"}})"}),
       checkpointWorkspace({{"keep.txt", "keep\n"}}),
       [](World& w, const Observed& o) {
         EXPECT_EQ(w.Read("out/report.pdf").substr(0, 5), "%PDF-");
         tools::pdfcreate::testsupport::expectWellFormedPDF(w.Work() + "/out/report.pdf");
         expectCheckpointIsTheWorkspace(w, o);
       }},

      // The program's own folder is no report's place (no question, the
      // model is told why); outside the workspace the gate asks first, and
      // the approved file is written.
      {"PdfCreateNeverWritesTheProgramsFolderAndAsksOutsideTheWorkspace",
       callsScript("write the reports",
                   {R"({"type": "function_call", "call_id": "c_auth", "name": "pdf_create",
                        "arguments": {"output_path": "$BASE/home/.vorlan/auth.pdf", "markdown": "x"}})",
                    R"({"type": "function_call", "call_id": "c_sessions", "name": "pdf_create",
                        "arguments": {"output_path": "$BASE/home/.vorlan/sessions/r.pdf", "markdown": "x"}})",
                    R"({"type": "function_call", "call_id": "c_out", "name": "pdf_create",
                        "arguments": {"output_path": "$BASE/outside/approved.pdf", "markdown": "x"},
                        "confirm": "approve"})",
                    R"({"type": "function_call", "call_id": "c_in", "name": "pdf_create",
                        "arguments": {"output_path": "report.pdf", "markdown": "# In\n"}})"}),
       [](World& w) {
         checkpointWorkspace({{"keep.txt", "keep\n"}})(w);
         fs::create_directories(w.Base() + "/outside");
       },
       [](World& w, const Observed& o) {
         const auto asked = o.Events("tool_confirmation_needed");
         ASSERT_THAT(asked, ::testing::SizeIs(1)) << "only the outside folder asks";
         EXPECT_THAT(asked[0].dump(), HasSubstr(w.Base() + "/outside/approved.pdf"));
         const auto bodies = o.TurnBodies();
         ASSERT_EQ(bodies.size(), 5u);
         EXPECT_THAT(outputFor(bodies[1], "c_auth").value_or(""), HasSubstr("the program's own folder"));
         EXPECT_THAT(outputFor(bodies[2], "c_sessions").value_or(""), HasSubstr("the program's own folder"));
         for (const auto& e : fs::recursive_directory_iterator(w.Home())) {
           EXPECT_NE(e.path().extension(), ".pdf") << e.path();
         }
         EXPECT_EQ(ReadText(w.Base() + "/outside/approved.pdf").substr(0, 5), "%PDF-");
         EXPECT_EQ(w.Read("report.pdf").substr(0, 5), "%PDF-");
         tools::pdfcreate::testsupport::expectWellFormedPDF(w.Base() + "/outside/approved.pdf");
         tools::pdfcreate::testsupport::expectWellFormedPDF(w.Work() + "/report.pdf");
         expectCheckpointIsTheWorkspace(w, o);
       }},

      {"PdfCreateOutsideTheWorkspaceRefusedWritesNothing",
       R"({"prompt": "write it outside", "turns": [
         {"output": [{"type": "function_call", "call_id": "c_out", "name": "pdf_create",
                      "arguments": {"output_path": "$BASE/outside/refused.pdf", "markdown": "x"},
                      "confirm": "reject"}]},
         {"output": [{"type": "message", "text": "not written"}]}]})",
       [](World& w) {
         w.InitRepo();
         fs::create_directories(w.Base() + "/outside");
       },
       [](World& w, const Observed& o) {
         EXPECT_EQ(o.outcome.exitCode, kExitCompleted) << (o.outcome.runError ? o.outcome.runError->Message() : "");
         EXPECT_THAT(o.Events("tool_confirmation_needed"), ::testing::SizeIs(1));
         EXPECT_TRUE(fs::is_empty(w.Base() + "/outside"));
       }},

      // A repository skill is listed in the system prompt, and "$review"
      // appends its instructions to the user's message.
      {"SkillsAreListedAndInvoked",
       R"({"prompt": "please $review the change", "turns": [{"output": [{"type": "message", "text": "reviewed"}]}]})",
       [](World& w) {
         w.Write(".vorlan.toml", "is_topmost_config = true\n");
         w.Write(".agents/skills/review/SKILL.md",
                 "---\nname: review\ndescription: Review code\n---\n\nRead every changed line twice.\n");
       },
       [](World& w, const Observed& o) {
         const auto bodies = o.TurnBodies();
         ASSERT_EQ(bodies.size(), 1u);
         EXPECT_THAT(bodies[0].value("instructions", ""),
                     HasSubstr("\n\n[Skills]\nAvailable skills (invoke by including $<skill-name> in your prompt):\n"
                               "- $review \u2014 Review code (REPO: " + w.Work() + "/.agents/skills/review)"));
         ASSERT_TRUE(bodies[0]["input"].is_array());
         const std::string user = bodies[0]["input"][0].value("content", "");
         EXPECT_THAT(user, HasSubstr("please $review the change\n\n[Invoked Skills]\nThe user invoked one or more skills"));
         EXPECT_THAT(user, HasSubstr("Path: " + w.Work() + "/.agents/skills/review\nDescription: Review code\n\n"
                                     "Read every changed line twice."));
       }},

      {"AScriptsNestedEditIsCheckpointed",
       callsScript("write made.py from a script",
                   {R"({"type": "function_call", "call_id": "c_lua", "name": "tool_multistep_scripting",
                        "arguments": {"script": "if tools.schemas().edit then tools.edit({filePath = 'made.py', oldString = '', newString = 'x = 2\\n', replaceAll = false}) else tools.apply_patch({patchText = '*** Begin Patch\\n*** Add File: made.py\\n+x = 2\\n*** End Patch'}) end return 'ok'"}})"}),
       checkpointWorkspace({{"keep.txt", "keep\n"}}),
       [](World& w, const Observed& o) {
         EXPECT_EQ(w.Read("made.py"), "x = 2\n");
         expectCheckpointIsTheWorkspace(w, o);
       }},

      {"DuplicateScanAfterAnEditTurn", duplicateScanScript(), duplicateScanWorkspace,
       [](World& w, const Observed& o) {
         EXPECT_EQ(o.outcome.exitCode, kExitCompleted) << (o.outcome.runError ? o.outcome.runError->Message() : "");
         const auto bodies = o.TurnBodies();
         ASSERT_EQ(bodies.size(), 5u);
         const std::string result = outputFor(bodies[4], "c_result").value_or("");
         EXPECT_THAT(result, HasSubstr("completed")) << result;
         EXPECT_THAT(result, HasSubstr("app/main.js")) << result;
         EXPECT_THAT(result, HasSubstr("lib/util.js")) << result;
         EXPECT_THAT(result, HasSubstr("relevantDuplicates")) << result;
         Json log = Json::parse(ReadText(w.Home() + "/.vorlan/logs/duplicate-jscpd-logs.json"), nullptr, false);
         ASSERT_TRUE(log.is_array());
         ASSERT_EQ(log.size(), 1u);
         EXPECT_EQ(log[0]["edited_files"], Json::array({"app/main.js"}));
         EXPECT_EQ(log[0]["base_ref"], "origin/main");
       }},
      // The workspace holds the home, so the plan folder is inside it: the
      // plan the model writes is checkpointed like any other edit.
      {"APlanFileInsideTheWorkspaceIsCheckpointed",
       callsScript("plan the flag",
                   {R"({"type": "function_call", "call_id": "c_plan", "name": "edit_plan",
                        "arguments": {"file": "$PLAN_DIR/flag-plan.md", "status": "added", "old_content": "",
                                      "new_content": "# Plan\n- add the flag\n"}})"}),
       [](World& w) {
         checkpointWorkspace({{"keep.txt", "keep\n"}})(w);
         w.PutHomeInWorkspace();
       },
       [](World& w, const Observed& o) {
         const std::string plan = o.outcome.sessionDir + "/flag-plan.md";
         ASSERT_THAT(plan, ::testing::StartsWith(w.Work() + "/home/.vorlan/sessions/"));
         EXPECT_EQ(ReadText(plan), "# Plan\n- add the flag\n");
         EXPECT_EQ(o.agent->Plan().Content(), "# Plan\n- add the flag\n");
         expectCheckpointIsTheWorkspace(w, o);
         const std::string rel = fs::path(plan).lexically_relative(w.Work()).generic_string();
         EXPECT_EQ(w.Sh("git show HEAD:'" + rel + "'"), "# Plan\n- add the flag\n");
       },
       "plan", "", "", nullptr, nullptr, true},

      {"CheckpointAndTitleWithoutAnyGitIdentity",
       callsScript("delete old.txt", {R"({"type": "function_call", "call_id": "c_rm", "name": "delete_file",
                                           "arguments": {"file_path": "old.txt"}})"}),
       [](World& w) {
         checkpointWorkspace({{"old.txt", "old\n"}})(w);
         // From here on git knows no identity and may not guess one.
         w.Write("../gitconfig", "[user]\n\tuseConfigOnly = true\n[init]\n\tdefaultBranch = main\n");
       },
       [](World& w, const Observed& o) {
         expectCheckpointIsTheWorkspace(w, o);
         EXPECT_EQ(w.Sh("git log -1 --format='%an <%ae>|%cn <%ce>|%s'"),
                   std::string("Vorlan Agent <agent@vorlan.invalid>|Vorlan Agent <agent@vorlan.invalid>|") +
                       kScriptedCommitTitle + "\n");
         EXPECT_THAT(o.Events("error"), IsEmpty());
       }},

      {"ExternalAgentEditIsCheckpointed",
       R"({"prompt": "make x two", "turns": [{"output": [{"type": "message", "text": "unused"}]}]})",
       checkpointWorkspace({{"app.py", "x = 1\n"}}),
       [](World& w, const Observed& o) {
         EXPECT_EQ(o.outcome.finalText, "x is two now");
         EXPECT_EQ(w.Read("app.py"), "x = 2\n");
         EXPECT_TRUE(o.TurnBodies().empty()) << "no model request";
         expectCheckpointIsTheWorkspace(w, o);
       },
       "", "", "", nullptr, externalAgentEdit},

      // The gateway streams each item but ends on a response.completed
      // without an output list: the streamed call still runs, its output
      // goes back in the next request, and the streamed answer ends the run.
      {"CompletedResponseWithoutItsListKeepsTheStreamedItems",
       R"({"prompt": "make x two", "turns": [
         {"completed_output": false, "output": [
           {"type": "function_call", "call_id": "c_read", "name": "read_file", "arguments": {"query": "app.py"}}]},
         {"completed_output": false, "output": [
           {"type": "custom_tool_call", "call_id": "c_patch", "name": "apply_patch",
            "input": "*** Begin Patch\n*** Update File: app.py\n@@\n-x = 1\n+x = 2\n*** End Patch\n"}]},
         {"completed_output": false, "output": [{"type": "message", "text": "x is two now"}]}]})",
       checkpointWorkspace({{"app.py", "x = 1\n"}}),
       [](World& w, const Observed& o) {
         EXPECT_EQ(o.outcome.finalText, "x is two now");
         EXPECT_EQ(w.Read("app.py"), "x = 2\n");
         const auto bodies = o.TurnBodies();
         ASSERT_EQ(bodies.size(), 3u);
         EXPECT_THAT(outputFor(bodies[1], "c_read").value_or(""), HasSubstr("x = 1"));
         EXPECT_THAT(outputFor(bodies[2], "c_patch").value_or(""), HasSubstr("Success. Updated the following files"));
         expectCheckpointIsTheWorkspace(w, o);
         auto reloaded = reloadedWindow(w, o.outcome.sessionID);
         ASSERT_TRUE(reloaded);
         EXPECT_EQ(*reloaded, o.window);
       }},

      // A shell result far over the formatter's 200,000-byte cap is kept
      // whole for paging: the model reads its end back with read_tool_result.
      {"LongShellOutputIsReadBackToItsEnd",
       R"({"prompt": "count to sixty thousand", "turns": [
         {"output": [{"type": "function_call", "call_id": "c_seq", "name": "shell",
                      "arguments": {"command": "seq 1 60000"}}]},
         {"output": [{"type": "function_call", "call_id": "c_page", "name": "read_tool_result",
                      "arguments": {"call_id": "c_seq", "offset": 380000}}]},
         {"output": [{"type": "custom_tool_call", "call_id": "c_note", "name": "apply_patch",
                      "input": "*** Begin Patch\n*** Add File: count.txt\n+60000\n*** End Patch\n"}]},
         {"output": [{"type": "message", "text": "it ends at 60000"}]}]})",
       checkpointWorkspace({{"app.py", "x = 1\n"}}),
       [](World& w, const Observed& o) {
         const auto bodies = o.TurnBodies();
         ASSERT_EQ(bodies.size(), 4u);
         const std::string cut = outputFor(bodies[1], "c_seq").value_or("");
         EXPECT_THAT(cut, HasSubstr("Use read_tool_result with call_id \"c_seq\""));
         EXPECT_THAT(cut, ::testing::Not(HasSubstr("59999")));
         const std::string page = outputFor(bodies[2], "c_page").value_or("");
         EXPECT_THAT(page, HasSubstr("59999")) << page.substr(0, 300);
         EXPECT_THAT(page, HasSubstr("60000"));
         EXPECT_EQ(w.Read("count.txt"), "60000\n");
         expectCheckpointIsTheWorkspace(w, o);
       }},

      // A shell command changes a tracked file, rewrites a file the user had
      // untracked and makes a new one; no edit tool records anything. The
      // checkpoint holds all three, and its undo puts the untracked file's
      // earlier content back and deletes only the new one.
      {"ShellChangesAreCheckpointedAndUndoKeepsUntrackedFiles",
       callsScript("change things through the shell",
                   {R"({"type": "function_call", "call_id": "c_sh", "name": "shell",
                        "arguments": {"command": "sed -i 's/x = 1/x = 2/' app.py && echo made > made.txt && echo rewritten > draft.txt"}})"}),
       [](World& w) {
         checkpointWorkspace({{"app.py", "x = 1\n"}})(w);
         w.Write("draft.txt", "the user's draft\n");
       },
       [](World& w, const Observed& o) {
         EXPECT_EQ(w.Read("app.py"), "x = 2\n");
         expectCheckpointIsTheWorkspace(w, o);
         ASSERT_EQ(o.outcome.checkpoints.size(), 1u);
         const checkpoint::Checkpoint& cp = o.outcome.checkpoints[0];
         EXPECT_THAT(cp.Files, ::testing::ElementsAre("app.py", "draft.txt", "made.txt"));
         EXPECT_THAT(cp.UncommittedBefore, ::testing::ElementsAre("draft.txt"));

         auto manager = checkpoint::Manager::New(w.Work(), o.outcome.sessionID, o.outcome.sessionDir,
                                                 checkpoint::kDefaultClientName);
         auto undone = manager->RevertToCheckpoint(cp.ID);
         ASSERT_TRUE(undone) << undone.error().Message();
         EXPECT_EQ(w.Read("app.py"), "x = 1\n");
         EXPECT_EQ(w.Read("draft.txt"), "the user's draft\n");
         EXPECT_FALSE(fs::exists(w.Work() + "/made.txt"));
         EXPECT_EQ(w.Sh("git diff --cached"), w.stagedBefore) << "the user's staged work";
       }},

      {"ExternalAgentOwnShellChangeIsCheckpointed",
       R"({"prompt": "write notes", "turns": [{"output": [{"type": "message", "text": "unused"}]}]})",
       checkpointWorkspace({{"app.py", "x = 1\n"}}),
       [](World& w, const Observed& o) {
         EXPECT_EQ(o.outcome.finalText, "notes written");
         EXPECT_EQ(w.Read("notes.md"), "# notes\n");
         expectCheckpointIsTheWorkspace(w, o);
         ASSERT_EQ(o.outcome.checkpoints.size(), 1u);
         EXPECT_THAT(o.outcome.checkpoints[0].Files, ::testing::ElementsAre("notes.md"));
       },
       "", "", "", nullptr, externalAgentOwnShell},

      {"ExternalAgentOwnWriteIsCheckpointed",
       R"({"prompt": "make x three", "turns": [{"output": [{"type": "message", "text": "unused"}]}]})",
       checkpointWorkspace({{"app.py", "x = 1\n"}}),
       [](World& w, const Observed& o) {
         EXPECT_EQ(o.outcome.finalText, "x is three now");
         EXPECT_EQ(w.Read("app.py"), "x = 3\n");
         expectCheckpointIsTheWorkspace(w, o);
       },
       "", "", "", nullptr, externalAgentOwnWrite},
  };
  return kScenarios;
}

class MainRoad : public ::testing::TestWithParam<Scenario> {};

TEST_P(MainRoad, Scenario) {
  const Scenario& sc = GetParam();
  if (sc.missing) {
    if (auto why = sc.missing()) GTEST_SKIP() << *why;
  }
  World w;
  if (sc.setup) sc.setup(w);
  std::string scriptText = sc.script;
  // "$BASE" names the world's folder, which holds the workspace, the home
  // and whatever a scenario keeps outside them.
  for (size_t at = scriptText.find("$BASE"); at != std::string::npos; at = scriptText.find("$BASE", at)) {
    scriptText.replace(at, 5, w.Base());
  }
  if (sc.fixedSession) {
    ScopedVar home("HOME", w.Home());
    const std::string dir = agentfs::CliSessionDir(kFixedSessionID, kFixedSessionStart);
    for (size_t at = scriptText.find("$PLAN_DIR"); at != std::string::npos; at = scriptText.find("$PLAN_DIR", at)) {
      scriptText.replace(at, 9, dir);
    }
  }
  auto script = ParseScript(scriptText);
  ASSERT_TRUE(script) << script.error().Message();

  Observed o;
  std::mutex mu;
  RunOptions opts;
  opts.workspace = w.Work();
  opts.script = *script;
  opts.home = w.Home();
  if (sc.fixedSession) {
    opts.sessionID = kFixedSessionID;
    opts.startTime = kFixedSessionStart;
  }
  std::shared_ptr<void> around;
  // A scenario runs in auto mode unless it or its script names one (the
  // confirmation scenarios run in manual, the desktop's default).
  opts.mode = !sc.mode.empty() ? sc.mode : script->mode.empty() ? "auto" : "";
  opts.onAgent = [&](const agent::AgentPtr& a) { o.agent = a; };
  if (sc.around) around = sc.around(w, opts);
  std::atomic<bool> resultSeen{sc.cancelAfterResultOf.empty()};
  opts.onEventLine = [&](const std::string& line) {
    Json ev = Json::parse(line, nullptr, false);
    if (!sc.cancelAfterResultOf.empty() && ev.is_object() && ev.value("type", "") == "tool_result" &&
        line.find(sc.cancelAfterResultOf) != std::string::npos) {
      resultSeen = true;
    }
    std::lock_guard lock(mu);
    o.events.push_back(std::move(ev));
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  opts.ctx = ctx;
  std::atomic<bool> finished{false};
  std::thread canceller;
  if (!sc.cancelWhenFile.empty()) {
    // Waits for the shell to have started its command (a file it writes)
    // and the other call's result, then cancels, as the user's stop does.
    canceller = std::thread([&, cancel = cancel] {
      const std::string marker = w.Work() + "/" + sc.cancelWhenFile;
      while (!finished && !(resultSeen && fs::exists(marker) && fs::file_size(marker) > 0)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      cancel();
    });
  }
  o.outcome = RunScript(opts);
  finished = true;
  if (canceller.joinable()) canceller.join();
  cancel();
  ASSERT_TRUE(o.agent);
  auto window = o.agent->History().SnapshotWindow();
  ASSERT_TRUE(window) << window.error().Message();
  o.window = Json::parse(*window, nullptr, false);
  ASSERT_TRUE(o.window.is_array());

  EXPECT_THAT(o.outcome.problems, IsEmpty());
  sc.check(w, o);
}

// A long shell output cut for the model is kept whole in the session's
// folder: after the engine ends, a second run of the same session (the
// engine started again, the session reopened) pages the output back to its
// end, and deleting the session removes the kept output with it.
TEST(ScriptedRestart, LongShellOutputIsPagedBackAfterTheEngineRestarts) {
  World w;
  w.Write("app.py", "x = 1\n");
  w.InitRepo();
  auto first = ParseScript(R"({"prompt": "count to sixty thousand", "turns": [
      {"output": [{"type": "function_call", "call_id": "c_seq", "name": "shell",
                   "arguments": {"command": "seq 1 60000"}}]},
      {"output": [{"type": "message", "text": "counted"}]}]})");
  ASSERT_TRUE(first) << first.error().Message();
  auto second = ParseScript(R"({"prompt": "how does it end?", "turns": [
      {"output": [{"type": "function_call", "call_id": "c_page", "name": "read_tool_result",
                   "arguments": {"call_id": "c_seq", "offset": 380000}}]},
      {"output": [{"type": "message", "text": "it ends at 60000"}]}]})");
  ASSERT_TRUE(second) << second.error().Message();

  auto run = [&](const Script& script) {
    RunOptions opts;
    opts.workspace = w.Work();
    opts.script = script;
    opts.home = w.Home();
    opts.mode = "auto";
    opts.sessionID = kFixedSessionID;
    opts.startTime = kFixedSessionStart;
    return RunScript(opts);
  };
  RunOutcome one = run(*first);
  ASSERT_EQ(one.exitCode, kExitCompleted) << ::testing::PrintToString(one.problems);
  RunOutcome two = run(*second);
  ASSERT_EQ(two.exitCode, kExitCompleted) << ::testing::PrintToString(two.problems);
  EXPECT_EQ(two.sessionDir, one.sessionDir);

  std::vector<Json> bodies;
  for (const LoggedRequest& r : two.requests) {
    if (r.answer.starts_with("turn")) bodies.push_back(r.body);
  }
  ASSERT_EQ(bodies.size(), 2u);
  const std::string page = outputFor(bodies[1], "c_page").value_or("");
  // The page is the result's JSON: the PTY's line ends, then the end of the
  // rendered shell result.
  EXPECT_THAT(page, HasSubstr("59999\\r\\n60000\\n\\u003c/terminal_started")) << page.substr(0, 300);
  EXPECT_THAT(page, ::testing::Not(HasSubstr("No stored result"))) << page.substr(0, 300);

  const std::string kept = one.sessionDir + "/tool_results";
  ASSERT_TRUE(fs::is_directory(kept));
  ScopedVar home("HOME", w.Home());
  auto deleted = telemetry::sessionpersist::DeleteSession(kFixedSessionID);
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_FALSE(fs::exists(kept));
}

// What the user changes while a run reads is theirs: a run whose calls only
// read makes no checkpoint and leaves nothing in the repository, and a run
// whose shell changes a file checkpoints that file alone, the user's edit
// (made after the run began, before the shell ran) left out of the commit and
// untouched by the undo; an edit the run's own shell puts back is no change
// of the run.
struct UserEditDuringRun {
  const char* name;
  // The calls after the read at whose result the user edits.
  std::vector<std::string> calls;
  // The files of the run's checkpoint (none: no checkpoint at all).
  std::vector<std::string> checkpointed;
  std::string agentsA;  // a.txt after the run
};

std::ostream& operator<<(std::ostream& os, const UserEditDuringRun& c) { return os << c.name; }

class ScriptedUserEdits : public ::testing::TestWithParam<UserEditDuringRun> {};

TEST_P(ScriptedUserEdits, OnlyTheAgentsChangeIsCheckpointedAndUndone) {
  const UserEditDuringRun& c = GetParam();
  World w;
  w.Write("a.txt", "a\n");
  w.Write("u.txt", "the user's file\n");
  w.InitRepo();
  const std::string head = w.Sh("git rev-parse HEAD");
  const std::string objects = w.Sh("git count-objects");
  std::vector<std::string> calls = {
      R"({"type": "function_call", "call_id": "c_read", "name": "read_file", "arguments": {"query": "a.txt"}})"};
  calls.insert(calls.end(), c.calls.begin(), c.calls.end());
  auto script = ParseScript(callsScript("look at a.txt", calls));
  ASSERT_TRUE(script) << script.error().Message();

  RunOptions opts;
  opts.workspace = w.Work();
  opts.script = *script;
  opts.home = w.Home();
  opts.mode = "auto";
  std::vector<Json> created;
  bool edited = false;
  // Events reach the listener on the thread that publishes them, so the
  // edit is on disk before the run asks the model for its next call.
  opts.onEventLine = [&](const std::string& line) {
    Json ev = Json::parse(line, nullptr, false);
    if (!ev.is_object()) return;
    if (ev.value("type", "") == "checkpoint_created") created.push_back(ev);
    if (!edited && ev.value("type", "") == "tool_result" && line.find("c_read") != std::string::npos) {
      edited = true;
      w.Write("u.txt", "the user's file, edited by the user\n");
      w.Write("user-new.txt", "the user's new file\n");
    }
  };
  RunOutcome out = RunScript(opts);
  ASSERT_EQ(out.exitCode, kExitCompleted) << ::testing::PrintToString(out.problems);
  ASSERT_TRUE(edited);
  EXPECT_EQ(w.Read("a.txt"), c.agentsA);
  EXPECT_FALSE(checkpoint::HasRunJournal(out.sessionDir)) << "the run's journal is closed";

  if (c.checkpointed.empty()) {
    EXPECT_THAT(out.checkpoints, IsEmpty());
    EXPECT_THAT(created, IsEmpty());
    EXPECT_EQ(w.Sh("git rev-parse HEAD"), head);
    EXPECT_EQ(w.Sh("git count-objects"), objects) << "nothing written to the object store";
  } else {
    ASSERT_EQ(out.checkpoints.size(), 1u);
    EXPECT_THAT(created, ::testing::SizeIs(1));
    const checkpoint::Checkpoint& cp = out.checkpoints[0];
    EXPECT_EQ(cp.Files, c.checkpointed);
    EXPECT_EQ(w.Sh("git rev-parse HEAD"), cp.CommitHash + "\n");
    EXPECT_EQ(scenarioLines(w.Sh("git diff --name-only HEAD^ HEAD")), c.checkpointed);
    EXPECT_EQ(w.Sh("git show HEAD:u.txt"), "the user's file\n");

    ScopedVar home("HOME", w.Home());
    auto manager = checkpoint::Manager::New(w.Work(), out.sessionID, out.sessionDir, checkpoint::kDefaultClientName);
    auto undone = manager->RevertToCheckpoint(cp.ID);
    ASSERT_TRUE(undone) << undone.error().Message();
    EXPECT_EQ(*undone, checkpoint::UndoResult{});
    EXPECT_EQ(w.Read("a.txt"), "a\n");
  }
  // The user's edits stay in the work tree, uncommitted, whatever the run
  // did or its undo undid.
  EXPECT_EQ(w.Read("u.txt"), "the user's file, edited by the user\n");
  EXPECT_EQ(w.Read("user-new.txt"), "the user's new file\n");
  EXPECT_EQ(w.Sh("git status --porcelain -- u.txt user-new.txt"), " M u.txt\n?? user-new.txt\n");
}

INSTANTIATE_TEST_SUITE_P(
    Scripted, ScriptedUserEdits,
    ::testing::Values(
        UserEditDuringRun{"ReadsOnly",
                          {R"({"type": "function_call", "call_id": "c_grep", "name": "grep",
                                "arguments": {"query": "user", "use_regex": false}})"},
                          {},
                          "a\n"},
        UserEditDuringRun{"ShellChangesAFile",
                          {R"({"type": "function_call", "call_id": "c_sh", "name": "shell",
                                "arguments": {"command": "echo agent >> a.txt"}})"},
                          {"a.txt"},
                          "a\nagent\n"},
        // The agent's edit taken back by its own shell: the run left a.txt
        // as it was, so no commit may hold the edit.
        UserEditDuringRun{"AnEditItsShellPutsBack",
                          {R"({"type": "function_call", "call_id": "c_edit", "name": "edit",
                                "arguments": {"filePath": "a.txt", "oldString": "a", "newString": "b"}})",
                           R"({"type": "function_call", "call_id": "c_sh", "name": "shell",
                                "arguments": {"command": "git checkout -- a.txt"}})"},
                          {},
                          "a\n"},
        UserEditDuringRun{"AnEditPutBackBesideANewFile",
                          {R"({"type": "function_call", "call_id": "c_edit", "name": "edit",
                                "arguments": {"filePath": "a.txt", "oldString": "a", "newString": "b"}})",
                           R"({"type": "function_call", "call_id": "c_sh", "name": "shell",
                                "arguments": {"command": "git checkout -- a.txt && echo made > made.txt"}})"},
                          {"made.txt"},
                          "a\n"}),
    [](const ::testing::TestParamInfo<UserEditDuringRun>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Scripted, MainRoad, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorlan::scripted
