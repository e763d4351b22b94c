// Reading the model's answers, the state message and the choice of system
// prompt.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "browseruse/agent.h"
#include "browseruse/fake_browser.h"
#include "browseruse/prompts/prompts.h"
#include "testing/temp_dir.h"

namespace vorlan::browseruse {
namespace {

using testfixture::FakeAnswer;
using testfixture::FakeBrowser;

// One answer with the memory and action names expected from it. Where the answer cannot be read as
// an AgentOutput, memory is the trimmed answer itself and actions is empty.
struct ParseCase {
  std::string name;
  std::string answer;
  std::string memory;
  std::vector<std::string> actions;  // names in order
};

// Serves two tests: the table test checks the exact results, and the random test uses the answers
// as seeds. A new case therefore widens both.
std::vector<ParseCase> parseCases() {
  return {
      {"fenced json with a newline before the closing fence",
       "```json\n{\"memory\": \"m\", \"action\": [{\"click\": {\"index\": 3}}]}\n```", "m", {"click"}},
      {"prose around the object", "Sure! Here it is: {\"memory\": \"m\", \"action\": [{\"go_back\": {}}]} Hope it helps.",
       "m", {"go_back"}},
      {"two objects: the first one counts",
       "{\"memory\": \"first\", \"action\": [{\"wait\": {}}]} {\"memory\": \"second\", \"action\": []}", "first", {"wait"}},
      {"braces and escaped quotes inside strings",
       R"({"memory": "saw {x} and \"}\" here", "action": [{"done": {"text": "a } b"}}]})", "saw {x} and \"}\" here",
       {"done"}},
      {"cut after the first action element", R"({"memory": "m", "action": [{"click": {"index": 1}})", "m", {"click"}},
      {"action as an object becomes the memory", R"({"memory": "m", "action": {"click": {"index": 1}}})",
       R"({"memory": "m", "action": {"click": {"index": 1}}})", {}},
      {"capitalised Action", R"({"Memory": "m", "Action": [{"scroll": {"down": true}}]})", "m", {"scroll"}},
      {"an element with a click and a scroll", R"({"memory": "m", "action": [{"click": {"index": 2}, "scroll": {}}]})",
       "m", {"click", "scroll"}},
      {"a string parameter value", R"({"memory": "m", "action": [{"go_back": "now"}]})", "m", {"go_back"}},
      {"plain prose", "  I cannot find the page.  ", "I cannot find the page.", {}},
      {"a number where a string belongs", R"({"memory": 5, "action": []})", R"({"memory": 5, "action": []})", {}},
      {"an action element that is not an object", R"({"memory": "m", "action": ["click"]})",
       R"({"memory": "m", "action": ["click"]})", {}},
      {"an empty object", "{}", "", {}},
  };
}

// Compares only the memory and the names of the actions, in order; the parameters are checked in
// the next test.
TEST(ParseAgentOutputTest, Table) {
  for (const auto& c : parseCases()) {
    SCOPED_TRACE(c.name);
    AgentOutput out = parseAgentOutput(c.answer);
    EXPECT_EQ(out.Memory, c.memory);
    std::vector<std::string> names;
    for (const auto& a : out.Actions) names.push_back(a.Name);
    EXPECT_EQ(names, c.actions);
  }
}

// Covers the text fields and the parameters, which keep their JSON types: a number, a string and a
// boolean.
TEST(ParseAgentOutputTest, ParametersAndFields) {
  AgentOutput out = parseAgentOutput(
      R"({"thinking": "t", "evaluation_previous_goal": "e", "memory": "m", "next_goal": "n",
          "action": [{"input": {"index": 4, "text": "hi", "clear": false}}, {"go_back": null}]})");
  EXPECT_EQ(out.Thinking, "t");
  EXPECT_EQ(out.EvaluationPreviousGoal, "e");
  EXPECT_EQ(out.NextGoal, "n");
  ASSERT_EQ(out.Actions.size(), 2u);
  EXPECT_EQ(out.Actions[0].Parameters["index"], 4);
  EXPECT_EQ(out.Actions[0].Parameters["text"], "hi");
  EXPECT_EQ(out.Actions[0].Parameters["clear"], false);
  // The null given for go_back still yields an action, and its parameters are an empty object and
  // not null.
  EXPECT_TRUE(out.Actions[1].Parameters.is_object());
  EXPECT_TRUE(out.Actions[1].Parameters.empty());
  // The string value case leaves the parameters empty, not failed.
  AgentOutput s = parseAgentOutput(R"({"action": [{"go_back": "now"}]})");
  ASSERT_EQ(s.Actions.size(), 1u);
  EXPECT_TRUE(s.Actions[0].Parameters.empty());
  // Exact key first, then case-insensitive.
  AgentOutput k = parseAgentOutput(R"({"MEMORY": "upper", "memory": "exact"})");
  EXPECT_EQ(k.Memory, "exact");
}

