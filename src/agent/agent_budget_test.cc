#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/session_controls_testing.h"
#include "agent/tool_executor_testing.h"
#include "agent/turn_loop_testing.h"
#include "base/json.h"
#include "base/utf8.h"
#include "tokenizer/tokenizer.h"

namespace vorlan::agent {
namespace {

// A tokenizer that counts bytes / 4 for any model, so sizes are exact.
std::shared_ptr<tokenizer::Tokenizer> quarterTokenizer(const std::string& model) {
  auto previous = tokenizer::SetEncodingLoader(nullptr);
  auto t = tokenizer::Tokenizer::New(model);
  tokenizer::SetEncodingLoader(previous);
  return t;
}

// A user message whose JSON text is exactly bytes long.
WindowItem windowItemOfBytes(size_t bytes) {
  const std::string head = R"({"role":"user","content":")";
  const std::string tail = R"("})";
  return WindowItem::Verbatim(head + std::string(bytes - head.size() - tail.size(), 'w') + tail);
}

WindowItem outputItem(const std::string& callID, const std::string& output) {
  base::OrderedJson j = base::OrderedJson::object();
  j["type"] = "function_call_output";
  j["id"] = "fco_" + callID;
  j["call_id"] = callID;
  j["output"] = output;
  j["status"] = "completed";
  return WindowItem::Built(j);
}

// Lines of width bytes, each ending in a line feed, bytes in all.
std::string lines(size_t bytes, size_t width) {
  std::string out;
  while (out.size() < bytes) {
    std::string line(width - 1, 'x');
    line += '\n';
    out += line;
  }
  out.resize(bytes);
  return out;
}

std::string notice(int64_t perResult, int64_t results, const std::string& callID, size_t offset) {
  return "\n\n[Output truncated to fit prompt length budget (~" + std::to_string(perResult) + " tokens per result, " +
         std::to_string(results) + " results). Use read_tool_result with call_id \"" + callID + "\" and offset " +
         std::to_string(offset) + " to read more.]";
}

std::vector<std::pair<std::string, size_t>> manyOutputs(int n, size_t bytes) {
  std::vector<std::pair<std::string, size_t>> out;
  for (int i = 0; i < n; ++i) out.emplace_back("c" + std::to_string(i), bytes);
  return out;
}

std::string outputOf(const WindowItem& item) { return item.Object()->at("output").get<std::string>(); }

class PromptBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent = New(home.Workspace(), home.Load(), {WithSkipMCP(true), WithModel("gpt-5")});
    ASSERT_EQ(SC::model(*agent), "gpt-5");
    SC::tokenizer(*agent) = quarterTokenizer("gpt-5");
    ASSERT_EQ(tokenizer::GetMaxPromptLength("gpt-5"), 272000u);
  }

  // The worked example's surroundings: S 258400, W 200000, I 20000, D 3000
  // (raised to 5000), so B = 33400.
  void workedExampleWindow() {
    SC::window(*agent) = {windowItemOfBytes(800000)};
    SC::currentInstructions(*agent) = "  " + std::string(80000, 'i') + "\n";
    SC::toolDefinitionTokens(*agent) = 3000;
  }

  std::map<std::string, std::string> store() { return ToolExecutorTestAccess::resultStore(agent->Executor()); }

  FakeHome home;
  AgentPtr agent;
};

TEST_F(PromptBudgetTest, WorkedExampleCutsTheLargeResultAfterALineFeed) {
  workedExampleWindow();
  // 40000 tokens in lines of 70 bytes; 10 tokens.
  const std::string big = lines(160000, 70);
  const std::string small(40, 's');
  const Window batch = {outputItem("call_1", big), outputItem("call_2", small)};

  const Window out = TL::enforcePromptLengthBudget(*agent, batch);
  ASSERT_EQ(out.size(), 2u);
  // L = 33400 / 2 = 16700; 4 x L = 66800; the last line feed before it ends
  // line 954, at byte 66779.
  const size_t cut = 66780;
  EXPECT_EQ(out[0].JSON(), buildFunctionCallOutputItem("call_1", big.substr(0, cut) + notice(16700, 2, "call_1", cut)).JSON());
  EXPECT_TRUE(out[1].SameAs(batch[1]));
  EXPECT_EQ(store(), (std::map<std::string, std::string>{{"call_1", big}}));
}

