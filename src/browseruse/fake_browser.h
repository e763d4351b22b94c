// Test-only: a scripted DevTools endpoint on loopback that a BrowserSession
// connects to. It lists one page target "T", attaches it as session "S",
// answers every other command from a table of answers by method (default
// {}), and records each command it gets, so a test sees exactly what went
// out and can make the browser answer what it never does in practice.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/ws_server.h"

namespace vorlan::browseruse::testfixture {

struct FakeCommand {
  std::string method;
  base::Json params;  // null when none were sent
  std::string sessionId;
};

// The reply to one command: a result, or an error message when error is set.
struct FakeAnswer {
  base::Json result = base::Json::object();
  std::optional<std::string> error;
};

class FakeBrowser {
 public:
  using Answerer = std::function<FakeAnswer(const base::Json& params)>;

  FakeBrowser() {
    auto state = state_;
    server_.Push(::vorlan::testing::WsScript().Respond([state](const ::vorlan::testing::WsMessage& m) {
      return state->answer(m);
    }));
    started_ = server_.Start().has_value();
  }

  bool ok() const { return started_; }
  std::string url() const { return server_.url(); }

  void On(const std::string& method, Answerer fn) {
    std::lock_guard lock(state_->mu);
    state_->answers[method] = std::move(fn);
  }
  void On(const std::string& method, base::Json result) {
    On(method, [result](const base::Json&) { return FakeAnswer{result, std::nullopt}; });
  }
  void Refuse(const std::string& method, const std::string& message) {
    On(method, [message](const base::Json&) { return FakeAnswer{base::Json::object(), message}; });
  }

  // Commands sent on the page's session "S" since the last Clear.
  std::vector<FakeCommand> PageCommands() const {
    std::lock_guard lock(state_->mu);
    std::vector<FakeCommand> out;
    for (const auto& c : state_->commands) {
      if (c.sessionId == "S" && !isSetup(c.method)) out.push_back(c);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(state_->mu);
    state_->commands.clear();
  }

 private:
  static bool isSetup(const std::string& method) {
    return method == "Page.enable" || method == "Page.setLifecycleEventsEnabled" || method == "Network.enable" ||
           method == "Target.setAutoAttach";
  }

  struct State {
    std::mutex mu;
    std::map<std::string, Answerer> answers;
    std::vector<FakeCommand> commands;

    std::vector<::vorlan::testing::WsMessage> answer(const ::vorlan::testing::WsMessage& m) {
      using ::vorlan::testing::WsMessage;
      auto parsed = base::ParseJSON(m.data);
      if (!parsed || !parsed->is_object()) return {};
      const base::Json& msg = *parsed;
      FakeCommand c{msg.value("method", ""), msg.contains("params") ? msg["params"] : base::Json(),
                    msg.value("sessionId", "")};
      base::Json reply{{"id", msg.value("id", 0)}};
      if (!c.sessionId.empty()) reply["sessionId"] = c.sessionId;
      std::vector<WsMessage> out;
      const base::Json page{{"targetId", "T"}, {"type", "page"}, {"url", "about:blank"}, {"title", "fake"},
                            {"attached", false}};
      Answerer fn;
      {
        std::lock_guard lock(mu);
        commands.push_back(c);
        if (auto it = answers.find(c.method); it != answers.end()) fn = it->second;
      }
      if (fn) {
        FakeAnswer a = fn(c.params);
        if (a.error) {
          reply["error"] = base::Json{{"code", -32000}, {"message", *a.error}};
        } else {
          reply["result"] = a.result;
        }
      } else if (c.method == "Target.getTargets") {
        reply["result"] = base::Json{{"targetInfos", base::Json::array({page})}};
      } else if (c.method == "Target.attachToTarget") {
        out.push_back(WsMessage::Text(base::DumpJSON(base::Json{
            {"method", "Target.attachedToTarget"},
            {"params", {{"sessionId", "S"}, {"targetInfo", page}, {"waitingForDebugger", false}}}})));
        reply["result"] = base::Json{{"sessionId", "S"}};
      } else {
        reply["result"] = base::Json::object();
      }
      out.push_back(WsMessage::Text(base::DumpJSON(reply)));
      return out;
    }
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
  ::vorlan::testing::WsServer server_;
  bool started_ = false;
};

}  // namespace vorlan::browseruse::testfixture
