#include "memory/memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/gostr.h"
#include "base/utf8.h"

namespace vorlan::memory {
namespace {

using namespace std::chrono_literals;

base::TimePoint At(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? *t : base::TimePoint{};
}

const base::TimePoint kNow = At("2026-03-01T12:00:00Z");

std::string Ago(base::Duration d) { return base::FormatRFC3339Nano(kNow - d); }

TEST(MemoryAge, ReadsEachSpanInItsUnit) {
  struct Case {
    std::string timestamp;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Ago(45s), "just now"},
      {Ago(-3h), "just now"},  // in the future
      {Ago(1min), "1 minute ago"},
      {Ago(59min + 59s), "59 minutes ago"},
      {Ago(90min), "1 hour ago"},
      {Ago(23h + 59min), "23 hours ago"},
      {Ago(24h), "1 day ago"},
      {Ago(6 * 24h + 23h), "6 days ago"},
      {Ago(7 * 24h), "1 week ago"},
      {Ago(13 * 24h), "1 week ago"},
      {Ago(29 * 24h), "4 weeks ago"},
      {Ago(30 * 24h), "1 month ago"},
      {Ago(59 * 24h), "1 month ago"},
      {Ago(61 * 24h), "2 months ago"},
      {"2026-03-01T11:58:00.123456Z", "1 minute ago"},  // with a fraction
      {"2026-03-01T13:00:00+02:00", "1 hour ago"},      // with an offset
      {"", "unknown"},
      {"  ", "unknown"},
      {"yesterday", "unknown"},
      {"2026-03-01 11:00:00", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(relativeTimeAgo(c.timestamp, kNow), c.want) << c.timestamp;
}

TEST(MemoryTitle, FirstEightWords) {
  EXPECT_EQ(memoryTitle("  one two\tthree\n four five six seven eight nine "),
            "one two three four five six seven eight...");
  EXPECT_EQ(memoryTitle("one two three four five six seven eight"), "one two three four five six seven eight");
  EXPECT_EQ(memoryTitle("Use   pnpm,\u3000not npm"), "Use pnpm, not npm");
  EXPECT_EQ(memoryTitle(" \n "), "Memory");
}

TEST(MemorySnippet, CutsAtACharacterBoundary) {
  const std::string ascii200(200, 'a');
  EXPECT_EQ(truncateMemorySnippet(ascii200, 200), ascii200);
  EXPECT_EQ(truncateMemorySnippet("  " + ascii200 + "\n", 200), ascii200);
  EXPECT_EQ(truncateMemorySnippet(ascii200 + "b", 200), ascii200 + "...");
  // The cut's own trailing blanks go before the dots.
  EXPECT_EQ(truncateMemorySnippet(std::string(198, 'a') + "   tail", 200), std::string(198, 'a') + "...");

  // "€" is three bytes; here it spans bytes 199 to 201.
  const std::string euro = std::string(199, 'a') + "\u20ac" + "rest";
  const std::string cut = truncateMemorySnippet(euro, 200);
  EXPECT_EQ(cut, std::string(199, 'a') + "...");
  EXPECT_TRUE(base::ValidUTF8(cut));
}

base::Json Item(std::string id, std::string content, std::string updated) {
  return {{"id", id}, {"content", content}, {"updated_at", updated}, {"score", 0.5}};
}

TEST(MemorySection, NumbersUsableItemsUnderTheHeader) {
  const base::Json result = {{"items",
                              {Item("m1", "Use pnpm for installs", Ago(2h)),
                               Item("  ", "no id", Ago(1h)),
                               Item("m2", "  ", Ago(1h)),
                               "not an object",
                               {{"id", 7}, {"content", "id not a string"}},
                               Item("m3", "Tests run with ctest -L agent", "garbled")}}};
  auto snippet = formatPromptMemorySnippets(result, "", kNow);
  EXPECT_EQ(snippet.count, 2);
  EXPECT_EQ(snippet.text,
            "# Potentially Relevant Agent Memories\n\n"
            "These are truncated previews. Use `read_memory` with the memory ID to retrieve full content.\n\n"
            "1. Use pnpm for installs (2 hours ago) [m1]\nUse pnpm for installs\n\n"
            "2. Tests run with ctest -L agent (unknown) [m3]\nTests run with ctest -L agent\n\n");
  EXPECT_EQ(formatPromptMemorySnippets(result, "snippet", kNow).text, snippet.text);

  const std::string long201(201, 'x');
  const base::Json one = {{"items", {Item("m9", long201, Ago(1min))}}};
  auto full = formatPromptMemorySnippets(one, "full", kNow);
  EXPECT_EQ(full.count, 1);
  EXPECT_EQ(full.text, "# Potentially Relevant Agent Memories\n\n1. " + long201 + " (1 minute ago) [m9]\n" +
                           long201 + "\n\n");
  EXPECT_NE(formatPromptMemorySnippets(one, "snippet", kNow).text.find("\n" + std::string(200, 'x') + "...\n\n"),
            std::string::npos);
}

TEST(MemorySection, NothingUsableGivesNothing) {
  const std::vector<base::Json> results = {
      nullptr,
      "items",
      base::Json::array(),
      base::Json::object(),
      {{"success", false}, {"error", "memory service unavailable"}},
      {{"items", base::Json::array()}},
      {{"items", "m1"}},
      {{"items", {Item("", "content", ""), Item("m1", "", "")}}},
  };
  for (const base::Json& r : results) {
    auto got = formatPromptMemorySnippets(r, "full", kNow);
    EXPECT_EQ(got.text, "") << r.dump();
    EXPECT_EQ(got.count, 0) << r.dump();
  }
}

TEST(MemoryProactiveBlock, FramesTheEntriesAndNotesPreviewsOnlyAtSnippet) {
  const std::string long300 = std::string(150, 'a') + " " + std::string(149, 'b');
  const base::Json result = {{"items", {Item(" ", "blank id", Ago(1h)), Item("m1", long300, Ago(3 * 24h))}}};
  const std::string entryTitle = long300.substr(0, 150) + " " + long300.substr(151);
  auto snippet = formatProactiveMemorySnippets(result, "", kNow);
  EXPECT_EQ(snippet.count, 1);
  EXPECT_EQ(snippet.text,
            "---\nPotentially relevant memories (proactive recall):\n\n"
            "These are truncated previews. Use `read_memory` with the memory ID to retrieve full content.\n\n"
            "1. " + entryTitle + " (3 days ago) [m1]\n" + long300.substr(0, 200) + "...\n\n---");
  EXPECT_EQ(formatProactiveMemorySnippets(result, "snippet", kNow).text, snippet.text);
  // Any other detail previews too, without the note; "full" shows all.
  auto other = formatProactiveMemorySnippets(result, "brief", kNow);
  EXPECT_EQ(other.text.find("These are truncated previews"), std::string::npos);
  EXPECT_NE(other.text.find(long300.substr(0, 200) + "...\n\n---"), std::string::npos);
  auto full = formatProactiveMemorySnippets(result, "full", kNow);
  EXPECT_EQ(full.text, "---\nPotentially relevant memories (proactive recall):\n\n1. " + entryTitle +
                           " (3 days ago) [m1]\n" + long300 + "\n\n---");
  EXPECT_EQ(formatProactiveMemorySnippets({{"items", base::Json::array()}}, "", kNow).count, 0);
}

}  // namespace
}  // namespace vorlan::memory
