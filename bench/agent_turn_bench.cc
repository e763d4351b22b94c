// The engine's cost per turn beside the model's: one RunStreaming of the
// real agent (one request, a one-message reply, the window save) against the
// scripted gateway answering at once, on windows of 1,000 and 10,000 items,
// and the loopback round trip of the same request body alone. A turn at
// 10,000 items should cost at most 12 times one at 1,000 (no quadratic work
// per turn), and the engine's share should be small beside the round trip.
// The gateway's own share of a chained turn is shown apart. Each benchmark's
// 10,000-item run reports its time over the 1,000-item run's as "growth".
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <fstream>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "agent/defaults/defaults.h"
#include "agent/window/window_items.h"
#include "config/config.h"
#include "scripted/gateway.h"
#include "scripted/script.h"
#include "temp_dir.h"

namespace {

namespace agent = vorlan::agent;
namespace scripted = vorlan::scripted;
using vorlan::base::OrderedJson;

constexpr int kTurns = 400;

// Times the loop of one benchmark run (the runs of one benchmark come in
// the order of their arguments) and, for the 10,000-item run, reports its
// time per iteration over the 1,000-item run's.
class GrowthTimer {
 public:
  GrowthTimer(benchmark::State& state, const char* name) : state_(state), name_(name) {}
  ~GrowthTimer() {
    if (state_.iterations() == 0) return;
    const double per = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count() /
                       static_cast<double>(state_.iterations());
    static std::map<std::string, double> small;  // per-iteration seconds at 1,000 items
    if (state_.range(0) == 1000) small[name_] = per;
    if (state_.range(0) == 10000 && small.count(name_) && small[name_] > 0) {
      state_.counters["growth"] = per / small[name_];
    }
  }
  void Start() { start_ = std::chrono::steady_clock::now(); }

