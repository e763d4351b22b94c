/*
 * Checks the text layer from cleaning and parsing up to wrapped, paged blocks, mostly against a
 * RecordingWriter that keeps the drawn texts, rectangles and links for inspection. The layout
 * tests compare what was drawn with what the same writer measures rather than with fixed widths.
 * Several rest on the drawn height being equal to the estimated one.
 */
#include "tools/pdfcreate/text.h"

#include <gtest/gtest.h>

#include <random>

#include "tools/pdfcreate/recording_writer.h"

namespace vorlan::tools::pdfcreate {
namespace {

using testsupport::RecordingWriter;

// A character cut short gives one "?" for each byte left of it, so "\xE6\x97" becomes two. The
// second call shows that cleaned text passes through unchanged.
TEST(SanitizePDFText, ReplacesOnlyInvalidBytesIdempotently) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"→ ok ✓", "→ ok ✓"},
      {"Привет", "Привет"},
      {"\xE2\x80\x9Cquoted\xE2\x80\x9D", "\xE2\x80\x9Cquoted\xE2\x80\x9D"},
      {"café ÿ", "café ÿ"},
      {"bad \xFF\xC3 byte", "bad ?? byte"},
      {"cut \xE6\x97", "cut ??"},
      {"日本 😀", "日本 😀"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizePDFText(c.in), c.want) << c.in;
    EXPECT_EQ(sanitizePDFText(sanitizePDFText(c.in)), c.want) << c.in;
  }
}

