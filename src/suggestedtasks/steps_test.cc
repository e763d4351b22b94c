/*
 * Pins down the text steps of suggested tasks one at a time, with literal inputs and no model. The
 * word tests come first because the later ones rest on them: stems feed word sets, word sets feed
 * the similarity check, and near-repetition is what the filters remove. The parsing test covers
 * the way back from a model's answer to tasks, and the last test the way from a saved window to
 * prompt text. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "agent/window/window_items.h"
#include "suggestedtasks/suggestedtasks.h"

namespace vorlan::suggestedtasks {
namespace {

using agent::WindowItem;

// A stem need not be a word: "goes" gives "goe" and "caches" gives "cach". What counts is that
// related forms meet, as "added" and "adding" do at "add". "used", "ring", "bus" and "class" pin
// the other side: they end like inflected forms but must come back whole.
TEST(SuggestedTasksStepsTest, StemWord) {
  const std::pair<const char*, const char*> cases[] = {
      {"bed", "bed"},     {"flies", "fly"},   {"boxes", "box"},  {"goes", "goe"},    {"class", "class"},
      {"tests", "test"},  {"added", "add"},   {"used", "used"},  {"adding", "add"},  {"ring", "ring"},
      {"parser", "parser"}, {"caches", "cach"}, {"bus", "bus"},
  };
  for (const auto& [word, stem] : cases) EXPECT_EQ(stemWord(word), stem) << word;
}

TEST(SuggestedTasksStepsTest, SignificantWordsAndSimilarity) {
  // "for" and "the" carry no meaning and drop out. The result is a set, so this phrase and the
  // reordered one below come out equal.
  EXPECT_EQ(significantWords("adding tests for the parser"), (std::set<std::string>{"add", "test", "parser"}));
  EXPECT_EQ(significantWords("add parser tests"), (std::set<std::string>{"add", "test", "parser"}));
  // Brackets, quotes and commas around a word go, case is folded, and the lone letters x and i
  // leave nothing behind.
  EXPECT_EQ(significantWords("(The) [API]! x \"Fixes\", i WE"), (std::set<std::string>{"api", "fix"}));
  // Case folding has to reach beyond ASCII, or É and é would count as different words.
  EXPECT_EQ(significantWords("ÉCOLE"), (std::set<std::string>{"école"}));

  // The two numbered rows sit on either side of kSimilarityThreshold, 0.45: 4 shared words of 9 is
  // 0.444, 5 of 11 is 0.4545. The divisor is the size of a set, not of the union, which would give
  // 5/17 and turn the second row false.
  const struct {
    const char* a;
    const char* b;
    bool similar;
  } cases[] = {
      {"adding tests for the parser", "add parser tests", true},
      {"the a an", "the a an", false},  // no significant word
      {"w1 w2 w3 w4 w5 w6 w7 w8 w9", "w1 w2 w3 w4 x1 x2 x3 x4 x5", false},               // 4/9
      {"w1 w2 w3 w4 w5 w6 w7 w8 w9 wa wb", "w1 w2 w3 w4 w5 x1 x2 x3 x4 x5 x6", true},    // 5/11
      {"refactor login", "refactor the login page and the session store", true},        // 2 of the smaller 2
      {"Write release notes", "Fix the flaky login test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSemanticallyTooSimilar(c.a, c.b), c.similar) << c.a << " | " << c.b;

  // Newline, "!", ";" and "." each end a sentence. Pieces are trimmed, and the blank ones at the
  // end are left out.
  EXPECT_EQ(splitSentences("a\nb! c; d. e.  \n\n"), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

// The filters run as a chain, each on what the one before left: four tasks become three, then two,
// then one. Changing an early input therefore shifts the indexes checked further down.
TEST(SuggestedTasksStepsTest, Filters) {
  std::vector<SuggestedTask> tasks = {{"Add parser tests", "Add tests for the parser", "t"},
                                      {"Parser tests", "Adding tests to the parser", "t"},
                                      {"Fix login", "Fix the login redirect", "t"},
                                      {"Docs", "Document the CLI", "t"}};
  // The first two tasks word the same job differently; their prompts both reduce to add, parser
  // and test.
  auto kept = dedupeGeneratedTasks(tasks);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].Title, "Add parser tests") << "the first of two similar tasks wins";
  // The DONE line shares login and redirect with the login task, so that task goes. The other two
  // have no counterpart in the summary.
  kept = filterTasksAgainstSummary(kept, "Recent work:\n- DONE: fixed the login redirect bug; release next week");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].Title, "Docs");
  // The titles "Docs" and "Document CLI" share no word. The common words stand in the kept task's
  // prompt, so comparing titles alone would miss this repeat.
  kept = filterTasksAgainstPrevious(kept, {{"Document CLI", "Write the CLI documentation", ""}});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Title, "Add parser tests");
  EXPECT_EQ(dedupeGeneratedTasks({tasks[0]}).size(), 1u);
}

TEST(SuggestedTasksStepsTest, ParseAnswer) {
  // Five elements go in and three come out. The blank prompt and the null are passed over without
  // failing the list, keys match in any case, unknown keys are ignored, and of two equal keys the
  // later one counts.
  auto tasks = parseSuggestedTasksResponse(R"(Here you go:
```json
[{"Title": " Fix the flaky login test now ", "PROMPT": " Fix it ", "extra": 1},
 {"title": "", "prompt": "Write the migration guide for version three"},
 {"title": "No prompt", "prompt": "  "},
 null,
 {"title": "x", "title": "Later wins", "prompt": "p", "icon": "bug"}]
```
Thanks!)");
  ASSERT_TRUE(tasks) << tasks.error().Message();
  ASSERT_EQ(tasks->size(), 3u);
  // Six words are cut to the first four, the limit kMaxTitleWords sets.
  EXPECT_EQ((*tasks)[0].Title, "Fix the flaky login");
  EXPECT_EQ((*tasks)[0].Prompt, "Fix it");
  EXPECT_EQ((*tasks)[0].Icon, "sparkles");
  // With a blank title, the first four words of the prompt stand in for it.
  EXPECT_EQ((*tasks)[1].Title, "Write the migration guide");
  EXPECT_EQ((*tasks)[2].Title, "Later wins");
  EXPECT_EQ((*tasks)[2].Icon, "bug");

  // Blank text and a fence with nothing in it are told apart from bad JSON by their own message.
  for (const char* empty : {"   ", "```json\n```", "``` ```"}) {
    auto e = parseSuggestedTasksResponse(empty);
    ASSERT_FALSE(e) << empty;
    EXPECT_EQ(e.error().Message(), "empty response");
  }
  // Here the whole answer fails: an object instead of a list, a number as an element, a number as
  // a title, and a closing fence without an opening one, which stays in the text and spoils the
  // JSON.
  for (const char* bad : {R"({"title":"a","prompt":"b"})", R"([1])", R"([{"title":5,"prompt":"b"}])",
                          "[{\"title\":\"a\"}] ```"}) {
    EXPECT_FALSE(parseSuggestedTasksResponse(bad)) << bad;
  }
  // A lone fence is no pair, so the text comes back untouched.
  EXPECT_EQ(stripMarkdownFence("one ``` fence only"), "one ``` fence only");
  EXPECT_EQ(stripMarkdownFence("``` [1] ```"), "[1]");
  // The first pair wins and later ones are ignored; the language tag and the surrounding blanks go
  // too.
  EXPECT_EQ(stripMarkdownFence("a ```json\n [2]\n``` b ```c```"), "[2]");
  EXPECT_EQ(normalizeTitle("  one\ttwo  three\nfour five six "), "one two three four");
}

// Wraps raw JSON strings as window items, unchanged and in the given order, so the last argument
// is the newest item.
agent::WindowSavePayload windowOf(std::vector<std::string> items) {
  agent::WindowSavePayload p;
  for (auto& s : items) p.Window.push_back(WindowItem::Verbatim(std::move(s)));
  return p;
}

TEST(SuggestedTasksStepsTest, ConversationTranscript) {
  EXPECT_EQ(buildConversationTranscript(nullptr), "");
  // Five of these eleven items yield a line. The system message, the reasoning, the call and its
  // output, the item with no role and the one whose content is an object must vanish silently.
  auto p = windowOf({
      R"({"role":"system","content":"You are a bot"})",
      R"({"role":" user ","content":"  Fix the tests "})",
      R"({"type":"reasoning","summary":[{"type":"summary_text","text":"hidden"}]})",
      R"({"type":"function_call","call_id":"c","name":"run","arguments":"{}"})",
      R"({"type":"function_call_output","call_id":"c","output":"ran"})",
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Do"},{"type":"output_text","text":"ne"}]})",
      R"({"role":"user","content":[{"type":"input_text","text":"a"},{"type":"input_image","image_url":"x"},{"type":"input_text","text":"b"}]})",
      R"({"role":"developer","content":"Be brief"})",
      R"({"type":"message","content":"no role"})",
      R"({"role":"user","content":[{"type":"refusal","text":"r"},{"type":"other","text":"o"}]})",
      R"({"role":"user","content":{"text":"object"}})",
  });
  // Text parts join with nothing between them, so "Do" and "ne" make "Done" and the image between
  // a and b leaves no gap. A role other than user or assistant keeps its own spelling.
  EXPECT_EQ(buildConversationTranscript(&p), "User: Fix the tests\nAssistant: Done\nUser: ab\ndeveloper: Be brief\nUser: r");

  // One line longer than the whole budget: the older line is lost, but the newest is kept uncut.
  const std::string longText(13000, 'z');
  auto alone = windowOf({R"({"role":"user","content":"older"})", R"({"role":"assistant","content":")" + longText + "\"}"});
  EXPECT_TRUE(buildConversationTranscript(&alone) == "Assistant: " + longText);

  // Each line costs its characters plus one: "User: " + 5994 é is 6001 with
  // the newline, two of them 12002 > 12000, so only the newest stays.
  std::string e5994;
  for (int i = 0; i < 5994; ++i) e5994 += "é";
  const std::string line = R"({"role":"user","content":")" + e5994 + "\"}";
  auto budget = windowOf({line, line});
  // size() counts bytes while the budget counts characters: é is one character but two bytes,
  // hence the factor 2 after the six bytes of "User: ".
  EXPECT_EQ(buildConversationTranscript(&budget).size(), 6 + 2 * 5994u);
  // substr also counts bytes, so 4 takes off two é. A total equal to the budget still fits.
  const std::string e5992 = e5994.substr(4);  // 5999 with the newline: 12000 in all
  auto fits = windowOf({R"({"role":"user","content":")" + e5992 + "\"}", line});
  EXPECT_EQ(buildConversationTranscript(&fits).size(), 6 + 2 * 5992u + 1 + 6 + 2 * 5994u);

  EXPECT_EQ(parseResumeContent(R"("plain")"), "plain");
  EXPECT_EQ(parseResumeContent(R"([{"type":"text","text":"x"},{"type":"output_image"},{"type":"output_text","text":"y"}])"),
            "xy");
  // Empty input and JSON that is neither string nor list both give an empty string, not an error.
  EXPECT_EQ(parseResumeContent(""), "");
  EXPECT_EQ(parseResumeContent("42"), "");
  EXPECT_EQ(buildSuggestedTasksConversations({"t1", "t2"}),
            "Recent conversations:\n\nConversation 1:\nt1\n\nConversation 2:\nt2\n");
}

}  // namespace
}  // namespace vorlan::suggestedtasks
