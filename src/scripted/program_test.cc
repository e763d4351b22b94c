// vorlan-scripted-run as a user runs it: its arguments and exit statuses,
// the example of docs/testing.md, and a run killed with SIGKILL.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process_holders_testing.h"
#include "agent/agent.h"
#include "agent/defaults/defaults.h"
#include "agent/window/tool_pairing.h"
#include "checkpoint/manager.h"
#include "context/context.h"
#include "glimt/native/libnutcore/shim/test_display.h"
#include "scripted/program_test_support.h"
#include "scripted/test_support.h"
#include "telemetry/sessionpersist/sessionpersist.h"
#include "testing/eventually.h"

namespace vorlan::scripted {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using testsupport::Folder;
using testsupport::quote;
using testsupport::Ran;
using testsupport::ReadText;
using testsupport::requestLines;
using testsupport::run;

TEST(ScriptedRunProgram, BadArgumentsAndBadScriptsExitTwoNamingTheFault) {
  Folder f;
  f.Write(f.Dir() + "/bad.json", "{\n  \"turns\": [\n    {\"fault\": \"meteor\"}\n  ]\n}\n");
  f.Write(f.Dir() + "/good.json", R"({"turns": [{"output": [{"type": "message", "text": "hi"}]}]})");
  struct Case {
    std::string args;
    std::string fault;
  } cases[] = {
      {"", "--workspace is required"},
      {"--workspace " + f.Work(), "--script is required"},
      {"--workspace " + f.Work() + " --script", "--script needs a value"},
      {"--workspace " + f.Work() + " --script x --bogus 1", "unknown argument --bogus"},
      {"--workspace " + f.Work() + " --script " + f.Dir() + "/missing.json", "missing.json"},
      {"--workspace " + f.Work() + " --script " + f.Dir() + "/bad.json", "script line 3: turn 1: unknown fault \"meteor\""},
      {"--workspace " + f.Work() + " --script " + f.Dir() + "/good.json", "no prompt"},
      {"--workspace " + f.Dir() + "/nowhere --script " + f.Dir() + "/good.json --prompt p", "is not a folder"},
      {"--workspace " + f.Work() + " --script " + f.Dir() + "/good.json --prompt p --mode fast",
       "unknown mode: fast (the modes are manual, auto, plan and swarm)"},
      {"--workspace " + f.Work() + " --script " + f.Dir() + "/good.json --prompt p --requests /nonexistent/x.jsonl",
       "--requests /nonexistent/x.jsonl: No such file or directory"},
      {"--workspace " + f.Work() + " --script " + f.Dir() + "/good.json --prompt p --home " + f.Dir() + "/good.json",
       "--home " + f.Dir() + "/good.json is not a folder"},
      {"--workspace " + f.Work() + " --script " + f.Dir() + "/good.json --mcp-sign-in", "--mcp-sign-in needs --mcp"},
      {"--workspace " + f.Work() + " --script " + f.Dir() + "/good.json --mcp --mcp-browser b",
       "--mcp-browser needs --mcp-sign-in"},
  };
  for (const Case& c : cases) {
    Ran r = f.Program(c.args);
    EXPECT_EQ(r.exit, 2) << c.args;
    EXPECT_THAT(r.err, HasSubstr(c.fault)) << c.args;
    EXPECT_EQ(r.out, "") << "no run started: " << c.args;
  }
}

// The mode reaches the engine as the desktop hands it on: the user message's
// tag, the confirmations and the offered tool set follow it.
TEST(ScriptedRunProgram, TheModeTagsTheRequestAndPicksGatesAndTools) {
  struct Case {
    std::string mode;
    bool asks;      // the shell call is confirmed first
    bool planTools;  // the plan-mode tool set: no delete_file
  } cases[] = {{"manual", true, false}, {"auto", false, false}, {"plan", true, true}};
  for (const Case& c : cases) {
    Folder f;
    f.Sh("git init -q && touch keep && git add keep && git commit -qm init");
    const std::string call = R"({"output": [{"type": "function_call", "call_id": "c_touch",
        "name": "shell", "arguments": {"command": "touch made.txt"}, "confirm": "approve"}]},)";
    // In plan mode an answer without a plan is nudged three times by the
    // plan-continuation guard, so the script answers each nudge.
    const std::string done = R"({"output": [{"type": "message", "text": "done"}]})";
    const std::string nudged = c.planTools ? done + "," + done + "," + done + "," : "";
    f.Write(f.Dir() + "/s.json", R"({"prompt": "p", "turns": [)" + call + nudged + done + "]}");
    Ran r = f.Program("--workspace " + f.Work() + " --script " + f.Dir() + "/s.json --home " + f.Home() +
                      " --requests " + f.Dir() + "/requests.jsonl --mode " + c.mode);
    EXPECT_EQ(r.exit, 0) << c.mode << ": " << r.err;
    EXPECT_EQ(r.out.find(R"("type":"tool_confirmation_needed")") != std::string::npos, c.asks) << c.mode;
    EXPECT_TRUE(fs::exists(f.Work() + "/made.txt")) << c.mode;

    std::optional<base::Json> first;
    for (base::Json& req : requestLines(f.Dir() + "/requests.jsonl")) {
      if (req.value("answer", "") == "turn 1") first = std::move(req);
    }
    ASSERT_TRUE(first) << c.mode;
    if (c.planTools) {
      bool nudgeSeen = false;
      for (base::Json& req : requestLines(f.Dir() + "/requests.jsonl")) {
        if (req.value("answer", "") == "turn 3") {
          nudgeSeen = req["body"].dump().find("You are in plan mode but haven't written a plan yet") != std::string::npos;
        }
      }
      EXPECT_TRUE(nudgeSeen) << c.mode;
    }
    std::vector<std::string> tags, tools;
    for (const base::Json& item : (*first)["body"]["input"]) {
      if (item.is_object() && item.value("role", "") == "user" && item.contains("metadata")) {
        tags.push_back(item["metadata"].value("vorlan:mode", ""));
      }
    }
    for (const base::Json& tool : (*first)["body"]["tools"]) {
      if (tool.is_object()) tools.push_back(tool.value("name", ""));
    }
    EXPECT_THAT(tags, ::testing::ElementsAre(c.mode));
    EXPECT_THAT(tools, ::testing::Contains("read_file")) << c.mode;
    if (c.planTools) {
      EXPECT_THAT(tools, ::testing::Not(::testing::Contains("delete_file"))) << c.mode;
    } else {
      EXPECT_THAT(tools, ::testing::Contains("delete_file")) << c.mode;
    }
  }
}

// A relative --requests path lands in the current folder.
TEST(ScriptedRunProgram, RelativeRequestsFileLandsInTheCurrentFolder) {
  Folder f;
  f.Sh("git init -q && touch keep && git add keep && git commit -qm init");
  f.Write(f.Dir() + "/s.json", R"({"prompt": "p", "turns": [{"output": [{"type": "message", "text": "hi"}]}]})");
  Ran r = run("cd " + quote(f.Dir()) + " && " + f.Env() + quote(VORLAN_SCRIPTED_RUN) + " --workspace work --script s.json" +
                  " --home home --requests out.jsonl",
              f.Dir() + "/program.err");
  ASSERT_EQ(r.exit, 0) << r.err;
  auto lines = requestLines(f.Dir() + "/out.jsonl");
  EXPECT_THAT(lines, ::testing::Contains(::testing::ResultOf(
                         [](const base::Json& j) { return j.value("answer", ""); }, "turn 1")));
}

// A crash says where: the stack on standard error, its frames named. The
// run is stopped by SIGSEGV while its shell call waits; the command, if
// its death signal has not ended it already, is ended by the test.
TEST(ScriptedRunProgram, ACrashPrintsItsStack) {
  Folder f;
  f.Sh("git init -q && touch keep && git add keep && git commit -qm init");
  f.Write(f.Dir() + "/s.json", R"({"prompt": "p", "mode": "auto", "turns": [
    {"output": [{"type": "function_call", "call_id": "c_wait", "name": "shell",
                 "arguments": {"command": "echo $$ > pid.tmp && mv pid.tmp started && exec sleep 600"}}]},
    {"output": [{"type": "message", "text": "done"}]}]})");
  Ran r = run("{ " + f.Env() + quote(VORLAN_SCRIPTED_RUN) + " --workspace " + f.Work() + " --script " + f.Dir() +
                  "/s.json --home " + f.Home() + " >/dev/null & pid=$!; until [ -e " + quote(f.Work() + "/started") +
                  " ]; do sleep 0.01; done; kill -SEGV $pid; wait $pid; rc=$?; kill $(cat " + quote(f.Work() + "/started") +
                  ") 2>/dev/null; exit $rc; }",
              f.Dir() + "/program.err");
  EXPECT_EQ(r.exit, 128 + SIGSEGV) << r.err;
  EXPECT_THAT(r.err, HasSubstr("vorlan-scripted-run: fatal signal, stack:\n"));
  EXPECT_THAT(r.err, HasSubstr("the crash's frames:"));
  // The handler's own frame heads the stack whichever thread took the
  // signal, named with its file.
  EXPECT_THAT(r.err, HasSubstr("onFatalSignal(int) at ")) << "the frames are named";
  EXPECT_THAT(r.err, HasSubstr("scripted_run_main.cc:"));
}

// A run that ends while a command still runs kills the command and says so.
// The command runs in the background (a foreground one would hold the run
// for the shell's whole yield time); a second call waits for its pid file,
// so the run ends with the command surely started and still going.
TEST(ScriptedRunProgram, ARunEndingMidCommandStopsItAndNamesIt) {
  Folder f;
  f.Sh("git init -q && touch keep && git add keep && git commit -qm init");
  f.Write(f.Dir() + "/s.json", R"({"prompt": "p", "mode": "auto", "turns": [
    {"output": [{"type": "function_call", "call_id": "c_sleep", "name": "shell",
                 "arguments": {"command": "echo $$ > sleep.pid; exec sleep 600", "run_in_background": true}}]},
    {"output": [{"type": "function_call", "call_id": "c_started", "name": "shell",
                 "arguments": {"command": "until [ -s sleep.pid ]; do sleep 0.01; done"}}]},
    {"output": [{"type": "message", "text": "done"}]}]})");
  Ran r = f.Program("--workspace " + f.Work() + " --script " + f.Dir() + "/s.json --home " + f.Home());
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("the command `echo $$ > sleep.pid; exec sleep 600`"));
  EXPECT_THAT(r.err, HasSubstr("was still running; it was stopped"));
  const std::string pidText = ReadText(f.Work() + "/sleep.pid");
  ASSERT_FALSE(pidText.empty());
  const pid_t pid = static_cast<pid_t>(std::stol(pidText));
  // Gone, or a zombie no one has reaped yet.
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  EXPECT_TRUE(stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z")) << stat;
}