// In the second case the last fence stands in the trailing text, so cutting there leaves the
// middle one in place; the brace scan then ends the result at the object. The third case is cut
// short and comes back unclosed, since closing it is the work of balanceJSONDelimiters.
TEST(ExtractJSONTest, FencesAndObjects) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"```json\n{\"a\": 1}\n```", "{\"a\": 1}"},
      {"```\n{\"a\": 1}\n```\ntrailing ``` text", "{\"a\": 1}"},
      {"```json\n{\"a\": {\"b\": 2}", "{\"a\": {\"b\": 2}"},
      {"no braces here", "no braces here"},
      {"x {\"s\": \"\\\\\"} y", "{\"s\": \"\\\\\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractJSON(c.in), c.want) << c.in;
}

// Besides the plain cut, this holds that delimiters inside strings do not count, also after an
// escaped quote, and that stray closers are ignored: in "]]}{" only the last brace is open. The
// last line fixes the order by count, two brackets and then two braces, whatever the nesting.
TEST(BalanceJSONDelimitersTest, ClosesBracketsThenBraces) {
  EXPECT_EQ(balanceJSONDelimiters(R"({"a": [{"b": 1})"), R"({"a": [{"b": 1}]})");
  EXPECT_EQ(balanceJSONDelimiters(R"({"a": "[{"})"), R"({"a": "[{"})");
  EXPECT_EQ(balanceJSONDelimiters(R"({"a": "\"[{")"), R"({"a": "\"[{")"
                                                        "}");
  EXPECT_EQ(balanceJSONDelimiters("{}"), "{}");
  EXPECT_EQ(balanceJSONDelimiters("]]}{"), "]]}{}");
  EXPECT_EQ(balanceJSONDelimiters("{[{["), "{[{[]]}}");
}

// Truncations and byte mutations of the table's answers: reading never
// crashes and never fails (run under ASan, this also checks every index).
TEST(ParseAgentOutputTest, SeededRandomInputsNeverCrash) {
  // The fixed seed and the plain remainders give the same inputs on every run, so a failure can be
  // repeated. Adding or reordering table cases changes the sequence.
  std::mt19937 rng(20261216);
  // The delimiters, quotes and backslashes drive the scanners' states. The last three bytes are a
  // whole two-byte character and a lone lead byte, so edits can also make invalid UTF-8.
  const std::string alphabet = "{}[]\"\\:,` json\n\xc3\xa9\xe2";
  std::vector<std::string> seeds;
  for (const auto& c : parseCases()) seeds.push_back(c.answer);
  for (int round = 0; round < 4000; ++round) {
    std::string s = seeds[rng() % seeds.size()];
    // About half of the inputs are cut. The remainder is below the size, so the text always gets
    // shorter and may become empty.
    if (!s.empty() && rng() % 2) s.resize(rng() % s.size());
    const int edits = static_cast<int>(rng() % 6);
    // An erase can empty the text, and the size check then ends the loop before a remainder by
    // zero is taken.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: s.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        default: s.erase(at, 1); break;
      }
    }
    AgentOutput out = parseAgentOutput(s);
    // Whatever the damage to the answer, code that runs an action can look up parameters by name,
    // as they are an object each time.
    for (const auto& a : out.Actions) EXPECT_TRUE(a.Parameters.is_object());
    (void)extractJSON(s);
    (void)balanceJSONDelimiters(s);
  }
}

// Binary mode keeps the bytes as stored, which the exact comparison needs. A file that cannot be
// opened gives an empty string, so a missing golden file shows up as a mismatch.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Connects a session with its own file directory to the fake browser and hands it to an agent, so
// that each test only sets the history, the files and the read state.
class StateMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.ok());
    session_ = NewBrowserSession(fake_.url());
    auto fs = FileSystem::New(dir_);
    ASSERT_TRUE(fs.has_value());
    // The session's file system is replaced by one in the temporary directory, so the file list
    // holds only what a test writes.
    session_->SetFileSystem(std::move(*fs));
    ASSERT_TRUE(session_->Connect(base::Context::Background()).has_value());
    base::Json payload{{"url", "http://site/page"},
                       {"title", "Page"},
                       {"text", "Hello world"},
                       {"elements", base::Json::array({base::Json{{"selector", "body > a:nth-of-type(1)"},
                                                                  {"tag", "a"},
                                                                  {"text", "Home"},
                                                                  {"depth", 1},
                                                                  {"attrs", base::Json::object()},
                                                                  {"rect", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}}}})}};
    // The handler takes its own copy of payload, because it is still called after SetUp has
    // returned. Scripts are told apart by their text: one that mentions nth-of-type gets the page
    // as a JSON string, and any other gets true.
    fake_.On("Runtime.evaluate", [payload](const base::Json& p) {
      const std::string e = p["expression"];
      if (e.find("nth-of-type") != std::string::npos) {
        return FakeAnswer{{{"result", {{"type", "string"}, {"value", payload.dump()}}}}};
      }
      return FakeAnswer{{{"result", {{"value", true}}}}};
    });
    ASSERT_TRUE(session_->GetBrowserStateSummary(base::Context::Background(), false).has_value());
    agent_.task = "Find the home page";
    agent_.maxSteps = 10;
    // The agent gets a plain pointer, and the fixture stays the owner of the session.
    agent_.session = session_.get();
  }

  // The order of the members matters. dir_ is built from tmp_, and destruction runs backwards: the
  // agent goes first, then the session, which closes its connection while the fake browser and the
  // directory still exist.
  FakeBrowser fake_;
  vorlan::testing::TempDir tmp_{"state-message"};
  const std::string dir_ = tmp_.Str();
  std::unique_ptr<BrowserSession> session_;
  Agent agent_;
};

