// The naming, commit and summary entries: their defaults, the contents their
// callers and models rely on, and the typed renders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "prompts/commit_naming.h"
#include "prompts/entries.h"
#include "prompts/prompts.h"

namespace vorlan::prompts {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Renders the naming, commit and summary prompts and checks the text by substring, order, count
// and ending, never against a stored full copy, so wording can change as long as the checked
// pieces stay. Rendered turns a result into plain text and records a failure on an error;
// ExpectInOrder and CountOf then search that text. Some tests go by entry id, others call an
// entry's own typed or map render, and one test ties these routes together. Each test builds its
// own variables and shares no state, so they can run in any order.
size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) n++;
  return n;
}

// Every needle in order, each after the previous one.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& needles, const std::string& label) {
  // End of the previous match, where the next search starts; a needle that occurs only before this
  // point counts as missing.
  size_t at = 0;
  for (const std::string& n : needles) {
    size_t found = text.find(n, at);
    EXPECT_NE(found, std::string::npos) << label << ": \"" << n << "\" missing or out of order";
    // One miss ends the walk: with no position to go on from, the later needles would only report
    // failures that follow from the first.
    if (found == std::string::npos) return;
    // Moving past the whole needle makes a repeated one need its own occurrence. The
    // suggestedTasks row ends in "DONE: " after "DONE: dark mode", so that prefix must show up
    // again later in the text, not just in the conversations.
    at = found + n.size();
  }
}

// A failed render is recorded but does not stop the test: the caller gets an empty string, so its
// own content checks fail as well. The message is streamed only on failure, so error() is not
// called on a success.
std::string Rendered(std::string_view id, const base::OrderedJson* vars = nullptr) {
  auto text = Render(id, vars);
  EXPECT_TRUE(text) << id << ": " << text.error().Message();
  return text ? *text : std::string();
}

// Defaults are compared as parsed JSON, so spacing in the entry's string does not matter, but a
// key with null is not the same as a missing key: {"prefix": null} would not match {}.
TEST(NamingPrompts, DefaultsAreExactlyTheEntriesOwn) {
  struct Case {
    const Entry& entry;
    const char* defaults;
  } cases[] = {
      {planNaming::TheEntry(), "{}"},
      {branchNaming::TheEntry(), R"({"customInstruction": null, "prefix": null})"},
      {sessionNaming::TheEntry(), "{}"},
      {createCommitNameFromConversation::TheEntry(), R"({"customInstruction": null})"},
      {nameCommitFromDiff::TheEntry(), R"({"customInstruction": null})"},
      {contextSummary::TheEntry(), "{}"},
      {contextSummaryShort::TheEntry(), "{}"},
      {suggestedTasks::TheEntry(), "{}"},
      {suggestedTasksSummary::TheEntry(), "{}"},
  };
  for (const auto& c : cases) {
    auto got = base::ParseOrderedJSON(c.entry.defaults);
    ASSERT_TRUE(got) << c.entry.id;
    EXPECT_EQ(*got, *base::ParseOrderedJSON(c.defaults)) << c.entry.id;
    EXPECT_TRUE(c.entry.partials.empty()) << c.entry.id;
  }
}