TEST_F(PromptBudgetTest, BudgetCases) {
  struct Case {
    const char* name;
    size_t windowBytes;
    std::vector<std::pair<std::string, size_t>> outputs;  // call id, bytes of text
    std::optional<std::string> wantNotice;                // on the first output; nullopt: unchanged
  } cases[] = {
      // The window alone is above S: B = S / 10 = 25840, one result.
      {"full window", 1100000, {{"c1", 120000}}, notice(25840, 1, "c1", 103360)},
      // Empty window: B = 258400 - 5000 = 253400 tokens, met exactly.
      {"exactly the budget", 0, {{"c1", 4 * 253390}, {"c2", 40}}, std::nullopt},
      {"one token over", 0, {{"c1", 4 * 253391}, {"c2", 40}}, notice(126700, 2, "c1", 506800)},
      // 60 results of 500 tokens are over B = 25840 together, but none is
      // above L (25840 / 60, raised to 500): all stay whole.
      {"many small results", 1100000, manyOutputs(60, 4 * 500), std::nullopt},
  };
  for (const auto& c : cases) {
    SC::window(*agent) = c.windowBytes ? Window{windowItemOfBytes(c.windowBytes)} : Window{};
    SC::currentInstructions(*agent) = "";
    SC::toolDefinitionTokens(*agent) = 0;
    Window batch;
    for (const auto& [id, bytes] : c.outputs) batch.push_back(outputItem(id, std::string(bytes, 'o')));
    const Window out = TL::enforcePromptLengthBudget(*agent, batch);
    ASSERT_EQ(out.size(), batch.size()) << c.name;
    if (!c.wantNotice) {
      for (size_t i = 0; i < out.size(); ++i) EXPECT_TRUE(out[i].SameAs(batch[i])) << c.name;
      continue;
    }
    EXPECT_TRUE(outputOf(out[0]).ends_with(*c.wantNotice)) << c.name << ": " << outputOf(out[0]).substr(outputOf(out[0]).size() - 200);
  }
}

TEST_F(PromptBudgetTest, ContentPartOutputsCountNothingAndStayWhole) {
  workedExampleWindow();
  base::OrderedJson image = base::OrderedJson::parse(
      R"({"type":"function_call_output","call_id":"img","output":[{"type":"input_image","image_url":"data:image/png;base64,AAAA"}]})");
  const Window batch = {WindowItem::Built(image), outputItem("call_1", std::string(160000, 'a'))};
  const Window out = TL::enforcePromptLengthBudget(*agent, batch);
  EXPECT_TRUE(out[0].SameAs(batch[0]));
  // Only the text result counts: N = 1, L = B.
  EXPECT_TRUE(outputOf(out[1]).ends_with(notice(33400, 1, "call_1", 133600)));
}

TEST_F(PromptBudgetTest, StoreKeepsTheFirstCompleteText) {
  workedExampleWindow();
  ToolExecutorTestAccess::resultStore(agent->Executor())["call_1"] = "the complete text stored by the per-result cut";
  TL::enforcePromptLengthBudget(*agent, {outputItem("call_1", std::string(160000, 'a')), outputItem("call_2", "x")});
  EXPECT_EQ(store().at("call_1"), "the complete text stored by the per-result cut");
}

TEST_F(PromptBudgetTest, MultiByteTextIsNeverCutInsideACharacter) {
  workedExampleWindow();
  std::string big;
  while (big.size() < 160002) big += "\xe6\x97\xa5";  // 日, three bytes
  const Window out =
      TL::enforcePromptLengthBudget(*agent, {outputItem("call_1", big), outputItem("call_2", std::string(40, 's'))});
  // 66800 falls inside a character; the cut moves back to its first byte.
  const size_t cut = 66798;
  EXPECT_EQ(outputOf(out[0]), big.substr(0, cut) + notice(16700, 2, "call_1", cut));
  EXPECT_TRUE(base::ValidUTF8(outputOf(out[0])));
}

TEST_F(PromptBudgetTest, NoBudgetWithoutATokenizer) {
  workedExampleWindow();
  const Window batch = {outputItem("call_1", std::string(400000, 'a'))};
  SC::tokenizer(*agent) = nullptr;
  EXPECT_TRUE(TL::enforcePromptLengthBudget(*agent, batch)[0].SameAs(batch[0]));
}

