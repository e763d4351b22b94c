// A model service that misbehaves, end to end through the real engine: a
// model whose tool calls keep failing is stopped with a word to the user and
// to the model, and a stream whose data is not JSON is retried as a stream
// cut off before its end is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/run_state.h"
#include "scripted/gateway.h"
#include "scripted/run.h"
#include "scripted/script.h"
#include "scripted/test_support.h"
#include "telemetry/sessionpersist/sessionpersist.h"

// Named, so these helpers stay apart from the other tests' in a unity build.
namespace vorlan::scripted::runaway {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Json = nlohmann::ordered_json;

// A workspace (a git repository holding a.txt) and a home, removed after.
struct Folder {
  std::string dir;
  Folder() {
    char tmpl[] = "/tmp/scripted-runaway-XXXXXX";
    dir = mkdtemp(tmpl);
    fs::create_directories(Work());
    std::ofstream(Work() + "/a.txt") << "hello\n";
    std::ofstream(dir + "/gitconfig") << "[user]\n\tname = U\n\temail = u@example.invalid\n";
    testsupport::RunShell("cd '" + Work() + "' && GIT_CONFIG_GLOBAL='" + dir +
                          "/gitconfig' git init -q && GIT_CONFIG_GLOBAL='" + dir +
                          "/gitconfig' git add -A && GIT_CONFIG_GLOBAL='" + dir + "/gitconfig' git commit -qm init");
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string Work() const { return dir + "/work"; }
  std::string Home() const { return dir + "/home"; }
};

struct Ran {
  RunOutcome outcome;
  std::vector<Json> events;
  Json window;

  std::vector<Json> Events(std::string_view type) const {
    std::vector<Json> out;
    for (const Json& e : events) {
      if (e.value("type", "") == type) out.push_back(e);
    }
    return out;
  }
  std::vector<Json> TurnBodies() const {
    std::vector<Json> out;
    for (const LoggedRequest& r : outcome.requests) {
      if (r.answer.starts_with("turn")) out.push_back(r.body);
    }
    return out;
  }
};

Ran runScript(const Folder& f, const std::string& text) {
  Ran ran;
  auto script = ParseScript(text);
  EXPECT_TRUE(script) << script.error().Message();
  if (!script) return ran;
  std::mutex mu;
  agent::AgentPtr agent;
  RunOptions opts;
  opts.workspace = f.Work();
  opts.home = f.Home();
  opts.script = *script;
  opts.mode = "auto";
  opts.onAgent = [&](const agent::AgentPtr& a) { agent = a; };
  opts.onEventLine = [&](const std::string& line) {
    std::lock_guard lock(mu);
    ran.events.push_back(Json::parse(line, nullptr, false));
  };
  ran.outcome = RunScript(opts);
  EXPECT_THAT(ran.outcome.problems, IsEmpty());
  if (agent) {
    if (auto window = agent->SnapshotWindow()) ran.window = Json::parse(*window, nullptr, false);
  }
  return ran;
}

std::vector<Json> asItems(const Json& window) {
  std::vector<Json> items;
  for (const Json& item : window) items.push_back(item);
  return items;
}

// ---- a model whose calls keep failing ----

// Twelve turns of one failing call each, three kinds in turn: unreadable
// arguments (asked again without telling the model, then answered with the
// parse error), a tool that does not exist, a read of a file that does not.
std::string failingCallsScript(int turns) {
  std::string out = R"({"prompt": "read the notes", "turns": [)";
  for (int i = 1; i <= turns; ++i) {
    const std::string id = fmt::format("c{}", i);
    std::string call;
    switch (i % 3) {
      case 1:
        call = fmt::format(R"({{"type": "function_call", "call_id": "{}", "name": "read_file",
                                "arguments": "{{\"query\": "}})",
                           id);
        break;
      case 2:
        call = fmt::format(R"({{"type": "function_call", "call_id": "{}", "name": "read_notes_please",
                                "arguments": {{"file": "notes"}}}})",
                           id);
        break;
      default:
        call = fmt::format(R"({{"type": "function_call", "call_id": "{}", "name": "read_file",
                                "arguments": {{"query": "missing-{}.txt"}}}})",
                           id, i);
        break;
    }
    out += fmt::format(R"({}{{"output": [{}]}})", i == 1 ? "" : ",", call);
  }
  return out + "]}";
}