// What each text must carry; needles of one row appear in this order.
TEST(NamingPrompts, BindingContents) {
  // Values that can be traced in the suggestedTasks row: count 3 gives "exactly 3 objects" and
  // maxTitleWords 4 gives "at most 4 words". The table below keeps pointers to these three
  // objects, so they must outlive it.
  base::OrderedJson tasks = {{"count", 3},
                             {"maxTitleWords", 4},
                             {"conversations", "Conversation summary:\nDONE: dark mode"},
                             {"previousTasks", "Previously suggested:\n- theme toggle"}};
  base::OrderedJson summary = {{"transcript", "user: hi"}};
  base::OrderedJson branch = {{"prefix", "alice"}};
  struct Case {
    const char* id;
    const base::OrderedJson* vars;
    std::vector<std::string> inOrder;
  } cases[] = {
      {"planNaming", nullptr,
       {"kebab-case", "lower-case letters and hyphens only", "2 to 5 words", "file extension", "\"plan\"",
        "\"implementation\"", "core feature", "Examples:", "\"filename\"", "```json\n{\"filename\": "}},
      {"branchNaming", &branch,
       {"\"alice/\"", "do not repeat the prefix \"alice\"", "\"name\"", "```json\n{\"name\": ", "concise but descriptive",
        "author", "git"}},
      {"sessionNaming", nullptr,
       {"first request", "3 to 8 words", "sentence case", "Not kebab-case", "main intent", "No quotes, no markdown",
        "punctuation-heavy", "\"Session:\"", "`name_session`"}},
      {"createCommitNameFromConversation", nullptr,
       {"actually made", "Conventional Commits", "chore, fix, feat", "200 characters", "what changed and why",
        "first person", "\"I\"", "the user, the request", "\"this commit\"",
        "verification steps, testing, tooling or environment issues", "never invent", "\"title\" and \"body\""}},
      {"nameCommitFromDiff", nullptr,
       {"git diff", "concise and easily understood", "Conventional Commits", "200 characters", "much shorter",
        "\"message\"", "```json\n{\"message\": "}},
      {"contextSummary", nullptr,
       {"markdown only", "## Goal\n- Exactly 1 bullet", "## Important context\n- 3 to 5 bullets",
        "## Open questions\n- 0 to 2 bullets", "\"- None.\"", "## Immediate next step\n- Exactly 1 bullet",
        "At most 8 bullets", "single line", "latest explicit instructions and corrections",
        "carry-forward context", "still relevant", "No XML tags, no code blocks", "another compaction"}},
      {"contextSummaryShort", nullptr,
       {"The user's original goal: ", "## What was summarised", "## Key context preserved\n1 to 2 bullets",
        "\"- \"", "## Next steps\nExactly 1 bullet", "corrections of the user win", "One line per bullet",
        "No code blocks, no quotes", "\"keep working\"", "conversation supports"}},
      {"suggestedTasks", &tasks,
       {"JSON array of exactly 3 objects", "\"title\", \"prompt\" and \"icon\"", "JSON only", "1. Never suggest work",
        "2. ", "previously suggested", "3. ", "4. ", "debugging artifacts", "5. ", "6. ", "cleanup, documentation",
        "7. \"title\" has at most 4 words", "8. \"prompt\"", "9. \"icon\"", "Lucide", "\"Sparkles\"", "\"Code\"",
        "\"Bug\"", "\"Globe\"", "\"Wrench\"", "\"FileText\"", "\"ClipboardList\"", "\"Network\"",
        "\"MessageSquareText\"", "\"Zap\"", "\"Layers\"", "\"Settings\"", "\"Shield\"", "\"TestTube\"", "\"Database\"",
        "\"GitBranch\"", "Anti-duplication check", "a subset", "a rewording", "a reimplementation",
        "DONE: dark mode", "- theme toggle", "imaginative next steps", "DONE: "}},
      {"suggestedTasksSummary", &summary,
       {"\"DONE: \"", "\"INCOMPLETE: \"", "precisely", "follow-ups", "raw logs, timestamps or debugging artifacts",
        "long quotes or code blocks", "concise", "\nConversation:\nuser: hi\n"}},
  };
  for (const auto& c : cases) ExpectInOrder(Rendered(c.id, c.vars), c.inOrder, c.id);
}

TEST(NamingPrompts, PlanNamingTaskLine) {
  base::OrderedJson empty = {{"userPrompt", ""}};
  EXPECT_THAT(Rendered("planNaming", &empty), HasSubstr("\nThe user's task: \n"));
  base::OrderedJson set = {{"userPrompt", "Add dark mode"}};
  EXPECT_THAT(Rendered("planNaming", &set), HasSubstr("\nThe user's task: Add dark mode\n"));
}

TEST(NamingPrompts, BranchNamingPrefixAndInstruction) {
  const std::string kDefault = "concise but descriptive";
  base::OrderedJson prefixed = {{"prefix", "alice"}};
  const std::string withPrefix = Rendered("branchNaming", &prefixed);
  // Exactly two: once in "alice/" and once in the warning against repeating it. A third would mean
  // the prefix has got into other wording, such as an example.
  EXPECT_EQ(CountOf(withPrefix, "alice"), 2u);
  EXPECT_THAT(withPrefix, HasSubstr("\"alice/\""));
  EXPECT_THAT(withPrefix, HasSubstr("do not repeat the prefix"));
  EXPECT_THAT(withPrefix, HasSubstr(kDefault));

  // Absent, empty and null prefixes must all drop both mentions of a prefix. A template that
  // tested only for presence would print a lone "/" for the empty one.
  for (const base::OrderedJson& unset : {base::OrderedJson::object(), base::OrderedJson{{"prefix", ""}},
                                         base::OrderedJson{{"prefix", nullptr}}}) {
    const std::string text = Rendered("branchNaming", &unset);
    EXPECT_THAT(text, Not(HasSubstr("/\""))) << unset.dump();
    EXPECT_THAT(text, Not(HasSubstr("repeat the prefix"))) << unset.dump();
    EXPECT_THAT(text, Not(HasSubstr("None"))) << unset.dump();
    EXPECT_THAT(text, HasSubstr(kDefault)) << unset.dump();
  }

  base::OrderedJson custom = {{"customInstruction", "Start with the ticket number."}};
  const std::string text = Rendered("branchNaming", &custom);
  // A custom instruction replaces the default style wording instead of adding to it, and stands
  // last, one blank line after the JSON example.
  EXPECT_THAT(text, Not(HasSubstr(kDefault)));
  EXPECT_THAT(text, EndsWith("```\n\nStart with the ticket number.\n"));
}