// An unclosed marker holds to the end of the text, and "[" without a target stays as written.
TEST(ParseInlineSegments, MarkersAreSwitchesAndLinksTakeTheirLabel) {
  using S = inlineSegment;
  struct Case {
    std::string in;
    std::vector<S> want;
  } cases[] = {
      {"a **b** c", {{"a ", false, "", false, false}, {"b", false, "", true, false}, {" c", false, "", false, false}}},
      {"***w***", {{"w", false, "", true, true}}},
      {"snake_case_name", {{"snake", false, "", false, false}, {"case", false, "", false, true}, {"name", false, "", false, false}}},
      {"x `code *not* italic", {{"x ", false, "", false, false}, {"code *not* italic", true, "", false, false}}},
      {"see [two words](http://x.y/a?b) now", {{"see ", false, "", false, false}, {"two words", false, "http://x.y/a?b", false, false}, {" now", false, "", false, false}}},
      {"*[it](u)*", {{"it", false, "u", false, true}}},
      {"[no target] here", {{"[no target] here", false, "", false, false}}},
      {"__b__", {{"b", false, "", true, false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInlineSegments(c.in), c.want) << c.in;
  EXPECT_EQ(plainTextForMeasurement("a **b** [l](u) `c`"), "a b l c");
}

TEST(TokenizeSegment, RunsOfBlanksGiveOneSpaceToken) {
  using V = std::vector<std::string>;
  EXPECT_EQ(tokenizeSegment(""), V{});
  EXPECT_EQ(tokenizeSegment("a  b"), (V{"a", " ", "b"}));
  EXPECT_EQ(tokenizeSegment("a\tb"), (V{"a", " ", "b"}));
  EXPECT_EQ(tokenizeSegment(" \t a "), (V{" ", "a", " "}));
  EXPECT_EQ(markdownFontStyle(true, true), "BI");
  EXPECT_EQ(markdownFontStyle(false, true), "I");
}

TEST(RichTextBlock, LinkWordsGetOneAreaEachAndCodeChipsArePadded) {
  RecordingWriter pdf;
  pdf.AddPage();
  double bottom = renderRichTextBlock(pdf, "go [two words](https://e.x) `a b`", 56, 100, 483, 18, 11);
  // One line of height 18 from y 100.
  EXPECT_DOUBLE_EQ(bottom, 118);
  ASSERT_EQ(pdf.links.size(), 2u);
  EXPECT_EQ(pdf.links[0].url, "https://e.x");
  // The last word drawn was a code chip, so Helvetica has to be set again before measuring.
  pdf.SetFont("Helvetica", "", 11);
  EXPECT_NEAR(pdf.links[0].w, pdf.GetStringWidth("two"), 1e-9);
  // The space between the link words lies outside both areas.
  EXPECT_GT(pdf.links[1].x, pdf.links[0].x + pdf.links[0].w + 1);
  // The area is inset by 2 at top and bottom: 100 + 2 and 18 - 4.
  EXPECT_DOUBLE_EQ(pdf.links[0].y, 102);
  EXPECT_DOUBLE_EQ(pdf.links[0].h, 14);
  // Two chips, each its word's Courier width plus 10.
  ASSERT_EQ(pdf.rects.size(), 2u);
  // Chips are drawn half a point below the text size: 11 - 0.5.
  pdf.SetFont("Courier", "", 10.5);
  EXPECT_NEAR(pdf.rects[0].w, pdf.GetStringWidth("a") + 10, 1e-9);
  EXPECT_EQ(pdf.GetX(), 56);
  EXPECT_EQ(pdf.GetY(), 118);
}

TEST(RichTextBlock, EmptyTextTakesOneLineAndLongWordsAreBrokenToFit) {
  RecordingWriter pdf;
  pdf.AddPage();
  EXPECT_DOUBLE_EQ(renderRichTextBlock(pdf, "", 56, 100, 483, 18, 11), 118);
  // The bold markers leave a single space, which is dropped at a line start.
  EXPECT_DOUBLE_EQ(renderRichTextBlock(pdf, "** **", 56, 100, 483, 18, 11), 118);
  EXPECT_TRUE(pdf.texts.empty());
  // Plain, bold, code and non-Latin words wider than the line.
  std::string cyrillic;
  // Two bytes a character, so a break inside one would spoil the drawn text.
  for (int i = 0; i < 80; ++i) cyrillic += "Ж";
  for (const std::string& word : {std::string(400, 'w'), "**" + std::string(120, 'M') + "**",
                                  "`" + std::string(90, 'x') + "`", cyrillic}) {
    std::string text = "a " + word + " b";
    // A new writer for each word, so its texts hold that word's drawing alone.
    RecordingWriter one;
    one.AddPage();
    double bottom = renderRichTextBlock(one, text, 56, 100, 100, 18, 11);
    EXPECT_DOUBLE_EQ(bottom - 100, estimateRichTextHeight(one, text, 100, 18, 11)) << word;
    std::string drawn;
    for (const auto& t : one.texts) {
      EXPECT_GE(t.x, 56) << t.text;
      drawn += t.text;
    }
    // Spaces are not drawn and the markers are parsed away, so the pieces joined must give the
    // remaining letters in order.
    EXPECT_EQ(drawn, plainTextForMeasurement("a" + word + "b"));
  }
}

TEST(RichTextBlock, EstimateEqualsDrawnBottomOverGeneratedTexts) {
  // A fixed seed gives the same texts on each run.
  std::mt19937 rng(7);
  RecordingWriter pdf;  // one writer: loading its fonts is the costly part
  const char* words[] = {"a", "word", "**bold**", "`code`", "[link](u)", "*it*", "longerwordhere",
                         "x_y", "  ", "\t", "→", "Привет", "***bi***"};
  for (int n = 0; n < 300; ++n) {
    std::string text;
    int count = 1 + static_cast<int>(rng() % 120);
    for (int i = 0; i < count; ++i) text += std::string(words[rng() % std::size(words)]) + " ";
    // Widths run from 40 to 489, narrow enough at the low end to break a long word.
    double width = 40 + rng() % 450;
    pdf.AddPage();
    double est = estimateRichTextHeight(pdf, text, width, 15, 10);
    double bottom = renderRichTextBlock(pdf, text, 56, 60, width, 15, 10);
    ASSERT_DOUBLE_EQ(bottom - 60, est) << text;
  }
}

// With the writer in error nothing can be measured, so a word counts 0 and a code word its padding
// alone.
TEST(RichTextBlock, WriterInErrorMeasuresZeroAndCodeTen) {
  RecordingWriter pdf;
  pdf.AddPage();
  pdf.SetError("boom");
  EXPECT_EQ(measureInlineToken(pdf, "word", 11, {}, false), 0);
  EXPECT_EQ(measureInlineToken(pdf, " ", 11, {}, false), 0);
  inlineSegment code{"c", true};
  EXPECT_EQ(measureInlineToken(pdf, "c", 11, code, false), 10);
}

TEST(RichTextBlock, BreaksPagesOnlyWhenAsked) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "word ";
  RecordingWriter pdf;
  pdf.AddPage();
  renderRichTextBlock(pdf, text, 56, 56, 483, 18, 11.5, {}, true);
  EXPECT_GT(pdf.pagesAdded, 2);
  // Each text must lie above the point where its line would have moved to the next page.
  for (const auto& t : pdf.texts) EXPECT_LE(t.y, pdf.PageBreakTrigger()) << t.text;
}

TEST(SplitCellText, ZeroWidthKeepsOneLine) {
  RecordingWriter pdf;
  pdf.AddPage();
  pdf.SetFont("Helvetica", "", 10);
  EXPECT_EQ(splitCellText(pdf, "a → b", 0), std::vector<std::string>{"a → b"});
  EXPECT_EQ(splitCellText(pdf, "", 100), std::vector<std::string>{""});
  auto lines = splitCellText(pdf, "alpha beta gamma delta epsilon", 60);
  EXPECT_GT(lines.size(), 1u);
  // SplitText takes the cell's inner margins off the 60, so each line fits within it.
  for (const auto& l : lines) EXPECT_LE(pdf.GetStringWidth(l), 60);
}

}  // namespace
}  // namespace vorlan::tools::pdfcreate