TEST(ScriptedRunProgram, RefusesAHomeItDidNotWrite) {
  Folder f;
  fs::create_directories(f.Home() + "/.vorlan");
  f.Write(f.Home() + "/.vorlan/config.toml", "[inference]\nmodel = \"mine\"\n");
  f.Write(f.Dir() + "/good.json", R"({"prompt": "p", "turns": [{"output": [{"type": "message", "text": "hi"}]}]})");
  Ran r = f.Program("--workspace " + f.Work() + " --script " + f.Dir() + "/good.json --home " + f.Home());
  EXPECT_EQ(r.exit, 2);
  EXPECT_THAT(r.err, HasSubstr("did not write"));
  EXPECT_EQ(ReadText(f.Home() + "/.vorlan/config.toml"), "[inference]\nmodel = \"mine\"\n");
}

// The example of docs/testing.md, run by hand: the event stream, a session
// folder and a checkpoint commit. The document shows the very script.
TEST(ScriptedRunProgram, TheDocumentedExampleLeavesSessionAndCheckpoint) {
  const std::string example = std::string(VORLAN_TEST_SOURCE_DIR) + "/testdata/fix_bug.json";
  EXPECT_THAT(ReadText(std::string(VORLAN_TEST_SOURCE_DIR) + "/../../docs/testing.md"), HasSubstr(ReadText(example)))
      << "docs/testing.md shows testdata/fix_bug.json as it stands";

  Folder f;
  f.Write(f.Work() + "/add.py", "def add(a, b):\n    return a - b\n");
  f.Write(f.Work() + "/test.sh", "python3 -c 'import add; assert add.add(2, 3) == 5' && echo PASS\n");
  f.Sh("git init -q && git add . && git commit -qm init");
  Ran r = f.Program("--workspace " + f.Work() + " --script " + example + " --home " + f.Home() + " --requests " +
                    f.Dir() + "/requests.jsonl");
  ASSERT_EQ(r.exit, 0) << r.err;

  std::vector<std::string> types;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto ev = base::ParseJSON(line);
    ASSERT_TRUE(ev && ev->is_object()) << line;
    types.push_back(ev->value("type", ""));
  }
  EXPECT_THAT(types, ::testing::Contains("tool_result"));
  EXPECT_THAT(types, ::testing::Contains("checkpoint_created"));
  EXPECT_THAT(types, ::testing::Contains("complete"));

  EXPECT_EQ(f.Sh("git show --name-only --format=%s HEAD"), "chore: scripted checkpoint\n\nadd.py\n");
  EXPECT_EQ(ReadText(f.Work() + "/add.py"), "def add(a, b):\n    return a + b\n");
  std::vector<std::string> sessions;
  for (const auto& e : fs::recursive_directory_iterator(f.Home() + "/.vorlan/sessions")) {
    if (e.path().filename() == "context.jsonl") sessions.push_back(e.path().parent_path().string());
  }
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(fs::exists(sessions[0] + "/metadata.toml"));
  EXPECT_THAT(r.err, HasSubstr(sessions[0]));

  // Five turns and the commit-name side call, one line each; the session
  // title's side call runs on a task of its own and may come too.
  std::istringstream requests(ReadText(f.Dir() + "/requests.jsonl"));
  int turns = 0, side = 0, title = 0;
  for (std::string line; std::getline(requests, line);) {
    auto req = base::ParseJSON(line);
    ASSERT_TRUE(req) << line;
    const std::string answer = req->value("answer", "");
    turns += answer.starts_with("turn");
    if (answer != "side call") continue;
    const base::Json& tools = (*req)["body"]["tools"];
    if (tools.is_array() && !tools.empty() && tools[0].value("name", "") == "name_session")
      ++title;
    else
      ++side;
  }
  EXPECT_EQ(turns, 5);
  EXPECT_EQ(side, 1);
  EXPECT_LE(title, 1);
}

// ---- runs killed at a chosen moment ----

// The variable every process of a killed run inherits, so the test finds
// the run's leftovers whatever process group they moved to.
constexpr const char* kRunMarkerVar = "VORLAN_KILL_TEST_RUN";

// When to kill: at the first event line of a type, once a workspace file
// exists, or at a checkpoint step (the program's --checkpoint-steps).
struct KillPoint {
  std::string eventType;
  std::string workspaceFile;
  std::string checkpointStep;
  // The run's children (its keepers among them) are killed with it, as an
  // out-of-memory kill of the whole tree would.
  bool childrenToo = false;
};

// The children of a process, from every thread's list.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::istringstream list(ReadText(task.path().string() + "/children"));
    for (pid_t child; list >> child;) out.push_back(child);
  }
  return out;
}

struct KilledRun {
  bool killed = false;  // ended by the test's SIGKILL
  int status = 0;
  pid_t pid = 0;  // the run's process and process group
  std::string marker;
  std::vector<std::string> steps;  // the checkpoint steps reached
};

