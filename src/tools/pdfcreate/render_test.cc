/*
 * Checks the renderer from two sides. The FixtureReport tests render one large report to a file
 * and read it back with qpdf, pdfinfo and pdftotext, so those programs must be installed. Most of
 * the other render tests pass a RecordingWriter or FailingWriter to renderReportWith and compare
 * the recorded rectangles, texts and page counts with the layout's arithmetic.
 */
#include "tools/pdfcreate/render.h"

#include <gtest/gtest.h>

#include <regex>

#include "tools/pdfcreate/fixture.h"
#include "tools/pdfcreate/pdf_test_support.h"
#include "tools/pdfcreate/recording_writer.h"

namespace vorlan::tools::pdfcreate {
namespace {

using testsupport::RecordingWriter;
using testsupport::TempDir;
using testsupport::run;

// Noon on 5 March in local time. dateLine converts back in the same zone, so the printed day does
// not depend on the machine's setting.
base::TimePoint fixedDay() {
  std::tm tm{};
  tm.tm_year = 2026 - 1900, tm.tm_mon = 2, tm.tm_mday = 5, tm.tm_hour = 12;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

createPDFArgs bodyArgs(std::string md) {
  createPDFArgs a;
  a.Markdown = std::move(md);
  return a;
}

// pdftotext ends each page with a form feed, so pieces are cut at those and whatever follows the
// last one is dropped. The result has one entry per page.
std::vector<std::string> pagesOf(const std::string& text) {
  std::vector<std::string> pages;
  size_t start = 0;
  for (size_t ff; (ff = text.find('\f', start)) != std::string::npos; start = ff + 1)
    pages.push_back(text.substr(start, ff - start));
  return pages;
}

// Rendering happens once for the whole suite. The tests share the file and must only read it.
class FixtureReport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    createPDFArgs a = bodyArgs(fixture::report());
    a.Subtitle = "Subtitle line";
    a.Author = "Zoë Müller é";
    a.Summary = "A short executive summary.";
    RenderOptions opts;
    opts.now = fixedDay;
    auto bytes = renderReportToMemory(a, opts);
    ASSERT_TRUE(bytes) << bytes.error().Message();
    path_ = *dir_ / "fixture.pdf";
    testsupport::writeBytes(path_, *bytes);
    // For looking at the pages: PDFCREATE_FIXTURE_COPY=/some/file.pdf
    if (const char* copy = getenv("PDFCREATE_FIXTURE_COPY")) testsupport::writeBytes(copy, *bytes);
  }
  static void TearDownTestSuite() { delete dir_; }
  static inline TempDir* dir_ = nullptr;
  static inline std::string path_;
};

TEST_F(FixtureReport, PassesQpdfCheckAndCarriesItsInformation) {
  int status = -1;
  run("qpdf --check '" + path_ + "' 2>&1", &status);
  EXPECT_EQ(status, 0);
  std::string info = run("pdfinfo '" + path_ + "'");
  EXPECT_NE(info.find("Title:           Quarterly Fixture Report\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Creator:         vor2 pdf_create\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Author:          Zoë Müller é\n"), std::string::npos) << info;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(info, m, std::regex("Pages: +([0-9]+)")));
  int pages = std::stoi(m[1]);
  EXPECT_GT(pages, 8);

  std::string text = run("pdftotext -layout '" + path_ + "' -");
  auto perPage = pagesOf(run("pdftotext '" + path_ + "' -"));
  // Stops the test on a mismatch, as the loop below indexes perPage by page number.
  ASSERT_EQ(static_cast<int>(perPage.size()), pages);
  for (int p = 1; p <= pages; ++p) {
    std::string footer = "Page " + std::to_string(p) + " of " + std::to_string(pages);
    EXPECT_NE(perPage[p - 1].find(footer), std::string::npos) << footer;
  }
  // The renderer puts two blanks on either side of the dash; pdftotext reports them as one.
  EXPECT_NE(perPage[0].find("5 Mar 2026 - Zoë Müller é"), std::string::npos) << perPage[0];
  EXPECT_NE(perPage[0].find("EXECUTIVE SUMMARY"), std::string::npos);
  // Every page that holds table rows starts them under the header row.
  int tablePages = 0;
  for (const auto& pg : perPage) {
    if (pg.find("row1") == std::string::npos) continue;
    ++tablePages;
    EXPECT_NE(pg.find("Name"), std::string::npos);
    EXPECT_NE(pg.find("Notes"), std::string::npos);
  }
  // At least two such pages show that the table really was split and its header repeated.
  EXPECT_GE(tablePages, 2);
}

TEST_F(FixtureReport, TextHoldsEveryWordAndLine) {
  std::string all = run("pdftotext '" + path_ + "' -");
  for (const char* want : {"→ ok ✓", "Привет", "\xE2\x80\x9Cquotes\xE2\x80\x9D", "café", "#### Details", "#tag",
                           "1) not a list item", "12.", "twelfth numbered", "unclosed fence line two",
                           "long59", "note 7 c7"}) {
    EXPECT_NE(all.find(want), std::string::npos) << want;
  }
  // Cells beyond the header's columns are left out of the drawing.
  EXPECT_EQ(all.find("extra cell ignored"), std::string::npos);
  // Whole words are collected, so "w5" is not satisfied by "w50" and line wrapping makes no
  // difference.
  std::set<std::string> words;
  std::istringstream in(all);
  for (std::string w; in >> w;) words.insert(w);
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(words.count("w" + std::to_string(i))) << i;
  for (int i = 0; i < 200; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "code line %03d", i);
    ASSERT_NE(all.find(buf), std::string::npos) << buf;
  }
}

TEST_F(FixtureReport, NoBodyWordBelowTheFooterTop) {
  std::string bbox = run("pdftotext -bbox '" + path_ + "' -");
  std::regex word(R"re(<word xMin="[^"]+" yMin="([^"]+)" xMax="[^"]+" yMax="([^"]+)">([^<]*)</word>)re");
  // The footer's cell starts 44 points above the page's end, at 797.89. A word reaching below that
  // must belong to "Page N of M".
  const double footerTop = 841.89 - 44;
  int words = 0, footerWords = 0;
  for (auto it = std::sregex_iterator(bbox.begin(), bbox.end(), word); it != std::sregex_iterator(); ++it) {
    ++words;
    double yMax = std::stod((*it)[2]);
    std::string t = (*it)[3];
    if (yMax <= footerTop) continue;
    ++footerWords;
    EXPECT_TRUE(t == "Page" || t == "of" || std::all_of(t.begin(), t.end(), ::isdigit)) << t << " " << yMax;
  }
  EXPECT_GT(words, 3000);
  EXPECT_GT(footerWords, 0);
}

TEST_F(FixtureReport, EachLinkWordHasAUriAnnotation) {
  std::string json = run("qpdf --json '" + path_ + "'");
  std::regex uri(R"re("/URI": "([^"]+)")re");
  std::vector<std::string> uris;
  for (auto it = std::sregex_iterator(json.begin(), json.end(), uri); it != std::sregex_iterator(); ++it)
    uris.push_back((*it)[1]);
  std::vector<std::string> want{"u:https://example.com/p?q=1", "u:https://example.com/p?q=1",
                                "u:https://example.org", "u:https://example.org"};
  // qpdf's JSON formats differ in whether strings carry a "u:" prefix, so it is added where
  // absent.
  for (auto& u : uris)
    if (u.rfind("u:", 0) != 0) u = "u:" + u;
  // Sorting removes the dependence on object order, while duplicates stay: both addresses are
  // expected exactly twice.
  std::sort(uris.begin(), uris.end());
  EXPECT_EQ(uris, want) << json.substr(0, 2000);
}

// With no title and no heading the front page shows "Report", and the body opens its page before
// it looks at a line.
TEST(Render, EmptyBodyGivesFrontPageAndOneBodyPage) {
  TempDir dir;
  auto bytes = renderReportToMemory(bodyArgs(""));
  ASSERT_TRUE(bytes);
  testsupport::writeBytes(dir / "e.pdf", *bytes);
  auto pages = pagesOf(run("pdftotext '" + dir / "e.pdf" + "' -"));
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_NE(pages[0].find("Page 1 of 2"), std::string::npos);
  EXPECT_NE(pages[0].find("Report"), std::string::npos);
  EXPECT_NE(pages[1].find("Page 2 of 2"), std::string::npos);
}

// 150 / 70 + 1 is 3 units, and 3 * 16 + 18 = 66. Style "FD" picks out the code box, as page
// backgrounds use "F".
TEST(Render, CodeLineOf150BytesGivesA66HighBox) {
  RecordingWriter pdf;
  ASSERT_TRUE(renderReportWith(pdf, bodyArgs("```\n" + std::string(150, 'x') + "\n```")));
  std::vector<double> boxes;
  for (const auto& r : pdf.rects)
    if (r.style == "FD") boxes.push_back(r.h);
  EXPECT_EQ(boxes, std::vector<double>{66});
}

// Both separator lines are consumed without giving a row, and the fence holds no line, so neither
// block reaches its drawing step.
TEST(Render, SeparatorOnlyTableAndEmptyFenceDrawNothing) {
  RecordingWriter pdf;
  ASSERT_TRUE(renderReportWith(pdf, bodyArgs("|---|:--:|\n| -- | -- |\n\n```\n```\n")));
  for (const auto& r : pdf.rects) EXPECT_EQ(r.style, "F");  // the pages' white fills only
  EXPECT_EQ(pdf.pagesAdded, 2);
}

TEST(Render, CodeBlockTallerThanAPageIsDrawnInParts) {
  std::string md = "```\n";
  for (int i = 0; i < 120; ++i) md += "line " + std::to_string(i) + "\n";
  RecordingWriter pdf;
  ASSERT_TRUE(renderReportWith(pdf, bodyArgs(md + "```\nafter")));
  std::vector<testsupport::DrawnRect> boxes;
  for (const auto& r : pdf.rects)
    if (r.style == "FD") boxes.push_back(r);
  // A fresh page takes 42 one-unit lines, 690 of 705.89 points, so 120 lines need at least three
  // boxes: 42, 42 and 36.
  ASSERT_GE(boxes.size(), 3u);
  double limit = 841.89 - 56 - 24;
  // The small tolerance absorbs floating point rounding in the sum.
  for (const auto& b : boxes) EXPECT_LE(b.y + b.h, limit + 1e-6);
  int drawn = 0;
  for (const auto& t : pdf.texts)
    if (t.text.rfind("line ", 0) == 0) {
      ++drawn;
      EXPECT_LE(t.y, limit);
    }
  EXPECT_EQ(drawn, 120);
}

// Each heading takes about 38 points, so 400 of them would fill some twenty pages. The error set
// on the second page has to hold the count at 2 and come back as the result.
TEST(Render, WriterInErrorAddsNoPageAndReturnsItsError) {
  testsupport::FailingWriter pdf;
  std::string md;
  for (int i = 0; i < 400; ++i) md += "# heading " + std::to_string(i) + "\n";
  auto out = renderReportWith(pdf, bodyArgs(md));
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Message().find("pdf writer error"), std::string::npos) << out.error().Message();
  EXPECT_EQ(pdf.pagesAdded, 2);
}

// The flag is set before the start, so the render ends at the check after the front page.
TEST(Render, AbandonedRenderStopsWithoutBytes) {
  std::atomic<bool> abandoned{true};
  RenderOptions opts;
  opts.abandoned = &abandoned;
  EXPECT_FALSE(renderReportToMemory(bodyArgs("text"), opts));
}

TEST(Render, TableHeaderAfterBlankLinesStaysAboveTheFooter) {
  // Blank lines move the cursor without reserving space; the header row
  // still starts where it fits.
  std::string md = std::string(90, '\n') + "| Head1 | Head2 |\n| a | b |\n";
  RecordingWriter pdf;
  ASSERT_TRUE(renderReportWith(pdf, bodyArgs(md)));
  bool seen = false;
  for (const auto& t : pdf.texts) {
    if (t.text != "Head1") continue;
    seen = true;
    EXPECT_LE(t.y, 841.89 - 56 - 24);
  }
  EXPECT_TRUE(seen);
}

TEST(Render, NumberedItemsKeepTheirLabels) {
  RecordingWriter pdf;
  // Only "12." is a list label. "1)" lacks the dot and "a." the digits, so both lines join one
  // paragraph, whose first word is recorded by itself.
  ASSERT_TRUE(renderReportWith(pdf, bodyArgs("12. twelve\n1) para\na. para")));
  std::vector<std::string> texts;
  for (const auto& t : pdf.texts) texts.push_back(t.text);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "12."), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "1)"), texts.end());
}

// Outer blanks around the line and its text are trimmed, "## two" does not count, and the first
// match wins over "# Later". A title of blanks is passed over like a missing one.
TEST(InferTitleFromMarkdown, FirstLevelOneHeading) {
  EXPECT_EQ(inferTitleFromMarkdown("intro\n## two\n  #  Main  \n# Later"), "Main");
  EXPECT_EQ(inferTitleFromMarkdown("#tag\n#### x"), "");
  createPDFArgs a;
  a.Title = "  ";
  a.Markdown = "no heading";
  EXPECT_EQ(documentTitle(a), "Report");
}

}  // namespace
}  // namespace vorlan::tools::pdfcreate