TEST(RunawayModel, TenFailedCallsInARowStopTheRunWithAWordToTheUserAndTheModel) {
  Folder f;
  Ran ran = runScript(f, failingCallsScript(12));

  EXPECT_EQ(ran.outcome.exitCode, kExitRunError);
  ASSERT_TRUE(ran.outcome.runError);
  EXPECT_TRUE(ran.outcome.runError->Is(agent::kTooManyFailedToolCalls)) << ran.outcome.runError->Message();
  EXPECT_EQ(ran.outcome.runError->Message(), "turn 10: stopped after 10 failed tool calls in a row");
  // Ten requests, each answered with a failing call; no eleventh.
  ASSERT_EQ(ran.TurnBodies().size(), static_cast<size_t>(agent::kMaxConsecutiveFailedToolCalls));

  // The user reads why in the window.
  auto notices = ran.Events("system_message");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_THAT(notices[0].value("system_message", ""), HasSubstr("the last 10 tool calls failed in a row"));

  // The model reads it after the last call's answer, in the window and in
  // the saved session, and every call of the window has its answer.
  ASSERT_TRUE(ran.window.is_array());
  ASSERT_FALSE(ran.window.empty());
  const Json& last = ran.window.back();
  EXPECT_EQ(last.value("role", ""), "user");
  EXPECT_THAT(last.dump(), HasSubstr("your last 10 tool calls failed in a row"));
  EXPECT_THAT(last.dump(), HasSubstr(R"("vorlan:display":"none")"));
  EXPECT_THAT(PairingBreaks(asItems(ran.window)), IsEmpty());
  const Json& beforeLast = ran.window[ran.window.size() - 2];
  EXPECT_EQ(beforeLast.value("type", ""), "function_call_output");
  EXPECT_EQ(beforeLast.value("call_id", ""), "c10");

  std::optional<std::string> home;
  if (const char* h = std::getenv("HOME")) home = h;
  setenv("HOME", f.Home().c_str(), 1);
  auto saved = telemetry::sessionpersist::LoadSession(ran.outcome.sessionID);
  if (home) {
    setenv("HOME", home->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  ASSERT_TRUE(saved) << saved.error().Message();
  ASSERT_FALSE(saved->Window.empty());
  EXPECT_THAT(saved->Window.back().JSON(), HasSubstr("your last 10 tool calls failed in a row"));
}

// ---- a stream that is not JSON ----

// A call, the fault, then the answer: the retry resends the call's output.
std::string faultScript(const std::string& fault) {
  return R"({"prompt": "read a.txt",
  "settings": {"retry_initial_delay_ms": 0, "retry_max_delay_ms": 0},
  "turns": [
    {"output": [{"type": "function_call", "call_id": "c_read", "name": "read_file", "arguments": {"query": "a.txt"}}]},
    )" + fault + R"(,
    {"output": [{"type": "message", "text": "a.txt says hello"}]}
  ]})";
}

// The retry events of a run, without their error texts.
std::vector<Json> retryEvents(const Ran& ran) {
  std::vector<Json> out;
  for (const Json& e : ran.events) {
    const std::string type = e.value("type", "");
    if (type != "rate_limit_retrying" && type != "rate_limit_resolved") continue;
    Json kept = e;
    kept.erase("rate_limit_error");
    out.push_back(std::move(kept));
  }
  return out;
}

TEST(GarbledStream, ADataLineThatIsNotJSONIsRetriedAsACutStreamIs) {
  Folder cutFolder;
  const Ran cut = runScript(cutFolder, faultScript(R"({"fault": "close_before_completed"})"));
  Folder garbledFolder;
  const Ran garbled = runScript(garbledFolder, faultScript(R"({"fault": "not_json"})"));

  for (const Ran* ran : {&cut, &garbled}) {
    EXPECT_EQ(ran->outcome.exitCode, kExitCompleted)
        << (ran->outcome.runError ? ran->outcome.runError->Message() : "");
    EXPECT_EQ(ran->outcome.finalText, "a.txt says hello");
    const auto bodies = ran->TurnBodies();
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[1]["input"], bodies[2]["input"]) << "the retry resends the same request";
  }
  // The same budget and the same events.
  const std::vector<Json> retries = retryEvents(garbled);
  EXPECT_FALSE(retries.empty());
  EXPECT_EQ(retries, retryEvents(cut));
  bool named = false;
  for (const Json& e : garbled.Events("rate_limit_retrying")) {
    named = named || e.value("rate_limit_error", "").find("decode stream event") != std::string::npos;
  }
  EXPECT_TRUE(named) << "the retry says what was wrong with the stream";
}

}  // namespace
}  // namespace vorlan::scripted::runaway