// Starts the program in a process group of its own with the marker in its
// environment and kills it with SIGKILL at the point. A run that ends by
// itself first is reported as not killed.
KilledRun runAndKill(const Folder& f, const std::vector<std::string>& args, const KillPoint& at) {
  static int runs = 0;
  KilledRun r;
  r.marker = fmt::format("{}-{}-{}", ::getpid(), ++runs, f.Dir());
  int out[2], steps[2], go[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(steps, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(go, O_CLOEXEC), 0);
  std::vector<std::string> argv{VORLAN_SCRIPTED_RUN};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!at.checkpointStep.empty()) argv.push_back("--checkpoint-steps");
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const std::string cfg = f.Dir() + "/gitconfig";
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(out[1], 1);
    if (!at.checkpointStep.empty()) {
      dup2(steps[1], 3);
      dup2(go[0], 4);
    }
    setenv("GIT_CONFIG_GLOBAL", cfg.c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv(kRunMarkerVar, r.marker.c_str(), 1);
    // The records of what the run keeps stay in the test's folder.
    setenv("XDG_RUNTIME_DIR", f.Dir().c_str(), 1);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  r.pid = pid;
  close(out[1]);
  close(steps[1]);
  close(go[0]);
  std::string outBuf, stepBuf;
  bool outOpen = true, stepsOpen = true;
  const auto cap = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  auto kill9 = [&] {
    if (at.childrenToo) {
      kill(pid, SIGSTOP);  // so it starts no child meanwhile
      for (pid_t child : childrenOf(pid)) kill(child, SIGKILL);
    }
    kill(pid, SIGKILL);
    r.killed = true;
  };
  while (!r.killed && (outOpen || stepsOpen) && std::chrono::steady_clock::now() < cap) {
    if (!at.workspaceFile.empty() && fs::exists(f.Work() + "/" + at.workspaceFile)) {
      kill9();
      break;
    }
    pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {stepsOpen ? steps[0] : -1, POLLIN, 0}};
    if (poll(fds, 2, 5) <= 0) continue;
    char buf[4096];
    if (fds[0].revents != 0) {
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) outOpen = false;
      if (n > 0) outBuf.append(buf, static_cast<size_t>(n));
      for (size_t nl; !r.killed && (nl = outBuf.find('\n')) != std::string::npos; outBuf.erase(0, nl + 1)) {
        if (!at.eventType.empty() &&
            std::string_view(outBuf).substr(0, nl).find("\"type\":\"" + at.eventType + "\"") != std::string_view::npos) {
          kill9();
        }
      }
    }
    if (!r.killed && fds[1].revents != 0) {
      ssize_t n = read(steps[0], buf, sizeof buf);
      if (n <= 0) stepsOpen = false;
      if (n > 0) stepBuf.append(buf, static_cast<size_t>(n));
      for (size_t nl; !r.killed && (nl = stepBuf.find('\n')) != std::string::npos; stepBuf.erase(0, nl + 1)) {
        r.steps.push_back(stepBuf.substr(0, nl));
        if (r.steps.back() == at.checkpointStep) {
          kill9();
        } else {
          EXPECT_EQ(write(go[1], "g", 1), 1);
        }
      }
    }
  }
  const bool atPoint = r.killed;
  if (!r.killed) kill(pid, SIGKILL);  // ended by itself, or a hang past the cap
  close(out[0]);
  close(steps[0]);
  close(go[1]);
  waitpid(pid, &r.status, 0);
  r.killed = atPoint && WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL;
  return r;
}

// The processes (other than zombies) whose environment holds the run's
// marker.
std::vector<pid_t> processesOfRun(const std::string& marker) {
  return base::testing::ProcessesHolding(kRunMarkerVar, marker);
}

// Waits until no process of the run is left (the keepers end theirs once
// the engine is gone); the cap only bounds a hang.
std::vector<pid_t> leftoversAfter(const std::string& marker) {
  std::vector<pid_t> left;
  vorlan::testing::Eventually([&] { return (left = processesOfRun(marker)).empty(); });
  for (pid_t pid : left) kill(pid, SIGKILL);  // so a failure leaves the machine clean
  return left;
}

std::string describe(const std::vector<pid_t>& pids) {
  std::string out;
  for (pid_t pid : pids) out += ReadText("/proc/" + std::to_string(pid) + "/cmdline") + "; ";
  return out;
}

using testsupport::HomeFor;

// The session the run left, loaded back as the next start loads it.

struct LeftSession {
  std::vector<std::string> items;  // each window item's JSON
  bool loaded = false;
};

LeftSession sessionLeft(const Folder& f) {
  LeftSession out;
  // Every session file parses whole; temporary files of an unfinished
  // replace may be left beside them.
  for (const auto& e : fs::recursive_directory_iterator(f.Home() + "/.vorlan")) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    if (name.find(".tmp") != std::string::npos || name.ends_with(".lock") || name.starts_with(".")) continue;
    if (e.path().extension() == ".json") EXPECT_TRUE(base::ParseJSON(ReadText(e.path().string()))) << e.path();
  }
  HomeFor homeFor(f.Home());
  auto list = telemetry::sessionpersist::ListSessions();
  if (!list || list->Entries.size() != 1) {
    ADD_FAILURE() << "one session is listed: " << (list ? std::to_string(list->Entries.size()) : list.error().Message());
    return out;
  }
  auto loaded = telemetry::sessionpersist::LoadSession(list->Entries[0].SessionID);
  if (!loaded) {
    ADD_FAILURE() << loaded.error().Message();
    return out;
  }
  EXPECT_TRUE(telemetry::sessionpersist::LoadMetadata(list->Entries[0].Path));
  out.loaded = true;
  for (const auto& item : loaded->Window) out.items.push_back(item.JSON());
  return out;
}

