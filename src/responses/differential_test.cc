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
#include "testing/command.h"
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

std::vector<std::string> RunPeer(const std::string& base_url, size_t runs) {
  std::vector<std::string> lines;
  const std::string out =
      vorlan::testing::RunArgv({"node", PeerScript(), base_url, std::to_string(runs)}, {.merge_stderr = true}).out;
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

// The peer streams `runs` responses from one process (its start costs far
// more than a stream), so a table of cuts is pushed first and read back as
// one list of events per stream, in the order pushed.
std::vector<std::vector<nlohmann::json>> Theirs(const std::string& base_url, size_t runs) {
  std::vector<std::vector<nlohmann::json>> out(1);
  for (const auto& line : RunPeer(base_url, runs)) {
    if (line.empty()) {
      out.emplace_back();
      continue;
    }
    out.back().push_back(nlohmann::json::parse(line, nullptr, false));
  }
  // The last stream's separator opened a list no stream fills.
  if (out.back().empty()) out.pop_back();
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
  std::vector<std::string> peer_cuts;
  for (size_t w = 0; w < std::size(wires); ++w) {
    const WireOptions& wire = wires[w];
    std::string bytes = s.Bytes(wire);
    // Every offset of the plain wire on our side, a stride over the other
    // variations; a spread of them for the peer.
    const size_t stride = wire.crlf || wire.multiline_data ? 13 : 1;
    for (size_t cut = 1; cut < bytes.size(); cut += stride) {
      fake.Push(s, s.CutAt({cut}, wire));
      ASSERT_EQ(Ours(fake.base_url()), want) << "wire " << w << ", cut at " << cut;
    }
    for (size_t cut = 1; cut < bytes.size(); cut += bytes.size() / 7) {
      fake.Push(s, s.CutAt({cut}, wire));
      peer_cuts.push_back("wire " + std::to_string(w) + ", cut at " + std::to_string(cut));
    }
  }
  const auto theirs = Theirs(fake.base_url(), peer_cuts.size());
  ASSERT_EQ(theirs.size(), peer_cuts.size()) << "the peer answered fewer streams than were pushed";
  for (size_t i = 0; i < peer_cuts.size(); ++i) EXPECT_EQ(theirs[i], want) << "peer, " << peer_cuts[i];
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
  const int rounds = 3;
  std::vector<std::vector<size_t>> cuts(rounds);
  for (int round = 0; round < rounds; ++round) {
    for (size_t at = 0; at < size;) {
      at += std::uniform_int_distribution<size_t>(1, 300)(rng);
      cuts[round].push_back(at);
    }
    fake.Push(s, s.CutAt(cuts[round], wire));
    ASSERT_EQ(Ours(fake.base_url()), want) << "round " << round;
  }
  for (int round = 0; round < rounds; ++round) fake.Push(s, s.CutAt(cuts[round], wire));
  const auto theirs = Theirs(fake.base_url(), rounds);
  ASSERT_EQ(theirs.size(), size_t{rounds}) << "the peer answered fewer streams than were pushed";
  for (int round = 0; round < rounds; ++round) EXPECT_EQ(theirs[round], want) << "peer, round " << round;
}

}  // namespace
}  // namespace vorlan::responses