// ---- paging ----

TEST_F(PromptBudgetTest, PagingAMegabyteRebuildsItExactly) {
  // Lines of varying length with two-, three- and four-byte characters.
  std::string text;
  for (int i = 0; text.size() < (1 << 20); ++i) {
    text += "line " + std::to_string(i) + " ";
    for (int k = 0; k < i % 37; ++k) text += k % 3 == 0 ? "\xc3\xa9" : k % 3 == 1 ? "\xe6\x97\xa5" : "\xf0\x9f\x99\x82";
    if (i % 11 != 0) text += '\n';
  }
  ToolExecutorTestAccess::resultStore(agent->Executor())["big"] = text;

  const int64_t pageSize = 100000;  // what read_tool_result asks for
  std::string rebuilt;
  int64_t offset = 0;
  int pages = 0;
  while (true) {
    ToolResultPage page = agent->Executor().GetToolResultPage("big", offset, pageSize);
    ASSERT_TRUE(page.found);
    ASSERT_EQ(page.total, static_cast<int64_t>(text.size()));
    if (page.text.empty()) break;
    ASSERT_LE(static_cast<int64_t>(page.text.size()), pageSize);
    EXPECT_TRUE(base::ValidUTF8(page.text)) << "page at " << offset;
    if (offset + static_cast<int64_t>(page.text.size()) < page.total) {
      EXPECT_EQ(page.text.back(), '\n') << "page at " << offset;
    }
    rebuilt += page.text;
    offset += static_cast<int64_t>(page.text.size());
    ++pages;
  }
  EXPECT_EQ(rebuilt, text);
  EXPECT_GE(pages, 11);
}

TEST_F(PromptBudgetTest, PageEdges) {
  ToolExecutorTestAccess::resultStore(agent->Executor())["lf"] = "\nabcdefgh";
  ToolExecutorTestAccess::resultStore(agent->Executor())["mb"] = "ab\xe6\x97\xa5\xe6\x97\xa5";
  ToolExecutorTestAccess::resultStore(agent->Executor())["two"] = "one\ntwo\nthree";
  struct Case {
    std::string id;
    int64_t offset, limit;
    std::string text;
    int64_t total;
    bool found;
  } cases[] = {
      {"missing", 0, 10, "", 0, false},
      {"lf", 9, 10, "", 9, true},     // offset at the total
      {"lf", 50, 10, "", 9, true},    // beyond it
      {"lf", 0, 4, "\nabc", 9, true},  // the only line feed is the first byte
      {"two", 0, 10, "one\ntwo\n", 13, true},
      {"two", 8, 10, "three", 13, true},  // the last page is not shortened
      {"mb", 0, 4, "ab", 8, true},        // the end falls inside a character
      {"mb", 2, 1, "\xe6\x97\xa5", 8, true},  // a limit smaller than one character
      {"mb", 2, 6, "\xe6\x97\xa5\xe6\x97\xa5", 8, true},
  };
  for (const auto& c : cases) {
    ToolResultPage page = agent->Executor().GetToolResultPage(c.id, c.offset, c.limit);
    EXPECT_EQ(page.text, c.text) << c.id << " " << c.offset << " " << c.limit;
    EXPECT_EQ(page.total, c.total) << c.id;
    EXPECT_EQ(page.found, c.found) << c.id;
  }
}

TEST_F(PromptBudgetTest, SummaryModelIsTheSmallestThatHoldsTheText) {
  struct Case {
    int64_t budget;
    std::string want;
  } cases[] = {
      {150000, "claude-haiku-4-5"},      // needs 195000; window 200000
      {160000, "claude-sonnet-4-6-1m"},  // needs 208000; window 1000000
      {800000, "gpt-5"},                 // needs 1040000: none holds it
  };
  for (const auto& c : cases) EXPECT_EQ(agent->Choice().ModelForTokenBudget(c.budget), c.want) << c.budget;

  SC::cfg(*agent) = nullptr;
  EXPECT_EQ(agent->Choice().ModelForTokenBudget(10), "gpt-5");
}

}  // namespace
}  // namespace vorlan::agent