 private:
  benchmark::State& state_;
  std::string name_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

scripted::Script replies() {
  std::string text = R"({"turns": [)";
  for (int i = 0; i < kTurns; ++i) {
    if (i) text += ",";
    text += R"({"output": [{"type": "message", "text": "ok"}]})";
  }
  text += "]}";
  return *scripted::ParseScript(text);
}

// A conversation of n items: user questions, reasoning, calls and their
// outputs, a few hundred bytes each.
agent::Window conversation(size_t n) {
  agent::Window w;
  const std::string filler(200, 'x');
  for (size_t i = 0; w.size() < n; ++i) {
    const std::string id = std::to_string(i);
    switch (i % 4) {
      case 0:
        w.push_back(agent::WindowItem::Built(OrderedJson{{"role", "user"}, {"content", "question " + id + filler}}));
        break;
      case 1:
        w.push_back(agent::WindowItem::Built(OrderedJson{{"type", "function_call"},
                                                         {"id", "fc_" + id},
                                                         {"call_id", "call_" + id},
                                                         {"name", "read_file"},
                                                         {"arguments", R"({"query":"f)" + id + R"(.txt"})"}}));
        break;
      case 2:
        w.push_back(agent::WindowItem::Built(OrderedJson{
            {"type", "function_call_output"}, {"call_id", "call_" + std::to_string(i - 1)}, {"output", filler}}));
        break;
      default:
        w.push_back(agent::WindowItem::Built(OrderedJson{
            {"type", "message"},
            {"role", "assistant"},
            {"id", "msg_" + id},
            {"content", {{{"type", "output_text"}, {"text", "answer " + id}}}}}));
        break;
    }
  }
  return w;
}

struct Rig {
  explicit Rig(size_t items) : gateway(replies()) {
    home = vorlan::bench::NewTempDir("agent-turn-bench");
    setenv("HOME", home.c_str(), 1);
    unsetenv("VORLAN_CONFIG_FILE");
    (void)gateway.Start();
    std::filesystem::create_directories(home + "/.vorlan");
    std::filesystem::create_directories(home + "/work");
    std::ofstream(home + "/.vorlan/config.toml") << "[inference]\nbase_url = \"" << gateway.BaseURL() << "\"\n";
    std::ofstream(home + "/.vorlan/auth.json") << R"({"token": "bench"})";
    auto cfg = vorlan::config::NewConfig();
    (void)cfg->Load();
    a = agent::New(home + "/work", cfg,
                   {agent::WithBaseURL(gateway.BaseURL()), agent::WithSkipMCP(true),
                    agent::WithMaxContextTokens(int64_t{1} << 30)});
    agent::WindowSavePayload payload;
    payload.Model = a->Choice().Model();
    payload.Window = conversation(items);
    a->History().LoadConversation(&payload);
  }
  ~Rig() {
    a->Close();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  std::string home;
  scripted::Gateway gateway;
  agent::AgentPtr a;
};

void BM_AgentTurn(benchmark::State& state) {
  Rig rig(static_cast<size_t>(state.range(0)));
  int runs = 0;
  GrowthTimer growth(state, "turn");
  growth.Start();
  for (auto _ : state) {
    if (++runs > kTurns) {
      state.SkipWithError("the script ran out of turns");
      break;
    }
    auto [text, err] = rig.a->RunStreaming(vorlan::base::Context::Background(), "vexil", "next", {});
    if (err) {
      state.SkipWithError(err->Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(text);
  }
  state.counters["window_items"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_AgentTurn)->Arg(1000)->Arg(10000)->Iterations(100)->Unit(benchmark::kMillisecond);

// One POST on a fresh loopback connection, read to the end of the reply.
bool postAndRead(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  for (size_t sent = 0; ok && sent < request.size();) {
    ssize_t n = write(fd, request.data() + sent, request.size() - sent);
    ok = n > 0;
    if (ok) sent += static_cast<size_t>(n);
  }
  char buf[65536];
  size_t got = 0;
  for (ssize_t n; ok && (n = read(fd, buf, sizeof buf)) > 0;) got += static_cast<size_t>(n);
  close(fd);
  return ok && got > 0;
}

// The same request body posted to the gateway and its stream read to the
// end: what a turn costs without the engine.
void BM_LoopbackRoundTrip(benchmark::State& state) {
  scripted::Gateway gateway(replies());
  (void)gateway.Start();
  OrderedJson input = OrderedJson::array();
  for (const auto& item : conversation(static_cast<size_t>(state.range(0)))) {
    input.push_back(OrderedJson::parse(item.JSON()));
  }
  const std::string body = OrderedJson{{"model", "m"}, {"stream", true}, {"input", input}}.dump();
  const std::string base = gateway.BaseURL();  // http://127.0.0.1:P/v1
  const int port = std::stoi(base.substr(base.rfind(':') + 1));
  const std::string request = "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Connection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  int runs = 0;
  GrowthTimer growth(state, "loopback");
  growth.Start();
  for (auto _ : state) {
    if (++runs > kTurns) {
      state.SkipWithError("the script ran out of turns");
      break;
    }
    if (!postAndRead(port, request)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.counters["window_items"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_LoopbackRoundTrip)->Arg(1000)->Arg(10000)->Iterations(100)->Unit(benchmark::kMillisecond);

// The gateway's share of a turn that continues the previous response: the
// window is posted once (untimed), then each request names the response
// before it and adds one user message, as the engine's turns do. The time
// should not grow with the window behind the chain.
void BM_GatewayChainedTurn(benchmark::State& state) {
  std::string text = R"({"turns": [)";
  for (int i = 0; i <= kTurns; ++i) {
    if (i) text += ",";
    text += R"({"id": "resp_chain_)" + std::to_string(i) +
            R"(", "output": [{"type": "message", "text": "ok"}]})";
  }
  text += "]}";
  scripted::Gateway gateway(*scripted::ParseScript(text));
  (void)gateway.Start();
  const std::string base = gateway.BaseURL();
  const int port = std::stoi(base.substr(base.rfind(':') + 1));
  auto request = [](const OrderedJson& body) {
    const std::string b = body.dump();
    return "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Connection: close\r\nContent-Length: " +
           std::to_string(b.size()) + "\r\n\r\n" + b;
  };
  OrderedJson input = OrderedJson::array();
  for (const auto& item : conversation(static_cast<size_t>(state.range(0)))) {
    input.push_back(OrderedJson::parse(item.JSON()));
  }
  if (!postAndRead(port,
                   request(OrderedJson{{"model", "m"}, {"stream", true}, {"input", input}}))) {
    state.SkipWithError("the first request failed");
    return;
  }
  int turn = 0;
  GrowthTimer growth(state, "chained");
  growth.Start();
  for (auto _ : state) {
    if (++turn > kTurns) {
      state.SkipWithError("the script ran out of turns");
      break;
    }
    const OrderedJson body = {{"model", "m"},
                              {"stream", true},
                              {"previous_response_id", "resp_chain_" + std::to_string(turn - 1)},
                              {"input", {{{"role", "user"}, {"content", "next"}}}}};
    if (!postAndRead(port, request(body))) {
      state.SkipWithError("request failed");
      break;
    }
  }
  if (!gateway.Problems().empty()) state.SkipWithError(gateway.Problems().front().c_str());
  state.counters["window_items"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_GatewayChainedTurn)->Arg(1000)->Arg(10000)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace
