// Reports read back with poppler's tools: what pdftotext finds, where its
// words lie on the page, and which fonts pdffonts sees.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tools/pdfcreate/pdf_test_support.h"
#include "tools/pdfcreate/render.h"

namespace vorlan::tools::pdfcreate {
namespace {

using testsupport::run;
using testsupport::TempDir;

// In points, the unit of pdftotext's boxes. They must agree with the renderer's page: text may
// reach 595.28 - 56 = 539.28 on the right.
constexpr double kPageWidth = 595.28, kMargin = 56;

struct Rendered {
  std::string path;
  std::vector<char32_t> missing;
};

// Renders markdown into dir and collects the characters no font could draw. The file is also
// checked for structure when dir goes, so dir must outlive the reads of path.
Rendered render(const TempDir& dir, const std::string& name, const std::string& markdown,
                std::optional<std::string> title = std::nullopt) {
  createPDFArgs a;
  a.Markdown = markdown;
  a.Title = std::move(title);
  Rendered r;
  RenderOptions opts;
  opts.missingCharacters = &r.missing;
  auto bytes = renderReportToMemory(a, opts);
  EXPECT_TRUE(bytes) << bytes.error().Message();
  r.path = dir / name;
  // A failed render leaves an empty file, which the folder's check passes over because it lacks
  // the "%PDF-" head.
  testsupport::writeBytes(r.path, bytes ? *bytes : "");
  return r;
}

// One word as laid out: page counts from 1, xMin and xMax are its left and right edges, and
// firstOfLine marks the word that opens a line box.
struct Word {
  int page;
  double xMin, xMax;
  std::string text;
  bool firstOfLine;
};

// Every word with its page, from pdftotext's layout boxes.
std::vector<Word> wordsOf(const std::string& path) {
  std::string xml = run("pdftotext -bbox-layout '" + path + "' - 2>/dev/null");
  std::vector<Word> words;
  int page = 0;
  bool lineStart = false;
  // Matches opening page and line tags as well as whole words. Taken in document order, the tags
  // supply the page and line start for the words after them. Groups 1 to 3 are filled for words
  // alone.
  std::regex token(R"re(<page |<line |<word xMin="([^"]+)" yMin="[^"]+" xMax="([^"]+)" yMax="[^"]+">([^<]*)</word>)re");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), token); it != std::sregex_iterator(); ++it) {
    std::string m = (*it)[0];
    if (m.starts_with("<page")) {
      ++page;
    } else if (m.starts_with("<line")) {
      lineStart = true;
    } else {
      // The flag is cleared after the first word, so later words of the same line do not count as
      // line starts.
      words.push_back({page, std::stod((*it)[1]), std::stod((*it)[2]), (*it)[3], lineStart});
      lineStart = false;
    }
  }
  return words;
}

TEST(ReadBack, TextBeyondLatin1IsDrawnInEmbeddedFonts) {
  TempDir dir;
  const std::string body =
      "Grüße **Ωμέγα** *Привет* → ✓ `λx → x` naïve\n\n"
      "- Ελληνικά ≤ ≥ ∑\n\n"
      "| Ключ | Wert |\n|---|---|\n| Ünïcödé | Ŝŧřīñğ |\n";
  Rendered r = render(dir, "unicode.pdf", body, "Отчёт № 7");
  EXPECT_TRUE(r.missing.empty());
  std::string text = run("pdftotext '" + r.path + "' - 2>/dev/null");
  for (const char* want : {"Отчёт", "Grüße", "Ωμέγα", "Привет", "→", "✓", "λx", "naïve", "Ελληνικά", "≤", "∑",
                           "Ключ", "Ünïcödé", "Ŝŧřīñğ"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
  }
  // The source has no question mark, so one in the output could only stand for a character that
  // was not drawn.
  EXPECT_EQ(text.find('?'), std::string::npos) << text;
  // Every font is embedded; the regular, bold, oblique and mono faces are there.
  std::string fonts = run("pdffonts '" + r.path + "' 2>/dev/null");
  int rows = 0;
  // The three yes/no columns of pdffonts are embedded, subset and ToUnicode, in groups 2 to 4.
  // Without a ToUnicode map the glyphs would show but their text could not be extracted reliably.
  std::regex row(R"re(\n(\S+)\s+CID TrueType\s+Identity-H\s+(yes|no)\s+(yes|no)\s+(yes|no))re");
  std::string names;
  for (auto it = std::sregex_iterator(fonts.begin(), fonts.end(), row); it != std::sregex_iterator(); ++it) {
    ++rows;
    names += std::string((*it)[1]) + " ";
    EXPECT_EQ((*it)[2], "yes") << (*it)[1];
    EXPECT_EQ((*it)[4], "yes") << (*it)[1] << ": no ToUnicode map";
  }
  // Guards the loop above, which would pass without checking anything if the pattern matched no
  // row.
  EXPECT_GE(rows, 4) << fonts;
  for (const char* face : {"DejaVuSans,Book", "DejaVuSans-Bold", "DejaVuSans-Oblique", "DejaVuSansMono"}) {
    // An embedded subset's name has a tag and a plus sign before the face, hence the "+".
    EXPECT_NE(names.find(std::string("+") + face), std::string::npos) << face << " in\n" << fonts;
  }
}

TEST(ReadBack, CharactersNoFontHasAreNamedAndDrawnAsQuestionMarks) {
  TempDir dir;
  Rendered r = render(dir, "missing.pdf", "Kanji 日本 and 😀 ok, `code 日`\n");
  // In order of first appearance and without repeats: 日 occurs again in the code span but is
  // listed once.
  EXPECT_EQ(r.missing, (std::vector<char32_t>{0x65E5, 0x672C, 0x1F600}));
  // Line breaks and runs of blanks become single spaces, so the phrase matches wherever the text
  // wraps.
  std::string text = std::regex_replace(run("pdftotext '" + r.path + "' - 2>/dev/null"), std::regex("\\s+"), " ");
  // One mark stands for one code point: two for 日本, one for the emoji, although it takes four
  // bytes in UTF-8.
  EXPECT_NE(text.find("Kanji ?? and ? ok, code ?"), std::string::npos) << text;
}

// Puts an overlong word in a paragraph, a bullet item, a numbered item and a table cell, since
// each block form has to break it.
TEST(ReadBack, WordsWiderThanTheLineAreBrokenInsideTheMargins) {
  TempDir dir;
  std::string url = "https://example.com/";
  for (int i = 0; i < 40; ++i) url += "segment" + std::to_string(i) + "/";
  std::string longWord(300, 'W');
  std::string cyr;
  for (int i = 0; i < 120; ++i) cyr += "Щ";
  const std::string body = "Before " + longWord + " after\n\n- item " + url + " end\n\n1. " + cyr +
                           " done\n\n| a | b |\n|---|---|\n| " + std::string(200, 'c') + " | x |\n";
  Rendered r = render(dir, "long.pdf", body);
  auto words = wordsOf(r.path);
  ASSERT_FALSE(words.empty());
  std::string joined;
  for (const auto& w : words) {
    // Half a point of slack absorbs rounding in the reported boxes.
    EXPECT_LE(w.xMax, kPageWidth - kMargin + 0.5) << w.text;
    // The pieces are joined with nothing between them, so a word is found again only if no
    // character was lost and no hyphen added at a break. The body starts on page 2.
    if (w.page > 1) joined += w.text;
  }
  for (const std::string& whole : {longWord, url, cyr, std::string(200, 'c')}) {
    EXPECT_NE(joined.find(whole), std::string::npos) << whole;
  }
}

TEST(ReadBack, WrappedLinesStartAtTheMarginWithoutASpace) {
  TempDir dir;
  // Words of many widths, so some line ends on a space wherever it falls.
  std::string para;
  const char* words[] = {"a", "tiny", "medium", "considerable", "i", "W", "lengthiest", "of", "Ωμέγα"};
  // The index mixes two step sizes to vary the order: i = 0, 1, 2, 3 picks "a", "of", "W", "i".
  // Two spaces follow each word, so a wrap that swallowed just one would leave the next line
  // indented.
  for (int i = 0; i < 600; ++i) para += std::string(words[(i * 7 + i / 3) % std::size(words)]) + "  ";
  Rendered r = render(dir, "wrap.pdf", para + "\n\n- " + para + "\n");
  int paragraphLines = 0, itemLines = 0;
  for (const auto& w : wordsOf(r.path)) {
    // Leaves out the first page, which precedes the body, and the page number line.
    if (!w.firstOfLine || w.page < 2 || w.text == "Page") continue;
    // The paragraph's lines start at the margin, the item's 20 further in.
    if (std::abs(w.xMin - kMargin) < 0.5) {
      ++paragraphLines;
    } else {
      EXPECT_NEAR(w.xMin, kMargin + 20, 0.5) << w.text << " on page " << w.page;
      ++itemLines;
    }
  }
  // Enough wrapped lines of both kinds must have been seen, or the position checks would prove
  // little.
  EXPECT_GT(paragraphLines, 40);
  EXPECT_GT(itemLines, 40);
}

TEST(ReadBack, AHeadingIsNeverTheLastThingOnItsPage) {
  TempDir dir;
  std::string longParagraph;
  for (int i = 0; i < 1000; ++i) longParagraph += " filler";
  // What may follow a heading; {} stands for the block's first word.
  const std::string kinds[] = {
      "{} words of a short paragraph.",
      "{}" + longParagraph,
      "- {} item\n- second item",
      "```\n{} line\nsecond line\nthird line\n```",
      "| {} | b |\n|---|---|\n| 1 | 2 |",
      "\n\n\n{} after blanks",
  };
  // One document of sections whose headings fall at every height of the
  // page, the foot included: a varying run of list items, a heading, then
  // one kind of block.
  std::string md;
  const int kSections = 150;
  for (int s = 0; s < kSections; ++s) {
    // The count runs through 0, 7, 14, 4 and so on, taking all values from 0 to 16. With six kinds
    // of block, each pairing of count and kind turns up within 102 sections, so 150 cover them
    // all.
    for (int i = 0; i < (s * 7) % 17; ++i) md += "- lead item\n";
    std::string block = kinds[s % std::size(kinds)];
    // Numbering the first word makes it unique, so it can be matched to the heading of the same
    // section.
    block.replace(block.find("{}"), 2, "FIRST" + std::to_string(s));
    md += "\n## HEADING" + std::to_string(s) + " of the section\n\n" + block + "\n\n";
  }
  Rendered r = render(dir, "headings.pdf", md);
  std::map<std::string, int> pageOf;
  int headingsOpeningAPage = 0, lastPage = 0;
  for (const auto& w : wordsOf(r.path)) {
    if (w.text.starts_with("HEADING") || w.text.starts_with("FIRST")) {
      // emplace keeps the page where the word was first seen.
      pageOf.emplace(w.text, w.page);
      // lastPage still holds the page of the previous body word, so a difference means this
      // heading is the first body word on its page.
      if (w.text.starts_with("HEADING") && w.page != lastPage) ++headingsOpeningAPage;
    }
    // Page numbering must not count as body text. The cast is needed because isdigit is undefined
    // for negative char values, such as bytes of a UTF-8 bullet.
    if (w.text != "Page" && w.text != "of" && !std::isdigit(static_cast<unsigned char>(w.text[0]))) lastPage = w.page;
  }
  for (int s = 0; s < kSections; ++s) {
    const std::string n = std::to_string(s);
    ASSERT_TRUE(pageOf.count("HEADING" + n) && pageOf.count("FIRST" + n)) << n;
    EXPECT_EQ(pageOf["HEADING" + n], pageOf["FIRST" + n]) << "section " << n << ", followed by a block of kind "
                                                          << s % std::size(kinds);
  }
  // Headings did reach the foot: some were moved to open the next page.
  EXPECT_GT(headingsOpeningAPage, 10);
}

// Such a block can never fit whole below its heading, so moving both to a fresh page would not
// help and could leave an empty one behind.
TEST(ReadBack, ABlockTallerThanAPageAddsNoBlankPage) {
  TempDir dir;
  std::string para = "START";
  for (int i = 0; i < 900; ++i) para += " word";
  Rendered r = render(dir, "tall.pdf", "## Heading\n\n" + para + "\n\nEND\n");
  auto words = wordsOf(r.path);
  // Indexed by page, with slot 0 unused; the bound of 8 below keeps longer documents from writing
  // past the end.
  std::vector<int> bodyWords(8, 0);
  int pages = 0;
  for (const auto& w : words) {
    pages = std::max(pages, w.page);
    if (w.text != "Page" && w.text != "of" && !std::isdigit(static_cast<unsigned char>(w.text[0])) && w.page < 8)
      ++bodyWords[w.page];
  }
  for (int p = 1; p <= pages && p < 8; ++p) EXPECT_GT(bodyWords[p], 0) << "page " << p << " of " << pages;
  // The heading and the paragraph's start share the first body page.
  int heading = 0, start = 0;
  // Zero means not seen yet, as pages count from 1, so the first occurrence wins.
  for (const auto& w : words) {
    if (w.text == "Heading" && !heading) heading = w.page;
    if (w.text == "START" && !start) start = w.page;
  }
  EXPECT_EQ(heading, 2);
  EXPECT_EQ(start, 2);
}

}  // namespace
}  // namespace vorlan::tools::pdfcreate
