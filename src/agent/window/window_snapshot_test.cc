/*
 * Checks the snapshot text, paragraph splitting, token truncation, prompt fitting and the split
 * window against small fixtures. Texts of a wanted token size are built from repeated words, and
 * limits are derived from the tokenizer's own counts rather than fixed numbers, so the expected
 * cuts follow the encoding. The words differ by their first letter, which lets a test tell which
 * paragraph survived or where a chunk begins.
 */
#include "agent/window/window_snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/gostr.h"
#include "base/json.h"

namespace vorlan::agent {
namespace {

WindowItem contextItem(const base::Json& j) { return WindowItem::Verbatim(j.dump()); }

// n words of about one token each, distinct per seed.
std::string contextWords(int n, char seed) {
  std::string out;
  out.reserve(static_cast<std::size_t>(n) * 6);
  for (int i = 0; i < n; ++i) {
    out += ' ';
    out += seed;
    out += "ello";
  }
  return out;
}

// A paragraph of about tokens tokens.
std::string contextParagraph(const tokenizer::Tokenizer& tok, std::size_t tokens, char seed) {
  // Measures the tokens per word on a sample of 100 words; the division rounds down, and the lower
  // bound of 1 prevents a division by zero below. At one token per word, 12000 tokens need 12000
  // words.
  const std::size_t perWord = std::max<std::size_t>(1, tok.CountTokens(contextWords(100, seed)) / 100);
  return contextWords(static_cast<int>(tokens / perWord), seed);
}

TEST(ObserverContextText, ThreeItemFixture) {
  const Window window = {
      buildUserMessageItem("hi", {}, {}),
      contextItem({{"type", "message"}, {"role", "assistant"}, {"content", base::Json::array({{{"type", "output_text"}, {"text", "hello"}}})}}),
      contextItem({{"type", "function_call"}, {"call_id", "c1"}, {"name", "read_file"}, {"arguments", "{}"}}),
  };
  EXPECT_EQ(formatContextWindowSnapshot(window, nullptr),
            "[1] user: hi\n\n[2] assistant: hello\n\n[3] tool_call read_file (call_id=c1): {}");
  auto tok = tokenizer::Tokenizer::New("gpt-5");
  // All items are far below the per-item limit, so a tokenizer must change nothing.
  EXPECT_EQ(formatContextWindowSnapshot(window, tok.get()), formatContextWindowSnapshot(window, nullptr));
}

TEST(ObserverContextText, SkippedRolesKeepTheirNumbers) {
  const Window window = {
      contextItem({{"role", "developer"}, {"content", "rules"}}),
      buildUserMessageItem("go", {}, {}),
      contextItem({{"type", "message"}, {"role", "system"}, {"content", "sys"}}),
      contextItem({{"type", "reasoning"}, {"summary", base::Json::array()}}),
      contextItem({{"type", "function_call_output"}, {"call_id", "c9"}, {"output", base::Json::array({{{"text", "x"}}})}}),
  };
  // Items 1, 3 and 4 are hidden by role or by an empty summary, but the numbers still give the
  // place in the window. The last output is an array, not a string, so its text is empty, and the
  // final trim removes the space after the colon.
  EXPECT_EQ(formatContextWindowSnapshot(window, nullptr), "[2] user: go\n\n[5] tool_result (call_id=c9):");
}

TEST(ObserverContextText, ParagraphsSplitAtEachDoubleBreakFromTheLeft) {
  using Parts = std::vector<std::string_view>;
  const struct {
    std::string_view text;
    Parts parts;
  } cases[] = {
      {"", {""}},
      {"one", {"one"}},
      {"a\n\nb\nc\n\nd", {"a", "b\nc", "d"}},
      {"a\n\n\nb", {"a", "\nb"}},
      {"a\n\n\n\nb", {"a", "", "b"}},
      {"\n\na\n\n", {"", "a", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitParagraphs(c.text), c.parts) << c.text;
}

TEST(ObserverContextText, TruncateToTokensWithoutRoom) {
  auto tok = tokenizer::Tokenizer::New("gpt-5");
  EXPECT_EQ(truncateToTokens("anything at all", 0, *tok), "... [truncated]");
  // Zero bytes fit a limit of zero, so empty text comes back without the suffix.
  EXPECT_EQ(truncateToTokens("", 0, *tok), "");
}

TEST(ObserverContextText, PromptFitting) {
  auto tok = tokenizer::Tokenizer::New("gpt-5");
  const std::string head = "You watch an agent." + contextWords(20, 'h') + "\n" + std::string(kObserverContextMarker);
  const std::string a = contextWords(100, 'a');
  const std::string b = contextWords(100, 'b');
  const std::string c = contextWords(100, 'c');
  const std::string prompt = head + a + "\n\n" + b + "\n\n" + c;
  const std::size_t headTokens = tok->CountTokens(head);

  // The rest is counted as one text, as the fitting code does. Adding up the counts of a, b and c
  // would leave out the breaks between them and could miss the exact limit.
  const std::size_t restTokens = tok->CountTokens(prompt.substr(head.size()));
  const std::size_t aTokens = tok->CountTokens(a);
  const std::size_t bTokens = tok->CountTokens(b);

  EXPECT_EQ(truncateObserverPromptToFit(prompt, 100000, *tok), prompt);
  // Room for what is left once the oldest paragraph goes.
  EXPECT_EQ(truncateObserverPromptToFit(prompt, headTokens + restTokens - aTokens, *tok), head + b + "\n\n" + c);
  // Room for the newest only.
  EXPECT_EQ(truncateObserverPromptToFit(prompt, headTokens + restTokens - aTokens - bTokens, *tok), head + c);
  // Room for none of them, and no room at all.
  EXPECT_EQ(truncateObserverPromptToFit(prompt, headTokens + 5, *tok), head + std::string(kObserverContextOmitted));
  // A limit of 10 is below the head's own count, and the head still comes back whole.
  EXPECT_EQ(truncateObserverPromptToFit(prompt, 10, *tok), head + std::string(kObserverContextOmitted));

  // Without the marker the prompt is cut as a whole.
  const std::string plain = a + "\n\n" + b;
  EXPECT_EQ(truncateObserverPromptToFit(plain, 50, *tok), truncateToTokens(plain, 50, *tok));
  EXPECT_TRUE(truncateObserverPromptToFit(plain, 50, *tok).ends_with("... [truncated]"));
}

TEST(ObserverContextText, SplitWindow) {
  auto tok = tokenizer::Tokenizer::New("gpt-5");
  // Small, or without a tokenizer: one hidden user message.
  for (const tokenizer::Tokenizer* t : {static_cast<const tokenizer::Tokenizer*>(tok.get()),
                                        static_cast<const tokenizer::Tokenizer*>(nullptr)}) {
    Window one = buildSplitObserverWindow("Header\n", "body text", t);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].JSON(), buildUserMessageItem("Header\nbody text", {}, {{"vorlan:display", "none"}}).JSON());
  }

  const std::string p1 = contextParagraph(*tok, 12000, 'a');
  const std::string p2 = contextParagraph(*tok, 12000, 'b');
  const std::string p3 = contextParagraph(*tok, 12000, 'c');
  // The sizes matter: one paragraph must fit a chunk of 20000 tokens and two must not, or the
  // number of messages below would change.
  ASSERT_GT(tok->CountTokens(p1), 11000u);
  ASSERT_LT(tok->CountTokens(p1), 13000u);
  // The four line breaks before p3 make an empty paragraph, which is skipped. Three chunks with an
  // acknowledgement after each of the first two make five messages.
  const Window split = buildSplitObserverWindow("", p1 + "\n\n" + p2 + "\n\n\n\n" + p3, tok.get());
  ASSERT_EQ(split.size(), 5u);
  const std::vector<std::string> roles = {"user", "assistant", "user", "assistant", "user"};
  for (std::size_t i = 0; i < split.size(); ++i) {
    EXPECT_EQ(split[i].Role(), roles[i]) << i;
  }
  auto body = [](const WindowItem& item) { return item.Object()->at("content").get<std::string>(); };
  EXPECT_EQ(body(split[0]), base::TrimSpace(p1) + "\n\n");
  EXPECT_EQ(body(split[1]), std::string(kObserverSplitAcknowledgement));
  EXPECT_EQ(body(split[4]), base::TrimSpace(p3) + "\n\n");
  // Split messages are built from role and content alone, so they lack the display metadata of the
  // single-message form.
  EXPECT_EQ(split[0].Object()->count("metadata"), 0u);

  // The header leads the first chunk only.
  const Window headed = buildSplitObserverWindow("HEAD ", p1 + "\n\n" + p2, tok.get());
  ASSERT_EQ(headed.size(), 3u);
  // Trimming removes the space that contextWords puts first, so the header is followed directly by
  // the first word.
  EXPECT_TRUE(body(headed[0]).starts_with("HEAD a"));
  EXPECT_TRUE(body(headed[2]).starts_with("bello"));
  EXPECT_GT(tok->CountTokens(p2), 11000u);
  EXPECT_LT(tok->CountTokens(p3), 13000u);
}

}  // namespace
}  // namespace vorlan::agent
