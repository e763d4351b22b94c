/*
 * Checks the rolling frame scan and the first-seen table against plain restatements of what they
 * must give. ScanKeys turns a token vector and a window into one ScanFrame per start position, and
 * FirstSeen takes such frames and answers with the earlier holder of the same key pair. Keys are
 * compared between frames made by one ScanKeys object, never across objects built with different
 * numbers.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "tools/duplicate/dupengine/internal.h"

namespace vorlan::tools::duplicate::dupengine {
namespace {

// Puts value i on line i + 1, so the startLine and endLine of a frame show which tokens it spans.
std::vector<Token> Names(const std::vector<std::string>& values) {
  std::vector<Token> out;
  for (size_t i = 0; i < values.size(); i++)
    out.push_back({Kind::kName, values[i], static_cast<int>(i) + 1, 1});
  return out;
}

TEST(DupScanKeys, EachRolledFrameHasTheKeyOfItsWindowAlone) {
  std::vector<std::string> values;
  // The products taken modulo 31 repeat after 31 tokens, so equal windows turn up at many places.
  for (int i = 0; i < 300; i++) values.push_back("v" + std::to_string(i * 7919 % 31));
  const std::vector<Token> tokens = Names(values);
  const ScanKeys keys(7);
  for (const int window : {1, 2, 35}) {
    const std::vector<ScanFrame> frames = keys.Frames(tokens, window);
    ASSERT_EQ(frames.size(), tokens.size() - window + 1) << window;
    for (size_t i = 0; i < frames.size(); i++) {
      // The window is hashed again from a vector that holds nothing else. Anything left behind by
      // a token that rolled out would make the two frames differ.
      const std::vector<Token> alone(tokens.begin() + i, tokens.begin() + i + window);
      ASSERT_EQ(keys.Frames(alone, window), std::vector<ScanFrame>{frames[i]})
          << window << " " << i;
      EXPECT_EQ(frames[i].startLine, tokens[i].Line);
      EXPECT_EQ(frames[i].endLine, tokens[i + window - 1].Line);
    }
  }
  // Two tokens cannot fill a window of three, and a short frame must not be made up for them.
  EXPECT_TRUE(keys.Frames(Names({"a", "b"}), 3).empty());
}

TEST(DupScanKeys, TokensShareAKeyExactlyWhenTheirTokenHashesAgree) {
  struct Row {
    const char* what;
    Token a, b;
    bool same;
  };
  const Row rows[] = {
      {"keyword and name share W", {Kind::kKeyword, "if", 1, 1}, {Kind::kName, "if", 1, 1}, true},
      {"operator and punctuation share P",
       {Kind::kOperator, ";", 1, 1},
       {Kind::kPunctuation, ";", 1, 1},
       true},
      {"string and number share L", {Kind::kString, "1", 1, 1}, {Kind::kNumber, "1", 1, 1}, true},
      {"the place does not count", {Kind::kName, "x", 1, 1}, {Kind::kName, "x", 9, 4}, true},
      {"string against name", {Kind::kString, "x", 1, 1}, {Kind::kName, "x", 1, 1}, false},
      {"comment against text", {Kind::kComment, "x", 1, 1}, {Kind::kText, "x", 1, 1}, false},
      {"another value", {Kind::kName, "x", 1, 1}, {Kind::kName, "y", 1, 1}, false},
      {"a longer value", {Kind::kName, "x", 1, 1}, {Kind::kName, "xx", 1, 1}, false},
  };
  const ScanKeys keys(11);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The token in the middle of a three-token frame, and alone.
    const std::vector<Token> a = {{Kind::kName, "p", 1, 1}, r.a, {Kind::kName, "q", 1, 1}};
    const std::vector<Token> b = {{Kind::kName, "p", 1, 1}, r.b, {Kind::kName, "q", 1, 1}};
    // In the window of 3 the tested token is neither first nor last; the window of 1 tests it
    // without neighbours.
    for (const auto& [x, y, w] :
         {std::tuple{a, b, 3}, std::tuple{std::vector<Token>{r.a}, std::vector<Token>{r.b}, 1}}) {
      const ScanFrame fx = keys.Frames(x, w)[0], fy = keys.Frames(y, w)[0];
      // A match needs both keys to agree, so a row with same = false passes when just one of them
      // differs.
      EXPECT_EQ(fx.key1 == fy.key1 && fx.key2 == fy.key2, r.same);
    }
  }
  // Order counts.
  const ScanFrame ab = keys.Frames(Names({"a", "b"}), 2)[0],
                  ba = keys.Frames(Names({"b", "a"}), 2)[0];
  EXPECT_FALSE(ab.key1 == ba.key1 && ab.key2 == ba.key2);
}

TEST(DupFirstSeen, KeepsTheFirstFrameOfEveryKeyAsTheTableGrows) {
  const ScanKeys keys(3);
  std::vector<std::string> values;
  for (int i = 0; i < 200000; i++) values.push_back("t" + std::to_string(i));
  const std::vector<ScanFrame> frames = keys.Frames(Names(values), 2);
  FirstSeen seen;
  // The 200000 values are distinct, so the 199999 pairs are too, and a hit here would mean that
  // two different frames were taken for one.
  for (const ScanFrame& f : frames) EXPECT_FALSE(seen.FindOrAdd(f, 1).has_value());
  ASSERT_EQ(seen.Size(), frames.size());
  // This second pass starts after the last insertion, so frames added while the table was small
  // must have survived its growth.
  for (size_t i = 0; i < frames.size(); i++) {
    ScanFrame again = frames[i];
    again.startLine = -1;  // a later place of the same frame
    const auto first = seen.FindOrAdd(again, 2);
    ASSERT_TRUE(first.has_value()) << i;
    // The answer must carry source 1 and the first lines, not source 2 and line -1: a hit does not
    // overwrite the stored frame.
    EXPECT_EQ(*first, (FirstSeen::Frame{1, frames[i].startLine, frames[i].endLine})) << i;
  }
  EXPECT_EQ(seen.Size(), frames.size());
}

}  // namespace
}  // namespace vorlan::tools::duplicate::dupengine