// Fills every optional section at once, so the golden file fixes their order and wording byte for
// byte. A change to the text in buildStateMessage needs the golden file changed with it.
TEST_F(StateMessageTest, MatchesTheGoldenFile) {
  // The first record has no action output and the second has two lines, so the message is built
  // both without and with the "Action Results" part.
  agent_.history.push_back(stepRecord{1, "Started", "On the start page", "Open the menu", {}});
  agent_.history.push_back(
      stepRecord{2, "Menu opened", "Menu has 3 links", "Click Home", {"click: Clicked element 1", "scroll error: boom"}});
  std::string todo = "# Plan\n";
  while (todo.size() < 2500) todo += "- [ ] a step of the plan\n";
  todo.resize(2500);
  ASSERT_TRUE(session_->GetFileSystem()->WriteFile("todo.md", todo, false, false, false).has_value());
  ASSERT_TRUE(session_->GetFileSystem()->WriteFile("results.md", "r", false, false, false).has_value());
  agent_.lastReadState = "The extracted price is 12 EUR.";
  const std::string got = agent_.buildStateMessage(2, true);
  const std::string golden = std::string(VORLAN_TEST_SOURCE_DIR) + "/testdata/state_message.golden";
  EXPECT_EQ(got, readFile(golden));
}

// The counterpart of the golden test: each optional section that has nothing to show must be
// absent, tags included.
TEST_F(StateMessageTest, EmptyHistoryBlankTodoAndScreenshotReadState) {
  ASSERT_TRUE(session_->GetFileSystem()->WriteFile("todo.md", "  \n\t", false, false, false).has_value());
  agent_.lastReadState = "screenshot";
  const std::string got = agent_.buildStateMessage(0, false);
  EXPECT_TRUE(got.starts_with("<agent_history>\n</agent_history>\n<agent_state>\n")) << got;
  EXPECT_EQ(got.find("<todo_contents>"), std::string::npos);
  EXPECT_EQ(got.find("<read_state>"), std::string::npos);
  EXPECT_EQ(got.find("<browser_vision>"), std::string::npos);
  EXPECT_NE(got.find("<file_system>\nFiles: todo.md\n</file_system>\n"), std::string::npos);
  EXPECT_NE(got.find("Step 1 of 10\n"), std::string::npos);
  // A read state cut inside a character stays valid UTF-8.
  agent_.lastReadState = std::string(1999, 'a') + "\xc3\xa9";
  const std::string cut = agent_.buildStateMessage(0, false);
  // The text is 1999 + 2 = 2001 bytes, and a cut at 2000 would split the last character. The whole
  // character goes, which leaves 1999 bytes before the mark.
  EXPECT_NE(cut.find("<read_state>\n" + std::string(1999, 'a') + "...<truncated>\n</read_state>\n"), std::string::npos);
}