// Killed while the model is asked, while the first command runs, or while
// a sub-agent works, the run has already saved the prompt and every item
// finished before that step: the session loads with them.
TEST(ScriptedRunKilled, AtEveryStepTheSessionHoldsThePromptAndEveryFinishedItem) {
  struct Case {
    const char* name;
    std::string mode;
    std::string turns;
    std::string subagents;
    KillPoint at;
    std::vector<std::string> saved;  // texts the saved window holds, in order
  } cases[] = {
      {"waiting on the first model call", "auto", R"({"fault": "hang"})", "", {"api_request_started", "", ""},
       {"the prompt of the run"}},
      {"running the first command", "auto",
       R"({"output": [{"type": "function_call", "call_id": "c_cmd", "name": "shell",
                       "arguments": {"command": "touch started.txt; sleep 600"}}]})",
       "", {"", "started.txt", ""}, {"the prompt of the run", "c_cmd"}},
      {"running a sub-agent", "swarm",
       R"({"output": [{"type": "function_call", "call_id": "c_start", "name": "start_subagent",
                       "arguments": {"task": "look around", "subagent_type": "general"}}]})",
       R"(, "subagents": {"general": [{"fault": "hang"}]})", {"tool_execution_start", "", ""},
       {"the prompt of the run", "c_start"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    f.Write(f.Work() + "/a.txt", "alpha\n");
    f.Sh("git init -q && git add . && git commit -qm init");
    f.Write(f.Dir() + "/script.json",
            R"({"prompt": "the prompt of the run", "settings": {"idle_stream_limit_ms": 600000}, "turns": [)" +
                c.turns + "]" + c.subagents + "}");
    KilledRun run = runAndKill(f,
                               {"--workspace", f.Work(), "--script", f.Dir() + "/script.json", "--home", f.Home(),
                                "--mode", c.mode},
                               c.at);
    ASSERT_TRUE(run.killed) << "the run ended before the kill, status " << run.status;
    LeftSession left = sessionLeft(f);
    ASSERT_TRUE(left.loaded);
    size_t at = 0;
    for (const std::string& want : c.saved) {
      while (at < left.items.size() && left.items[at].find(want) == std::string::npos) ++at;
      EXPECT_LT(at, left.items.size()) << "the saved window holds " << want;
    }
    const std::vector<pid_t> leftovers = leftoversAfter(run.marker);
    EXPECT_TRUE(leftovers.empty()) << describe(leftovers);
  }
}

// A command that leaves processes behind in every way a process can
// escape its command's group or its hang-up, then marks that it started.
constexpr const char* kLeavesDaemons =
    "setsid sleep 610 </dev/null >/dev/null 2>&1 & "
    "(sleep 611 </dev/null >/dev/null 2>&1 &) ; "
    "nohup sleep 612 >/dev/null 2>&1 & "
    "(trap '' HUP; exec sleep 613) </dev/null >/dev/null 2>&1 & "
    "touch started.txt";

