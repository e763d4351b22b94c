// Tests' side of fake-claude: a folder holding one script and what the
// fake records (its start, every standard-input line), the environment that
// points the fake at them, and readers for the records. Header only; tests
// include it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/temp_dir.h"

namespace vorlan::claudeagentsdk::testing {

class FakeClaudeScript {
 public:
  FakeClaudeScript() = default;
  FakeClaudeScript(const FakeClaudeScript&) = delete;
  FakeClaudeScript& operator=(const FakeClaudeScript&) = delete;

  // One raw script step.
  FakeClaudeScript& Step(const std::string& json) {
    steps_.push_back(json);
    return *this;
  }
  // The initialize request answered with success.
  FakeClaudeScript& Handshake() {
    Step(R"({"expect":{"type":"control_request","request":{"subtype":"initialize"}},"capture":"init"})");
    return Step(
        R"({"send":"{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"{{init}}\",\"response\":{}}}"})");
  }
  // A standard-input line whose keys match.
  FakeClaudeScript& Expect(const base::Json& subset) { return Step(base::DumpJSON(base::Json{{"expect", subset}})); }
  // The user's prompt in the session "default".
  FakeClaudeScript& ExpectPrompt() {
    return Expect({{"type", "user"}, {"session_id", "default"}, {"message", {{"role", "user"}}}});
  }
  FakeClaudeScript& Send(const base::Json& line) { return Step(base::DumpJSON(base::Json{{"send", line}})); }
  // A "stream_event" line carrying one raw model event.
  FakeClaudeScript& Stream(const base::Json& event) {
    return Send({{"type", "stream_event"}, {"uuid", "u"}, {"session_id", "s"}, {"event", event}});
  }
  FakeClaudeScript& TextDelta(const std::string& text) {
    return Stream({{"type", "content_block_delta"},
                   {"index", 0},
                   {"delta", {{"type", "text_delta"}, {"text", text}}}});
  }
  FakeClaudeScript& Assistant(const std::string& text, const std::string& id = "msg_1") {
    return Send({{"type", "assistant"},
                 {"message", {{"id", id}, {"model", "claude-opus-4-7"}, {"content", {{{"type", "text"}, {"text", text}}}}}}});
  }
  FakeClaudeScript& Result(bool is_error = false, const std::string& subtype = "success",
                           const std::string& result = "done") {
    return Send({{"type", "result"},
                 {"subtype", subtype},
                 {"duration_ms", 1},
                 {"duration_api_ms", 1},
                 {"is_error", is_error},
                 {"num_turns", 1},
                 {"session_id", "s"},
                 {"result", result}});
  }
  // An MCP message to the in-process server "agent" as control request id;
  // the answer is a later standard-input line (see ExpectAnswer).
  FakeClaudeScript& MCP(const std::string& id, const base::Json& message, const std::string& server = "agent") {
    return Send({{"type", "control_request"},
                 {"request_id", id},
                 {"request", {{"subtype", "mcp_message"}, {"server_name", server}, {"message", message}}}});
  }
  FakeClaudeScript& ExpectAnswer(const std::string& id) {
    return Expect({{"type", "control_response"}, {"response", {{"request_id", id}, {"subtype", "success"}}}});
  }

  // The environment that starts the fake on this script.
  std::map<std::string, std::string> Env() {
    std::ofstream out(dir_ + "/script");
    for (const auto& s : steps_) out << s << "\n";
    return {{"FAKE_CLAUDE_SCRIPT", dir_ + "/script"},
            {"FAKE_CLAUDE_RECORD", dir_ + "/record"},
            {"FAKE_CLAUDE_STDIN_LOG", dir_ + "/stdin"}};
  }

  // {"argv", "cwd", "env", "pid"}; null before the fake started.
  base::Json Recorded() const {
    auto parsed = base::ParseJSON(readFile(dir_ + "/record"));
    return parsed ? *parsed : base::Json();
  }
  std::vector<std::string> Argv() const {
    std::vector<std::string> out;
    base::Json r = Recorded();
    if (r.is_object() && r["argv"].is_array()) {
      for (const auto& a : r["argv"]) out.push_back(a.get<std::string>());
    }
    return out;
  }
  // The value after flag in the recorded command line; "" when absent.
  std::string Flag(const std::string& flag) const {
    std::vector<std::string> a = Argv();
    for (size_t i = 0; i + 1 < a.size(); ++i) {
      if (a[i] == flag) return a[i + 1];
    }
    return "";
  }
  // The standard-input lines the fake read, parsed (unparsable ones as text).
  std::vector<base::Json> StdinLines() const {
    std::vector<base::Json> out;
    std::ifstream in(dir_ + "/stdin");
    std::string line;
    while (std::getline(in, line)) {
      auto parsed = base::ParseJSON(line);
      out.push_back(parsed ? *parsed : base::Json(line));
    }
    return out;
  }
  // The "mcp_response" of the answer to control request id; null when none.
  base::Json MCPAnswer(const std::string& id) const {
    for (const base::Json& l : StdinLines()) {
      if (!l.is_object() || l.value("type", "") != "control_response") continue;
      const base::Json& r = l["response"];
      if (r.is_object() && r.value("request_id", "") == id && r.contains("response") && r["response"].is_object()) {
        return r["response"].value("mcp_response", base::Json());
      }
    }
    return base::Json();
  }
  const std::string& Dir() const { return dir_; }

 private:
  static std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  vorlan::testing::TempDir tmp_{"fake-claude-run"};
  const std::string dir_ = tmp_.Str();
  std::vector<std::string> steps_;
};

}  // namespace vorlan::claudeagentsdk::testing