// Each row takes the path of SystemPrompt's callers in small: the flags come from the model name
// and go into the choice together with the style. The two Anthropic flash files differ only in
// word order, so the opus, haiku and sonnet rows keep them from being swapped.
TEST(SelectPromptTest, ModelAndStyleTable) {
  struct Case {
    std::string model, style, want;
  } cases[] = {
      {"gpt-4.1-mini", "", "system_prompt.md"},
      {"gpt-4.1-mini", "default", "system_prompt.md"},
      {"gpt-4.1-mini", "flash", "system_prompt_flash.md"},
      {"gpt-4.1-mini", "no_thinking", "system_prompt_no_thinking.md"},
      {"CLAUDE-OPUS-4.5", "flash", "system_prompt_anthropic_flash.md"},
      {"claude-haiku-4-5", "flash", "system_prompt_anthropic_flash.md"},
      {"claude-sonnet-4.5", "flash", "system_prompt_flash_anthropic.md"},
      {"anthropic/claude-3", "no_thinking", "system_prompt_no_thinking.md"},
      {"browser-use/claude-opus-4.5", "flash", "system_prompt_browser_use_flash.md"},
      {"browser_use-llm", "no_thinking", "system_prompt_browser_use_no_thinking.md"},
      {"bu-Browser-Use-1", "", "system_prompt_browser_use.md"},
      {"claude-opus-4.5", "Flash", "system_prompt.md"},  // styles compare exactly
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selectPromptName(c.style, DetectAnthropicModel(c.model), DetectBrowserUseModel(c.model), c.model), c.want)
        << c.model << " / " << c.style;
  }
  EXPECT_FALSE(DetectAnthropic45Model(""));
  EXPECT_FALSE(DetectAnthropic45Model("claude-opus-4"));
  EXPECT_TRUE(DetectAnthropic45Model("x-HAIKU-4-5"));
  EXPECT_TRUE(DetectAnthropicModel("Anthropic.Claude"));
  // The name counts only with its hyphen or underscore; written as one word it is not detected.
  EXPECT_FALSE(DetectBrowserUseModel("browseruse"));
}

// Loads the real prompt through SystemPrompt and looks for the sentence that carries the limit, so
// it also fails when that wording changes.
TEST(SystemPromptTest, FillsTheActionLimit) {
  auto three = SystemPrompt("", 3, false, false, "gpt-4.1-mini");
  ASSERT_TRUE(three.has_value());
  EXPECT_NE(three->find("a maximum of 3 actions per step"), std::string::npos);
  // The placeholder must be gone everywhere, not just in the sentence found above.
  EXPECT_EQ(three->find("{max_actions}"), std::string::npos);
  // Doubled braces reach the model as written.
  EXPECT_NE(three->find("<step_{{step_number}}>"), std::string::npos);
  // Zero is raised to one before the prompt is filled in.
  auto zero = SystemPrompt("", 0, false, false, "gpt-4.1-mini");
  ASSERT_TRUE(zero.has_value());
  EXPECT_NE(zero->find("a maximum of 1 actions per step"), std::string::npos);
}

}  // namespace
}  // namespace vorlan::browseruse
