// Test rig of the external coding-agent turn: a loopback fake of the
// gateway's transform endpoint, and a real agent (New, real file tools, a
// fake home) whose Claude Code program is fake-claude. Only tests include
// this.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/agent_test_home.h"
#include "agent/defaults/defaults.h"
#include "agent/external/claudemax_gateway_testing.h"
#include "agent/external/claudemax_turn.h"
#include "agent/mcp_servers_testing.h"
#include "agent/model_choice_testing.h"
#include "agent/session_controls_testing.h"
#include "agent/tool_exec_testing.h"
#include "claudeagentsdk/testing/fake_script.h"
#include "context/context.h"

namespace vorlan::agent {

// A Claude Max agent's record, through the session-controls door.
struct ClaudeMaxPeer {
  static void prepare(Agent& a) {
    a.Titles().SetTask([](const base::Context&, const std::string&) {});
    a.Watchers().SetRegistry(nullptr);
    ModelChoiceTestAccess::selectionID(a.Choice()) = "claudemax:claude-opus-4-7";
    ModelChoiceTestAccess::model(a.Choice()) = "claude-opus-4-7";
  }
  static Window& window(Agent& a) { return SC::window(a); }
  static int64_t turns(Agent& a) { return SC::turns(a); }
  static std::string& instructions(Agent& a) { return SC::currentInstructions(a); }
  static std::string& baseURL(Agent& a) { return SC::baseURL(a); }
  static std::string& upstreamBaseURL(Agent& a) { return SC::upstreamBaseURL(a); }
  static std::map<std::string, base::Json>& providerContext(Agent& a) { return SC::providerContext(a); }
  static bool reconnectSet(Agent& a) { return MCPServersTestAccess::reconnectSet(a.MCP()); }
  static void triggerReconnect(Agent& a) { MCPServersTestAccess::triggerReconnect(a.MCP()); }
};

// Sets environment variables for its lifetime.
class ScopedEnv {
 public:
  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* v = ::getenv(name.c_str());
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A signed-in agent on the fake gateway whose Claude Code program is
// fake-claude playing `fake`, built over the build's Seams table but for
// the external turn, which waits responseWait for the gateway's completed
// response.
struct ClaudeMaxRig {
  explicit ClaudeMaxRig(FakeTransformGateway::Fault fault = FakeTransformGateway::Fault::kNone,
                        std::vector<Option> extra = {})
      : gateway(fault) {
    home.AuthJSON(R"({"token": "tok-cm"})");
    std::vector<Option> opts = {WithModel("claude-opus-4-7"), WithBaseURL(gateway.BaseURL()), WithSkipMCP(true),
                                WithAppContext(context::NewContext())};
    opts.insert(opts.end(), extra.begin(), extra.end());
    Seams seams = DefaultSeams();
    seams.externalTurn = [wait = responseWait](Agent& a, const base::Context& ctx, RollbackAnchor anchor) {
      return claudeMaxTurn::run(a, ctx, anchor, *wait);
    };
    agent = NewWithSeams(seams, home.Workspace(), home.Load(), opts);
    ClaudeMaxPeer::prepare(*agent);
    env.Set("CLAUDE_CODE_CLI_PATH", VORLAN_FAKE_CLAUDE);
    env.Set("CLAUDE_CONFIG_DIR", std::nullopt);
  }
  ~ClaudeMaxRig() {
    events.reset();
    agent->Close();
  }

  // Starts listening (answering questions with answer when given) and puts
  // the fake's script in place.
  void Arm(Responder::Answer answer = nullptr) {
    events = std::make_unique<Responder>(agent, std::move(answer));
    for (const auto& [k, v] : fake.Env()) env.Set(k, v);
  }
  std::pair<std::string, std::optional<base::Error>> Run(const std::string& prompt,
                                                         const base::Context& ctx = base::Context::Background()) {
    return agent->RunStreaming(ctx, "vexil", prompt, {});
  }
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& e : events->Events()) out.push_back(e.Type);
    return out;
  }
  void WriteFile(const std::string& rel, const std::string& text) const { home.Write(home.Workspace() + "/" + rel, text); }
  std::string ReadFile(const std::string& rel) const {
    std::ifstream in(home.Workspace() + "/" + rel);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  FakeHome home;  // first: HOME is set before the gateway and the agent
  // Read by each turn; a test may shorten it before running one.
  std::shared_ptr<base::Duration> responseWait = std::make_shared<base::Duration>(kClaudeMaxResponseWait);
  ScopedEnv env;
  FakeTransformGateway gateway;
  claudeagentsdk::testing::FakeClaudeScript fake;
  AgentPtr agent;
  std::unique_ptr<Responder> events;
};

}  // namespace vorlan::agent
