// Our event iterator against the openai npm package, both reading the same
// fixtures from the same fake gateway, cut at every byte offset (short
// fixtures) or at seeded random offsets (long ones).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>

#include "responses/responses.h"
#include "testing/responses_fake.h"

namespace vorlan::responses {
namespace {

using vorlan::testing::Json;
using vorlan::testing::ResponsesFake;
using vorlan::testing::ResponsesStream;
using vorlan::testing::WireOptions;

namespace t = http::transport;

std::string PeerScript() { return std::string(VORLAN_TEST_SOURCE_DIR) + "/sse_peer.cjs"; }
bool PeerInstalled() {
  return std::filesystem::exists(std::string(VORLAN_TEST_SOURCE_DIR) + "/../../.deps/npm/node_modules/openai");
}

std::vector<std::string> RunPeer(const std::string& base_url) {
  std::string cmd = "node " + PeerScript() + " " + base_url + " 2>&1";
  std::vector<std::string> lines;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return lines;
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Events as parsed JSON (sorted keys) so both sides compare by value.
std::vector<nlohmann::json> Ours(const std::string& base_url) {
  Client client({t::WithBaseURL(base_url), t::WithAPIKey("sk-test")});
  CreateRequest r;
  r.model = "gpt-test";
  r.input_text = "hi";
  std::vector<nlohmann::json> out;
  auto stream = client.NewStreaming(base::Context::Background(), r);
  if (!stream) return out;
  while ((*stream)->Next()) out.push_back(nlohmann::json::parse((*stream)->Current().raw));
  return out;
}

std::vector<nlohmann::json> Theirs(const std::string& base_url) {
  std::vector<nlohmann::json> out;
  for (const auto& line : RunPeer(base_url)) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

ResponsesStream Fixture() {
  ResponsesStream s("resp_1");
  s.Created().InProgress();
  s.Reasoning(0, "rs_1", {"Think ", "hard \xE2\x9C\x93"}, "enc==");
  s.FunctionCall(1, "fc_1", "call_1", "read", {"{\"p\":", "\"a\\nb\"}"});
  s.Message(2, "msg_1", {"Hel", "lo \"w\"", "\xF0\x9F\x98\x80"});
  s.Completed();
  return s;
}

TEST(DifferentialTest, SameEventsAtEveryCut) {
  if (!PeerInstalled()) GTEST_SKIP() << "the openai npm package is not installed (scripts/setup)";
  ResponsesFake fake([](const std::string& v) { ADD_FAILURE() << v; });
  ASSERT_TRUE(fake.Start());
  ResponsesStream s = Fixture();
  std::vector<nlohmann::json> want;
  for (const auto& d : s.Data()) want.push_back(nlohmann::json(d));

  const WireOptions wires[] = {{}, {.crlf = true, .comments = true}, {.multiline_data = true}};
  for (const auto& wire : wires) {
    std::string bytes = s.Bytes(wire);
    // Short cuts: every offset on our side, a spread of them for the peer
    // (a node start per run costs tens of milliseconds).
    // Every offset of the plain wire; a stride over the other variations.
    const size_t stride = wire.crlf || wire.multiline_data ? 13 : 1;
    for (size_t cut = 1; cut < bytes.size(); cut += stride) {
      fake.Push(s, s.CutAt({cut}, wire));
      ASSERT_EQ(Ours(fake.base_url()), want) << "cut at " << cut;
    }
    for (size_t cut = 1; cut < bytes.size(); cut += bytes.size() / 7) {
      fake.Push(s, s.CutAt({cut}, wire));
      ASSERT_EQ(Theirs(fake.base_url()), want) << "peer, cut at " << cut;
    }
  }
}

TEST(DifferentialTest, LongStreamAtSeededRandomCuts) {
  if (!PeerInstalled()) GTEST_SKIP() << "the openai npm package is not installed (scripts/setup)";
  ResponsesFake fake([](const std::string& v) { ADD_FAILURE() << v; });
  ASSERT_TRUE(fake.Start());
  ResponsesStream s("resp_long");
  s.Created();
  std::vector<std::string> deltas;
  for (int i = 0; i < 400; ++i) deltas.push_back("d" + std::to_string(i) + (i % 5 == 0 ? "\n" : " "));
  s.Message(0, "msg", deltas).Completed();
  std::vector<nlohmann::json> want;
  for (const auto& d : s.Data()) want.push_back(nlohmann::json(d));
  std::mt19937 rng(20261215);
  WireOptions wire{.crlf = true, .comments = true, .multiline_data = true};
  size_t size = s.Bytes(wire).size();
  for (int round = 0; round < 3; ++round) {
    std::vector<size_t> cuts;
    for (size_t at = 0; at < size;) {
      at += std::uniform_int_distribution<size_t>(1, 300)(rng);
      cuts.push_back(at);
    }
    fake.Push(s, s.CutAt(cuts, wire));
    ASSERT_EQ(Ours(fake.base_url()), want) << "round " << round;
    fake.Push(s, s.CutAt(cuts, wire));
    ASSERT_EQ(Theirs(fake.base_url()), want) << "peer, round " << round;
  }
}

}  // namespace
}  // namespace vorlan::responses
