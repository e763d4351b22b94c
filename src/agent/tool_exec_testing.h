// Test parts for tool execution, the gates and batches: the executor's
// door and the few agent fields around it, small fake tools, a real workspace with
// folders and a symlink outside it, and a responder that answers the gates'
// questions through the agent's send operations on its real bus.
// Only tests include this.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/defaults/defaults.h"
#include "agent/agent_file_families.h"
#include "agent/agent_test_home.h"
#include "agent/tool_executor_testing.h"
#include "agent/session_controls_testing.h"
#include "agent/turn_loop_testing.h"
#include "base/channel.h"
#include "filestate/filestate.h"
#include "pathpolicy/pathpolicy.h"
#include "tools/code2/code2.h"
#include "tools/filesystem/filesystem.h"

namespace vorlan::agent {

// The agent's own state these tests set or reach around its tool execution,
// which the executor reads through its host but does not own: the turn
// counter (the turn loop's, with no setter outside a run) and the
// workspace-server question, whose interactive check is the agent's; through
// the session-controls and turn-loop doors.
struct XAgent {
  static void turns(Agent& a, int64_t n) { SC::turns(a) = n; }
  static std::optional<bool> workspaceServer(Agent& a, const base::Context& ctx, const lsp::WorkspaceServer& s) {
    return TL::awaitWorkspaceServer(a, ctx, s);
  }
};

// The agent's tool execution, through its accessor and the executor's own
// test door.
struct X {
  using Door = ToolExecutorTestAccess;
  static ToolBatchResult executeToolCalls(Agent& a, const base::Context& ctx, const std::vector<ToolCall>& calls) {
    return a.Executor().ExecuteToolCalls(ctx, calls);
  }
  static FormattedToolResult format(Agent& a, const std::string& id, const std::string& name,
                                    const base::Result<tools::Json>& r) {
    return a.Executor().FormatResultForModel(id, name, r);
  }
  static base::Result<tools::Json> exec(Agent& a, const base::Context& ctx, const ToolCall& call) {
    return a.Executor().ExecCall(ctx, call);
  }
  static base::Result<tools::Json> scripted(Agent& a, const base::Context& ctx, const std::string& name,
                                            const tools::Json& args) {
    return a.Executor().ExecMultistepToolCall(ctx, name, args);
  }
  static std::vector<ToolDefinition> scriptDefinitions(Agent& a) { return a.Executor().MultistepToolDefinitions(); }
  static std::vector<pathpolicy::ExternalPathDetail> detect(Agent& a, const ToolCall& call) {
    return Door::detect(a.Executor(), call);
  }
  static bool needsConfirmation(Agent& a, const std::string& name) {
    return Door::needsConfirmation(a.Executor(), name);
  }
  static bool requireConfirm(Agent& a) { return a.Executor().RequiresConfirmation(); }
  static bool permissionRetry(Agent& a, const std::string& tool) {
    return a.Executor().AwaitPermissionRetry(tool, "");
  }
  static std::vector<std::string> writePaths(Agent& a, const ToolCall& call, const tools::Json& result) {
    return Door::writePaths(a.Executor(), call, result);
  }
  static void lspOnWrite(Agent& a, bool on) { a.Executor().SetLSPDiagnosticsOnWrite(on); }
  static void lspBudget(Agent& a, base::Duration d) { Door::lspBudget(a.Executor(), d); }
  static std::string stored(Agent& a, const std::string& id) { return Door::stored(a.Executor(), id); }
};

// A tool answering to names with a handler; every call is recorded.
// Declares every name it answers as only reading unless told otherwise.
class FakeTool : public tools::EffectsDeclaringTool, public tools::ToolBase {
 public:
  using Handler = std::function<base::Result<tools::Json>(FakeTool&, const std::string&, tools::Json&)>;

  FakeTool(std::vector<std::string> names, Handler handler) : names_(std::move(names)), handler_(std::move(handler)) {}

  std::vector<tools::ToolDefinition> Definitions() override {
    std::vector<tools::ToolDefinition> out;
    for (const auto& n : names_) {
      tools::ToolDefinition d;
      d.name = n;
      d.parameters = tools::Json{{"type", "object"}};
      out.push_back(d);
    }
    return out;
  }
  bool Has(const std::string& name) override {
    for (const auto& n : names_) {
      if (n == name) return true;
    }
    return false;
  }
  std::optional<tools::ToolEffects> DeclaredEffects(const std::string& name) override {
    if (!Has(name)) return std::nullopt;
    std::lock_guard lock(mu_);
    return effects_;
  }
  void Declare(tools::ToolEffects effects) {
    std::lock_guard lock(mu_);
    effects_ = effects;
  }
  base::Result<tools::Json> Exec(const std::string& name, tools::Json args) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(name);
    }
    if (!handler_) return tools::Json{{"success", true}};
    return handler_(*this, name, args);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::vector<std::string> names_;
  Handler handler_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
  tools::ToolEffects effects_;      // guarded by mu_
};