// However the run ends (killed while the command runs, or ended cleanly
// after it), nothing the run started is left: not in the run's process
// group, not under the marker every process of it inherits.
TEST(ScriptedRunKilled, NothingTheRunStartedOutlivesIt) {
  struct Case {
    const char* name;
    std::string command;
    bool kill;
  } cases[] = {
      {"killed while the command runs", std::string(kLeavesDaemons) + "; sleep 600", true},
      {"a clean end after the command", kLeavesDaemons, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    f.Write(f.Work() + "/a.txt", "alpha\n");
    f.Sh("git init -q && git add . && git commit -qm init");
    using Json = base::Json;
    Json call = {{"type", "function_call"}, {"call_id", "c_cmd"}, {"name", "shell"},
                 {"arguments", {{"command", c.command}}}};
    Json script = {{"prompt", "start the services"},
                   {"turns", Json::array({{{"output", Json::array({call})}},
                                          {{"output", Json::array({{{"type", "message"}, {"text", "started"}}})}}})}};
    f.Write(f.Dir() + "/script.json", script.dump());
    KillPoint at;
    at.workspaceFile = c.kill ? "started.txt" : "";
    at.eventType = c.kill ? "" : "never-an-event";
    KilledRun run = runAndKill(f,
                               {"--workspace", f.Work(), "--script", f.Dir() + "/script.json", "--home", f.Home(),
                                "--mode", "auto"},
                               at);
    if (c.kill) {
      ASSERT_TRUE(run.killed) << "the run ended before the kill, status " << run.status;
    } else {
      ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status;
      EXPECT_TRUE(fs::exists(f.Work() + "/started.txt"));
    }
    EXPECT_EQ(killpg(run.pid, 0), -1) << "the run's process group is gone";
    const std::vector<pid_t> left = leftoversAfter(run.marker);
    EXPECT_TRUE(left.empty()) << describe(left);
  }
}

// The program that holds a clipboard copy (xclip here) is the run's: it ends
// when the run ends, cleanly or killed, on a display of the test's own.
TEST(ScriptedRunKilled, AClipboardCopyEndsWithTheRun) {
  static glimt::testdisplay::Server display("640x480x24", false);
  ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
  const char* oldDisplay = std::getenv("DISPLAY");
  const std::string savedDisplay = oldDisplay ? oldDisplay : "";
  setenv("DISPLAY", display.Name().c_str(), 1);
  struct Case {
    const char* name;
    bool kill;
  } cases[] = {{"a clean end after the copy", false}, {"killed after the copy", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    f.Write(f.Work() + "/a.txt", "alpha\n");
    f.Sh("git init -q && git add . && git commit -qm init");
    using Json = base::Json;
    Json copy = {{"type", "function_call"}, {"call_id", "c_copy"}, {"name", "os_clipboard_copy"},
                 {"arguments", {{"text", "copied by the run"}}}};
    Json next = c.kill ? Json{{"type", "function_call"}, {"call_id", "c_cmd"}, {"name", "shell"},
                              {"arguments", {{"command", "touch copied.txt; sleep 600"}}}}
                       : Json{{"type", "message"}, {"text", "copied"}};
    Json script = {{"prompt", "copy it"},
                   {"turns", Json::array({{{"output", Json::array({copy})}}, {{"output", Json::array({next})}},
                                          {{"output", Json::array({{{"type", "message"}, {"text", "done"}}})}}})}};
    if (!c.kill) script["turns"].erase(2);
    f.Write(f.Dir() + "/script.json", script.dump());
    KillPoint at;
    at.workspaceFile = c.kill ? "copied.txt" : "";
    at.eventType = c.kill ? "" : "never-an-event";
    const std::string requests = f.Dir() + "/requests.jsonl";
    KilledRun run = runAndKill(f,
                               {"--workspace", f.Work(), "--script", f.Dir() + "/script.json", "--home", f.Home(),
                                "--mode", "auto", "--requests", requests},
                               at);
    if (c.kill) {
      ASSERT_TRUE(run.killed) << "the run ended before the kill, status " << run.status;
    } else {
      ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status;
      // The model was told the copy worked (a killed run writes no requests).
      EXPECT_THAT(ReadText(requests), HasSubstr("Copied text to clipboard"));
    }
    const std::vector<pid_t> left = leftoversAfter(run.marker);
    EXPECT_TRUE(left.empty()) << describe(left);
  }
  if (oldDisplay) setenv("DISPLAY", savedDisplay.c_str(), 1); else unsetenv("DISPLAY");
}

// A run killed with its keepers (nothing was left to end the session's
// processes): the next start ends what the dead run left, found by the
// token every process of it carries, and nothing else.
TEST(ScriptedRunKilled, TheNextStartEndsWhatARunKilledWithItsKeepersLeft) {
  Folder f;
  f.Write(f.Work() + "/a.txt", "alpha\n");
  f.Sh("git init -q && git add . && git commit -qm init");
  using Json = base::Json;
  auto script = [](const std::string& command) {
    Json call = {{"type", "function_call"}, {"call_id", "c_cmd"}, {"name", "shell"}, {"arguments", {{"command", command}}}};
    return Json{{"prompt", "start the services"},
                {"turns", Json::array({{{"output", Json::array({call})}},
                                       {{"output", Json::array({{{"type", "message"}, {"text", "done"}}})}}})}}
        .dump();
  };
  f.Write(f.Dir() + "/first.json", script(std::string(kLeavesDaemons) + "; sleep 600"));
  KillPoint at;
  at.workspaceFile = "started.txt";
  at.childrenToo = true;
  KilledRun first = runAndKill(
      f, {"--workspace", f.Work(), "--script", f.Dir() + "/first.json", "--home", f.Home(), "--mode", "auto"}, at);
  ASSERT_TRUE(first.killed) << "the run ended before the kill, status " << first.status;
  // With its keeper gone the session's processes stay: this is what the
  // next start must end.
  ASSERT_FALSE(processesOfRun(first.marker).empty());

  fs::remove(f.Work() + "/started.txt");
  f.Write(f.Dir() + "/next.json", script("touch started.txt"));
  KillPoint never;
  never.eventType = "never-an-event";
  KilledRun next = runAndKill(
      f, {"--workspace", f.Work(), "--script", f.Dir() + "/next.json", "--home", f.Home(), "--mode", "auto"}, never);
  ASSERT_TRUE(WIFEXITED(next.status) && WEXITSTATUS(next.status) == 0) << "status " << next.status;
  const std::vector<pid_t> left = leftoversAfter(first.marker);
  EXPECT_TRUE(left.empty()) << describe(left);
  EXPECT_TRUE(leftoversAfter(next.marker).empty());
}

// Killed at every step of publishing its checkpoint, the run leaves the old
// branch with the old index or the new branch with the new index (the lock
// holds it until the next start); the next start removes the lock the dead
// run took, so its first file call works at once, and the user's staged
// change is as it was.
TEST(ScriptedRunKilled, AtEveryCheckpointStepTheNextStartFindsTheRepositoryWhole) {
  const std::vector<std::string> steps{"before_lock", "lock_taken", "locked", "index_written", "ref_moved", "renamed"};
  using Json = base::Json;
  // One turn a call, then the answer.
  auto script = [](const std::string& prompt, std::vector<Json> calls) {
    Json turns = Json::array();
    for (Json& call : calls) turns.push_back({{"output", Json::array({std::move(call)})}});
    turns.push_back({{"output", Json::array({{{"type", "message"}, {"text", "done"}}})}});
    return Json{{"prompt", prompt}, {"turns", std::move(turns)}}.dump();
  };
  const Json readCall{{"type", "function_call"}, {"call_id", "c_read"}, {"name", "read_file"},
                      {"arguments", {{"query", "agent.txt"}}}};
  const std::string edit = script(
      "change the agent's file",
      {readCall, Json{{"type", "custom_tool_call"}, {"call_id", "c_patch"}, {"name", "apply_patch"},
                      {"input", "*** Begin Patch\n*** Update File: agent.txt\n@@\n-base\n+changed\n*** End Patch\n"}}});
  const std::string read = script("read it", {readCall});
  for (const std::string& step : steps) {
    SCOPED_TRACE(step);
    Folder f;
    f.Write(f.Work() + "/agent.txt", "base\n");
    f.Write(f.Work() + "/user.txt", "user base\n");
    f.Sh("git init -q && git add . && git commit -qm base");
    f.Write(f.Work() + "/user.txt", "the user's staged change\n");
    f.Sh("git add user.txt");
    const std::string staged = f.Sh("git diff --cached");
    const std::string before = f.Sh("git rev-parse HEAD");
    f.Write(f.Dir() + "/edit.json", edit);
    f.Write(f.Dir() + "/read.json", read);

    KilledRun run = runAndKill(f,
                               {"--workspace", f.Work(), "--script", f.Dir() + "/edit.json", "--home", f.Home(),
                                "--mode", "auto"},
                               KillPoint{"", "", step});
    ASSERT_TRUE(run.killed) << "status " << run.status << ", steps reached: " << run.steps.size();
    const bool moved = step == "ref_moved" || step == "renamed";
    EXPECT_EQ(f.Sh("git rev-parse HEAD") != before, moved);
    EXPECT_TRUE(leftoversAfter(run.marker).empty());

    // The next start.
    Ran next = f.Program("--workspace " + quote(f.Work()) + " --script " + quote(f.Dir() + "/read.json") +
                         " --home " + quote(f.Home()) + " --mode auto");
    EXPECT_EQ(next.exit, 0) << next.err;
    EXPECT_THAT(next.out, HasSubstr("changed")) << "the first file call read the file";
    EXPECT_FALSE(fs::exists(f.Work() + "/.git/index.lock"));
    EXPECT_FALSE(fs::exists(f.Work() + "/.git/index.vorlan-checkpoint"));
    for (const auto& e : fs::directory_iterator(f.Work() + "/.git")) {
      EXPECT_FALSE(e.path().filename().string().starts_with("index.vorlan-lock.")) << e.path();
    }
    // Never a staged revert: with the old branch the edit is unstaged in the
    // work tree, with the new one it is committed.
    EXPECT_EQ(f.Sh("git status --porcelain -- agent.txt"), moved ? "" : " M agent.txt\n");
    EXPECT_EQ(f.Sh("git diff --cached"), staged);
    EXPECT_EQ(f.Sh("git fsck --no-dangling 2>&1"), "");
  }
}

// A run killed after its shell command changed files (a content edit, a
// new link, a chmod alone, a new file, the user's untracked notes
// rewritten) made no checkpoint; the next start of the session
// checkpoints them from the run's journal, announces the checkpoint as the
// window shows every other, and an undo from the session folder (as the
// desktop's) gives the files back, the notes with their bits. The user's
// staged change stays staged throughout. The kill lands while the command
// still runs: what it left of the conversation is the call without an
// output, and a loaded
// conversation answers it as interrupted, which is what the window and the
// model's next request show.
TEST(ScriptedRunKilled, AKilledRunsEditsAreUndoableAfterTheNextStart) {
  Folder f;
  f.Write(f.Work() + "/agent.txt", "base\n");
  f.Write(f.Work() + "/tool.sh", "#!/bin/sh\n");
  f.Write(f.Work() + "/user.txt", "user base\n");
  f.Sh("git init -q && git add . && git commit -qm base");
  f.Write(f.Work() + "/user.txt", "the user's staged change\n");
  f.Sh("git add user.txt");
  f.Write(f.Work() + "/notes.txt", "the user's own notes\n");
  fs::permissions(f.Work() + "/notes.txt", fs::perms::owner_read | fs::perms::owner_write);
  const std::string staged = f.Sh("git diff --cached");
  const std::string base = f.Sh("git rev-parse HEAD");
  f.Write(f.Dir() + "/edit.json",
          R"({"prompt": "change things", "settings": {"idle_stream_limit_ms": 600000}, "turns": [
            {"output": [{"type": "function_call", "call_id": "c_sh", "name": "shell", "arguments": {"command":
              "printf 'killed edit\\n' > agent.txt && ln -s agent.txt link.txt && chmod +x tool.sh && echo rewritten > notes.txt && echo done > marker.txt && sleep 600"}}]},
            {"fault": "hang"}]})");
  KilledRun run = runAndKill(f,
                             {"--workspace", f.Work(), "--script", f.Dir() + "/edit.json", "--home", f.Home(),
                              "--mode", "auto", "--session", "killed-run"},
                             KillPoint{"", "marker.txt", ""});
  ASSERT_TRUE(run.killed) << "status " << run.status;
  EXPECT_TRUE(leftoversAfter(run.marker).empty());
  EXPECT_EQ(f.Sh("git rev-parse HEAD"), base) << "the killed run made no checkpoint";
  {
    HomeFor homeFor(f.Home());
    auto saved = telemetry::sessionpersist::LoadSession("killed-run");
    ASSERT_TRUE(saved) << saved.error().Message();
    auto answers = [](const agent::Window& window) {
      std::vector<std::string> out;
      for (const agent::WindowItem& item : window) {
        const base::Json j = base::Json::parse(item.JSON(), nullptr, false);
        if (j.value("call_id", "") != "c_sh") continue;
        out.push_back(j.value("type", "") + (j.contains("output") ? ": " + j["output"].get<std::string>() : ""));
      }
      return out;
    };
    EXPECT_THAT(answers(saved->Window), ::testing::ElementsAre("function_call")) << "the call, and no output";
    auto loader = agent::New(f.Work(), nullptr, {agent::WithSkipMCP(true), agent::WithAppContext(context::NewContext())});
    loader->History().LoadConversation(&*saved);
    EXPECT_THAT(answers(loader->History().SnapshotWindowSavePayload().Window),
                ::testing::ElementsAre("function_call", "function_call_output: " + std::string(agent::kInterruptedToolCallOutput)));
  }

  f.Write(f.Dir() + "/read.json", R"({"prompt": "look", "turns": [{"output": [{"type": "message", "text": "ok"}]}]})");
  Ran next = f.Program("--workspace " + quote(f.Work()) + " --script " + quote(f.Dir() + "/read.json") + " --home " +
                       quote(f.Home()) + " --mode auto --session killed-run");
  ASSERT_EQ(next.exit, 0) << next.err;
  EXPECT_THAT(next.out, HasSubstr("\"type\":\"checkpoint_created\""));

  HomeFor homeFor(f.Home());
  const std::string sessionDir = telemetry::sessionpersist::LookupSessionDir("killed-run");
  ASSERT_FALSE(sessionDir.empty());
  auto history = checkpoint::ReadSessionManifest(sessionDir);
  ASSERT_TRUE(history) << history.error().Message();
  ASSERT_EQ(history->size(), 1u);
  const checkpoint::Checkpoint cp = history->front();
  EXPECT_TRUE(cp.Interrupted);
  EXPECT_THAT(cp.Files, ::testing::ElementsAre("agent.txt", "link.txt", "marker.txt", "notes.txt", "tool.sh"));
  EXPECT_THAT(next.out, HasSubstr(cp.ID));
  EXPECT_EQ(f.Sh("git rev-parse HEAD"), cp.CommitHash + "\n");
  EXPECT_EQ(f.Sh("git diff --name-only " + cp.CommitHash), "user.txt\n") << "the checkpoint is the workspace";
  EXPECT_EQ(f.Sh("git ls-tree " + cp.CommitHash + " -- link.txt tool.sh | cut -c1-6"), "120000\n100755\n");
  EXPECT_EQ(f.Sh("git diff --cached"), staged);
  EXPECT_EQ(f.Sh("git fsck --no-dangling 2>&1"), "");
  EXPECT_FALSE(fs::exists(sessionDir + "/checkpoints/open-run")) << "the next run's journal is closed with it";

  auto manager = checkpoint::Manager::New(f.Work(), "killed-run", sessionDir, "Vorlan Desktop");
  auto undone = manager->RevertToCheckpoint(cp.ID);
  ASSERT_TRUE(undone) << undone.error().Message();
  EXPECT_EQ(ReadText(f.Work() + "/agent.txt"), "base\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.Work() + "/link.txt")));
  EXPECT_FALSE(fs::exists(f.Work() + "/marker.txt"));
  EXPECT_EQ(fs::status(f.Work() + "/tool.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(ReadText(f.Work() + "/notes.txt"), "the user's own notes\n");
  EXPECT_EQ(fs::status(f.Work() + "/notes.txt").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(f.Sh("git diff --cached"), staged);
}

// Killed in the middle of a run, the program leaves every session file
// whole, and the session loads.
TEST(ScriptedRunProgram, SigkillMidRunLeavesEverySessionFileWhole) {
  Folder f;
  f.Write(f.Work() + "/a.txt", std::string(20000, 'a') + "\n");
  f.Sh("git init -q && git add . && git commit -qm init");
  std::string script = R"({"prompt": "read it over and over", "settings": {"idle_stream_limit_ms": 600000}, "turns": [)";
  for (int i = 0; i < 40; ++i) {
    script += R"({"output": [{"type": "function_call", "call_id": "c)" + std::to_string(i) +
              R"(", "name": "read_file", "arguments": {"query": "a.txt"}}]},)";
  }
  script += R"({"fault": "hang"}]})";
  f.Write(f.Dir() + "/script.json", script);

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    const std::string cfg = f.Dir() + "/gitconfig";
    setenv("GIT_CONFIG_GLOBAL", cfg.c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    const std::string ws = f.Work(), sc = f.Dir() + "/script.json", home = f.Home();
    execl(VORLAN_SCRIPTED_RUN, VORLAN_SCRIPTED_RUN, "--workspace", ws.c_str(), "--script", sc.c_str(), "--home",
          home.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  // Kill at the twentieth window save: the saves keep coming, so the kill
  // lands among them.
  FILE* events = fdopen(out[0], "r");
  int saves = 0;
  char* line = nullptr;
  size_t cap = 0;
  while (getline(&line, &cap, events) > 0) {
    if (std::string_view(line).find(R"("type":"windowSave")") != std::string_view::npos && ++saves == 20) {
      kill(pid, SIGKILL);
      break;
    }
  }
  free(line);
  fclose(events);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before the kill (" << saves << " saves)";

  // Every session file parses whole; temporary files of an unfinished
  // replace may be left beside them.
  int checked = 0;
  for (const auto& e : fs::recursive_directory_iterator(f.Home() + "/.vorlan")) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    if (name.find(".tmp") != std::string::npos || name.ends_with(".lock") || name.starts_with(".")) continue;
    if (e.path().extension() == ".json") {
      EXPECT_TRUE(base::ParseJSON(ReadText(e.path().string()))) << e.path();
      ++checked;
    }
  }
  EXPECT_GE(checked, 2) << "the index and the context at least";

  HomeFor homeFor(f.Home());
  auto list = telemetry::sessionpersist::ListSessions();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->Entries.size(), 1u);
  EXPECT_TRUE(list->Skipped.empty());
  auto loaded = telemetry::sessionpersist::LoadSession(list->Entries[0].SessionID);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_FALSE(loaded->Window.empty());
  EXPECT_TRUE(telemetry::sessionpersist::LoadMetadata(list->Entries[0].Path));
}

}  // namespace
}  // namespace vorlan::scripted