// Each typed render is RenderMap of its record's JSON: the field under its
// key when set, nothing when empty.
TEST(NamingPrompts, TypedRendersEqualTheMapRender) {
  const std::string kCustom = "Use the scope \"ui\".";
  struct Case {
    const char* id;
    base::Result<std::string> (*renderMap)(const base::OrderedJson*);
    base::Result<std::string> typedEmpty;
    base::Result<std::string> typedSet;
    const char* key;
    std::string value;
  } cases[] = {
      {"planNaming", &planNaming::RenderMap, planNaming::Render(), planNaming::Render({"Add dark mode"}), "userPrompt",
       "Add dark mode"},
      {"sessionNaming", &sessionNaming::RenderMap, sessionNaming::Render(), sessionNaming::Render({"Fix the lexer"}),
       "userPrompt", "Fix the lexer"},
      {"createCommitNameFromConversation", &createCommitNameFromConversation::RenderMap,
       createCommitNameFromConversation::Render(), createCommitNameFromConversation::Render({kCustom}),
       "customInstruction", kCustom},
      {"nameCommitFromDiff", &nameCommitFromDiff::RenderMap, nameCommitFromDiff::Render(),
       nameCommitFromDiff::Render({kCustom}), "customInstruction", kCustom},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.typedEmpty && c.typedSet) << c.id;
    auto none = c.renderMap(nullptr);
    const base::OrderedJson empty = base::OrderedJson::object();
    auto viaEmpty = c.renderMap(&empty);
    const base::OrderedJson set = {{c.key, c.value}};
    auto viaSet = c.renderMap(&set);
    ASSERT_TRUE(none && viaEmpty && viaSet) << c.id;
    // No record, null variables and an empty object must give one and the same text, so an empty
    // field acts as if its key were not there.
    EXPECT_EQ(*c.typedEmpty, *none) << c.id;
    EXPECT_EQ(*c.typedEmpty, *viaEmpty) << c.id;
    EXPECT_EQ(*c.typedSet, *viaSet) << c.id;
    // Ties the entry's own RenderMap to the lookup by id: both must give the same text.
    EXPECT_EQ(*c.typedSet, Rendered(c.id, &set)) << c.id;
  }

  // An empty record has no custom block; a set one ends the text with it.
  auto diffPlain = nameCommitFromDiff::Render({});
  auto diffCustom = nameCommitFromDiff::Render({kCustom});
  auto convPlain = createCommitNameFromConversation::Render({});
  ASSERT_TRUE(diffPlain && diffCustom && convPlain);
  EXPECT_THAT(*diffPlain, Not(HasSubstr("scope \"ui\"")));
  EXPECT_THAT(*diffPlain, Not(HasSubstr("None")));
  // With no instruction the text stops right after the closing fence and one newline; with one, a
  // blank line, the instruction and a newline follow, so the block brings its own separator.
  EXPECT_THAT(*diffPlain, EndsWith("```\n"));
  EXPECT_THAT(*convPlain, EndsWith("\"title\" and \"body\".\n"));
  EXPECT_THAT(*diffCustom, EndsWith("```\n\n" + kCustom + "\n"));

  // The title text reads no variable: the record changes nothing.
  auto titleEmpty = sessionNaming::Render();
  auto titleSet = sessionNaming::Render({"Fix the lexer"});
  ASSERT_TRUE(titleEmpty && titleSet);
  EXPECT_EQ(*titleEmpty, *titleSet);
}

TEST(NamingPrompts, SuggestedTasksWithoutVariables) {
  const std::string bare = Rendered("suggestedTasks");
  // Unset numbers print as nothing, and the spaces on either side of the slot remain, hence the
  // double space.
  EXPECT_THAT(bare, HasSubstr("JSON array of exactly  objects"));
  EXPECT_THAT(bare, HasSubstr("\"title\" has at most  words"));
  EXPECT_THAT(bare, Not(HasSubstr("None")));

  base::OrderedJson withPrevious = {{"conversations", "CONVERSATIONS"}, {"previousTasks", "PREVIOUS"}};
  base::OrderedJson withoutPrevious = {{"conversations", "CONVERSATIONS"}, {"previousTasks", ""}};
  const std::string a = Rendered("suggestedTasks", &withPrevious);
  const std::string b = Rendered("suggestedTasks", &withoutPrevious);
  EXPECT_THAT(a, HasSubstr("\nCONVERSATIONS\n\nPREVIOUS\n\nRemember:"));
  // The previous tasks bring their own blank line: leaving them empty closes the gap instead of
  // leaving extra blank lines before "Remember:".
  EXPECT_THAT(b, HasSubstr("\nCONVERSATIONS\n\nRemember:"));
  // The bare text and this one differ by the 13 characters of "CONVERSATIONS" and nothing else, so
  // an empty previousTasks adds no stray newline, and the slot for conversations keeps its line
  // even when unset.
  EXPECT_EQ(bare.size() + std::string("CONVERSATIONS").size(), b.size());
}

TEST(NamingPrompts, SuggestedTasksSummaryEndsWithTheTranscript) {
  base::OrderedJson vars = {{"transcript", "user: retry\nassistant: added"}};
  EXPECT_THAT(Rendered("suggestedTasksSummary", &vars), EndsWith("\nConversation:\nuser: retry\nassistant: added\n"));
  // Without a transcript the heading stays and an empty line follows it, so the text still ends in
  // a fixed shape.
  EXPECT_THAT(Rendered("suggestedTasksSummary"), EndsWith("\nConversation:\n\n"));
}

}  // namespace
}  // namespace vorlan::prompts
