// One tool-call turn of RunStreaming on a long conversation.
//
// The scripted model answers at once with one call of an instant fake tool;
// the turn limit of 1 ends the run right after that turn. What is left is
// the loop's own work per turn: taking the message in, the compaction
// check, validation, the stateless request input, the tool turn and its
// snapshots and token totals. Windows of 1,000 and 10,000 items: the
// larger should cost at most 12 times the smaller (the per-turn work is
// linear in the window; nothing should be quadratic).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/defaults/defaults.h"
#include "agent/testing/scripted_model.h"
#include "base/json.h"
#include "context/context.h"
#include "tools/tool.h"
#include "temp_dir.h"

namespace vorlan::agent {

struct TurnLoopBenchTag {};

template <>
struct AgentAccess<TurnLoopBenchTag> {
  static void prepare(Agent& a) {
    a.authError.reset();
    a.Titles().SetTask([](const base::Context&, const std::string&) {});
    a.Watchers().SetRegistry(nullptr);
    // Far above the window: the compaction check runs and says no.
    a.settings.maxContextTokens = 1'000'000'000;
    a.settings.maxTurns = 1;
  }
  static Window& window(Agent& a) { return a.History().window(); }
  static int64_t& turns(Agent& a) { return a.turns; }
};

namespace {

using A = AgentAccess<TurnLoopBenchTag>;
namespace st = vorlan::agent::testing;

class InstantTool : public tools::ToolBase {
 public:
  std::vector<tools::ToolDefinition> Definitions() override {
    tools::ToolDefinition d;
    d.name = "read_file";
    d.parameters = tools::Json{{"type", "object"}};
    return {d};
  }
  bool Has(const std::string& name) override { return name == "read_file"; }
  base::Result<tools::Json> Exec(const std::string&, tools::Json) override {
    return tools::Json{{"content", "alpha\n"}};
  }
};

// A conversation of n items: user messages, assistant answers and paired
// calls with their outputs, about 300 bytes each.
Window Conversation(size_t n) {
  Window w;
  const std::string filler(240, 'x');
  for (size_t i = 0; w.size() < n; ++i) {
    const std::string id = std::to_string(i);
    switch (i % 3) {
      case 0:
        w.push_back(buildUserMessageItem("question " + id + " " + filler, {}, {}));
        break;
      case 1:
        w.push_back(WindowItem::Built(
            base::OrderedJson{{"type", "message"},
                              {"role", "assistant"},
                              {"id", "msg_" + id},
                              {"content", {{{"type", "output_text"}, {"text", "answer " + id + " " + filler}}}}}));
        break;
      default:
        w.push_back(WindowItem::Built(base::OrderedJson{{"type", "function_call"},
                                                        {"id", "fc_" + id},
                                                        {"call_id", "call_" + id},
                                                        {"name", "read_file"},
                                                        {"arguments", R"({"path":"a.txt"})"}}));
        if (w.size() < n) {
          w.push_back(WindowItem::Built(
              base::OrderedJson{{"type", "function_call_output"}, {"call_id", "call_" + id}, {"output", filler}}));
        }
        break;
    }
  }
  return w;
}

struct Bench {
  Bench() {
    dir = vorlan::bench::NewTempDir("turn-loop-bench");
    setenv("HOME", dir.c_str(), 1);
    std::filesystem::create_directories(dir + "/work");
    agent = New(dir + "/work", nullptr,
                {WithToolset(std::vector<ToolPtr>{std::make_shared<InstantTool>()}), WithSkipMCP(true),
                 WithAppContext(context::NewContext())});
    A::prepare(*agent);
    model.InstallOn(*agent);
  }
  ~Bench() {
    agent->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::string dir;
  AgentPtr agent;
  st::ScriptedModel model;
};

void BM_ToolCallTurn(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  Bench b;
  const Window base = Conversation(n);
  // A first run fills the tokenizer's cache for the window's items, as the
  // turns of a real conversation before this one did.
  for (int warm = 0; warm < 2; ++warm) {
    A::window(*b.agent) = base;
    A::turns(*b.agent) = 1;
    b.model.Then(st::ScriptedReply("resp_w").FunctionCall("call_w", "read_file", R"({"path":"a.txt"})"));
    b.agent->RunStreaming(base::Context::Background(), "vexil", "go on", {});
  }
  for (auto _ : state) {
    state.PauseTiming();
    A::window(*b.agent) = base;
    A::turns(*b.agent) = 1;
    b.model.Then(st::ScriptedReply("resp_t").FunctionCall("call_t", "read_file", R"({"path":"a.txt"})"));
    state.ResumeTiming();
    auto [text, err] = b.agent->RunStreaming(base::Context::Background(), "vexil", "go on", {});
    benchmark::DoNotOptimize(text);
    if (!err || err->Message() != "max turns (1) exceeded") {
      const std::string why = err ? err->Message() : "the run did not end at the turn limit";
      state.SkipWithError(why.c_str());
      break;
    }
  }
  state.counters["window_items"] = static_cast<double>(n);
}

BENCHMARK(BM_ToolCallTurn)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorlan::agent