inline std::shared_ptr<FakeTool> Fake(std::vector<std::string> names, FakeTool::Handler handler = nullptr) {
  return std::make_shared<FakeTool>(std::move(names), std::move(handler));
}

inline ToolCall Call(std::string id, std::string name, tools::Json args = tools::Json::object(), bool custom = false) {
  ToolCall c;
  c.ID = id;
  c.CallID = "call_" + id;
  c.Name = std::move(name);
  c.Args = std::move(args);
  c.Custom = custom;
  return c;
}

// A workspace root with files, a folder outside it, and root/link pointing
// at that folder.
class Workspace {
 public:
  Workspace() {
    base = std::filesystem::canonical(home.Dir()).string();
    root = base + "/work";
    outside = base + "/outside";
    std::filesystem::create_directories(outside);
    Write(root + "/a.txt", "alpha\n");
    Write(root + "/b.txt", "beta\n");
    Write(outside + "/f.txt", "far\n");
    std::filesystem::create_symlink(outside, root + "/link");
  }
  void Write(const std::string& path, const std::string& text) const { home.Write(path, text); }
  std::string Read(const std::string& path) const {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  FakeHome home;
  std::string base;  // the folder holding root and outside
  std::string root;
  std::string outside;
  std::shared_ptr<filestate::Tracker> tracker = filestate::NewTracker();

  // The real file tools and code-edit tools over this workspace.
  ToolPtr Files() const {
    return std::make_shared<FileToolsFamily>(tools::filesystem::New(root, false, tracker, nullptr));
  }
  ToolPtr Edits(const std::string& model = "") const {
    auto tool = tools::code2::New(root, nullptr, nullptr);
    tool->SetModel(model);
    return std::make_shared<CodeEditFamily>(tool);
  }
};

inline AgentPtr MakeAgent(const std::string& root, std::vector<ToolPtr> toolset, std::vector<Option> extra = {}) {
  std::vector<Option> options{WithToolset(std::move(toolset)), WithSkipMCP(true)};
  for (auto& o : extra) options.push_back(std::move(o));
  return New(root, nullptr, std::move(options));
}

// Records every stream event of the agent's bus and answers questions
// ("tool_confirmation_needed", "permission_retry_needed",
// "workspace_server_confirmation_needed") with answer:
// inside the question's own delivery when sync, else on its own thread.
class Responder {
 public:
  using Answer = std::function<void(Agent&, const StreamEvent&)>;

  Responder(AgentPtr agent, Answer answer, bool sync = false)
      : agent_(std::move(agent)), answer_(std::move(answer)), sync_(sync) {
    static std::atomic<int> counter{0};
    remove_ = agent_->Events().Bus()->Subscribe("responder-" + std::to_string(++counter), [this](const base::Context&, const Event& ev) {
      if (ev.Kind != kEventStream) return;
      const StreamEvent& se = ev.StreamEvent();
      {
        std::lock_guard lock(mu_);
        events_.push_back(se);
      }
      if (se.Type != kStreamEventToolConfirmationNeeded && se.Type != kStreamEventPermissionRetryNeeded &&
          se.Type != kStreamEventWorkspaceServerConfirmationNeeded) {
        return;
      }
      if (!answer_) return;
      if (sync_) {
        answer_(*agent_, se);
      } else {
        questions_.TrySend(se);
      }
    });
    thread_ = std::thread([this] {
      while (auto q = questions_.Receive(stopCtx_)) answer_(*agent_, *q);
    });
  }
  ~Responder() {
    remove_();
    stop_();
    thread_.join();
  }

  std::vector<StreamEvent> Events(const std::string& type = "") const {
    std::lock_guard lock(mu_);
    std::vector<StreamEvent> out;
    for (const auto& e : events_) {
      if (type.empty() || e.Type == type) out.push_back(e);
    }
    return out;
  }

 private:
  AgentPtr agent_;
  Answer answer_;
  bool sync_;
  mutable std::mutex mu_;
  std::vector<StreamEvent> events_;  // guarded by mu_
  base::Channel<StreamEvent> questions_;
  std::pair<base::Context, base::CancelFunc> stop_pair_ = base::WithCancel(base::Context::Background());
  base::Context stopCtx_ = stop_pair_.first;
  base::CancelFunc stop_ = stop_pair_.second;
  RemoveFunc remove_;
  std::thread thread_;
};

// The text of each answer item in a window.
inline std::vector<std::string> Outputs(const Window& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    auto obj = item.Object();
    if (obj && obj->contains("output") && (*obj)["output"].is_string()) {
      out.push_back((*obj)["output"].get<std::string>());
    } else {
      out.push_back("<" + item.Type() + item.Role() + ">");
    }
  }
  return out;
}

}  // namespace vorlan::agent
