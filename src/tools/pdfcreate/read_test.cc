/*
 * Runs pdf_read through the tool's public Exec and compares its JSON result with PDFs whose
 * content the test knows. The PDFs come either from the report renderer or from pagesPDF, which
 * places lines directly so that page and character counts can be worked out by hand. The PDFRead
 * fixture gives each test its own folder and a tool rooted there: a test puts bytes under a name,
 * then reads that name back. The folder checks the PDFs left in it when the test ends, so files
 * broken or locked on purpose must be exempted before then.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "base/utf8.h"
#include "pathpolicy/pathpolicy.h"
#include "tools/pdfcreate/fixture.h"
#include "tools/pdfcreate/pdf_test_support.h"
#include "tools/pdfcreate/pdfcreate.h"

namespace vorlan::tools::pdfcreate {
namespace {

using testsupport::TempDir;
using testsupport::run;
using testsupport::writeBytes;

size_t codePoints(const std::string& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t k = 0;
    base::DecodeRuneUTF8(s, i, &k);
    // Steps like firstRunes in read.cc, including one byte where the decoder reports no width, so
    // both count alike. "aéb" is four bytes but counts 3.
    i += k ? k : 1;
  }
  return n;
}

// One page per entry, each entry's lines drawn top-down; an empty entry
// gets a drawing only.
std::string pagesPDF(const std::vector<std::vector<std::string>>& pages) {
  Writer pdf;
  // With automatic breaks off, the page count equals the number of entries, however far down the
  // lines reach.
  pdf.SetAutoPageBreak(false, 0);
  for (const auto& lines : pages) {
    pdf.AddPage();
    pdf.SetFont("Courier", "", 6);
    // The page has content but no text, so extraction must give an empty string for it and not
    // drop the page.
    if (lines.empty()) {
      pdf.SetFillColor(200, 10, 10);
      pdf.Rect(50, 50, 200, 100, "F");
    }
    double y = 20;
    // y grows before the draw: the first line lies at 27, the 50th at 370.
    for (const auto& l : lines) pdf.Text(10, y += 7, l);
  }
  auto out = pdf.Output();
  EXPECT_TRUE(out);
  return out.value_or("");
}

class PDFRead : public ::testing::Test {
 protected:
  // No file system is given, so the tool uses the disk rooted at the folder; with no tracker, a
  // read records nothing.
  void SetUp() override { tool_ = New(dir_.path(), nullptr, nullptr); }
  Result<Json> read(Json args) { return tool_->Exec("pdf_read", std::move(args)); }
  // Returns the absolute path for comparison with absolute_path and error messages; the tests
  // mostly pass the bare name, which the tool resolves against its root.
  std::string put(const std::string& name, const std::string& bytes) {
    writeBytes(dir_ / name, bytes);
    return dir_ / name;
  }
  // Declared before tool_ and so destroyed after it; the PDF check runs in this destructor.
  TempDir dir_;
  std::shared_ptr<Tool> tool_;
};

TEST_F(PDFRead, TextIsPdftotextsNormalised) {
  auto bytes = renderReportToMemory([] {
    createPDFArgs a;
    a.Markdown = fixture::report();
    a.Author = "Zoë";
    return a;
  }());
  ASSERT_TRUE(bytes);
  std::string path = put("fixture.pdf", *bytes);
  std::string peer = run("pdftotext '" + path + "' -");
  // pdftotext ends a page with a form feed where execPDFRead appends a newline. Without the swap,
  // a page's last and next page's first line would not be split alike.
  std::replace(peer.begin(), peer.end(), '\f', '\n');
  // The cap lies far above the report's length, so the whole text is compared.
  auto r = read(Json{{"path", "fixture.pdf"}, {"max_chars", 10000000}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["text"], normalizeExtractedPDFText(peer));
  EXPECT_EQ((*r)["truncated"], false);
  EXPECT_EQ((*r)["path"], "fixture.pdf");
  EXPECT_EQ((*r)["absolute_path"], path);
  EXPECT_GT((*r)["page_count"].get<int>(), 8);
  EXPECT_FALSE(r->contains("pages"));
}

TEST_F(PDFRead, PathRules) {
  std::string pdf = pagesPDF({{"hello"}});
  put("UPPER.PDF", pdf);
  // Holds a valid PDF, so its refusal below shows that the name decides, not the content.
  // absent.txt gets the same message because the extension is checked before the file is opened.
  put("real.txt", pdf);
  auto upper = read(Json{{"path", "UPPER.PDF"}});
  ASSERT_TRUE(upper) << upper.error().Message();
  EXPECT_EQ((*upper)["text"], "hello");
  for (const char* p : {"real.txt", "absent.txt", "noext"}) {
    auto r = read(Json{{"path", p}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "path must end with .pdf") << p;
  }
  TempDir outside;
  // Both rules are broken here, outside folder and wrong extension; the path policy runs first, so
  // its error is the one expected.
  auto r = read(Json{{"path", outside / "x.txt"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(pathpolicy::ExternalPathError::From(r.error()).has_value()) << r.error().Message();
  writeBytes(outside / "ok.pdf", pdf);
  tool_->SetExternalAllowlist({outside.path()});
  auto allowed = read(Json{{"path", outside / "ok.pdf"}});
  ASSERT_TRUE(allowed) << allowed.error().Message();
  // path is a required argument, so an empty object must fail while the arguments are unpacked.
  EXPECT_FALSE(read(Json::object()));
}

TEST_F(PDFRead, CapCountsCodePoints) {
  // 250 lines of 100 characters, a third of them two-byte.
  std::vector<std::vector<std::string>> pages(5);
  std::string line;
  // 33 times three characters plus the "z" makes 100 characters but 133 bytes, so a cap that
  // counted bytes would cut much too early.
  for (int k = 0; k < 33; ++k) line += "aéb";
  line += "z";
  for (int i = 0; i < 250; ++i) pages[i / 50].push_back(line);
  put("big.pdf", pagesPDF(pages));
  auto all = read(Json{{"path", "big.pdf"}, {"max_chars", 30000}});
  ASSERT_TRUE(all) << all.error().Message();
  std::string full = (*all)["text"];
  EXPECT_EQ((*all)["truncated"], false);
  // 250 lines give 25000 characters, and line breaks add a few hundred. The text thus exceeds the
  // default cap of 20000 yet fits in 30000.
  ASSERT_GT(codePoints(full), 25000u);
  ASSERT_LT(codePoints(full), 30000u);
  // Absent, null, 0, negative and a fraction cut to 0 all mean 20000.
  for (const char* cap : {"absent", "null", "0", "-3", "0.5"}) {
    Json args{{"path", "big.pdf"}};
    if (std::string(cap) != "absent") args["max_chars"] = Json::parse(cap);
    auto r = read(args);
    ASSERT_TRUE(r) << r.error().Message();
    std::string text = (*r)["text"];
    EXPECT_EQ(codePoints(text), 20000u) << cap;
    // A byte-wise prefix match also shows that the cut did not split a two-byte character.
    EXPECT_EQ(full.substr(0, text.size()), text);
    EXPECT_EQ((*r)["truncated"], true);
  }
  auto noCap = read(Json{{"path", "big.pdf"}});
  ASSERT_TRUE(noCap);
  EXPECT_EQ(codePoints((*noCap)["text"]), 20000u);

  // With the pages the text comes once, page by page, within the same cap.
  for (auto [cap, total] : {std::pair{Json(nullptr), 20000u}, std::pair{Json(12000), 12000u}}) {
    auto paged = read(Json{{"path", "big.pdf"}, {"include_pages", true}, {"max_chars", cap}});
    ASSERT_TRUE(paged) << paged.error().Message();
    EXPECT_EQ((*paged)["text"], "");
    EXPECT_EQ((*paged)["truncated"], true);
    std::string joined;
    size_t n = 0;
    for (const auto& page : (*paged)["pages"]) {
      const std::string text = page["text"];
      EXPECT_LE(codePoints(text), 5000u);
      n += codePoints(text);
      joined += text;
    }
    EXPECT_EQ(n, total) << cap;
    EXPECT_EQ(joined.substr(0, 200), full.substr(0, 200));
    EXPECT_EQ(paged->dump().find(full.substr(0, 5000)), paged->dump().rfind(full.substr(0, 5000)));
  }
}

TEST_F(PDFRead, PagesAreNumberedAndCapped) {
  std::vector<std::string> longPage;
  // 6000 characters on one page exceed the page cap of 5000 while staying under the default
  // document cap of 20000, so the page cap alone does the cutting.
  for (int i = 0; i < 60; ++i) longPage.push_back(std::string(100, 'x'));
  put("three.pdf", pagesPDF({{"first page"}, longPage, {}}));
  auto r = read(Json{{"path", "three.pdf"}, {"include_pages", true}, {"max_chars", nullptr}});
  ASSERT_TRUE(r) << r.error().Message();
  const Json& pages = (*r)["pages"];
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0], (Json{{"page", 1}, {"text", "first page"}}));
  EXPECT_EQ(pages[1]["page"], 2);
  EXPECT_EQ(codePoints(pages[1]["text"]), 5000u);
  // The page without text keeps its entry, so the numbers still match the document's pages.
  EXPECT_EQ(pages[2], (Json{{"page", 3}, {"text", ""}}));
  auto none = read(Json{{"path", "three.pdf"}, {"include_pages", false}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->contains("pages"));
}

TEST_F(PDFRead, DamagedAndLockedFilesFailQuietly) {
  createPDFArgs a;
  a.Markdown = fixture::report();
  std::string good = put("good.pdf", renderReportToMemory(a).value_or(""));
  // The first 2000 bytes keep the "%PDF-" head but lose the cross-reference table at the end.
  put("cut.pdf", good.empty() ? "" : testsupport::readBytes(good).substr(0, 2000));
  int st = -1;
  // A user password is set, not just an owner one, so the document cannot be opened without it and
  // poppler reports it as locked.
  run("qpdf --encrypt user owner 256 -- '" + good + "' '" + (dir_ / "locked.pdf") + "' 2>&1", &st);
  ASSERT_EQ(st, 0);
  put("garbage.pdf", "not a pdf at all");
  // Both files still begin with "%PDF-" and would fail the folder's check; garbage.pdf does not,
  // so it needs no exemption.
  dir_.Unchecked("cut.pdf");
  dir_.Unchecked("locked.pdf");

  // Capture this process's stderr while poppler is at work.
  std::string errPath = dir_ / "stderr.txt";
  // Swapping descriptor 2 itself catches output from library code too, whichever stream it uses.
  // The assertions wait until it is restored, because a failed ASSERT returns at once and would
  // leave stderr redirected.
  int saved = dup(2);
  int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 2);
  close(fd);
  auto cut = read(Json{{"path", "cut.pdf"}});
  auto locked = read(Json{{"path", "locked.pdf"}});
  auto garbage = read(Json{{"path", "garbage.pdf"}});
  auto missing = read(Json{{"path", "missing.pdf"}});
  // Flushed before the swap back, so that buffered output still lands in the file.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);

  // popplerToDebugLog receives poppler's complaints about the damaged files, so none may show up
  // here.
  EXPECT_EQ(testsupport::readBytes(errPath), "");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "failed to open pdf: " + (dir_ / "cut.pdf"));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().Message(), "pdf is password protected");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().Message(), "failed to open pdf: " + (dir_ / "garbage.pdf"));
  ASSERT_FALSE(missing);
}

// A named pipe (no writer ever comes) and a folder under ".pdf" names are
// refused before anything waits on them.
TEST_F(PDFRead, AnythingButARegularFileIsRefused) {
  const std::string fifo = dir_ / "pipe.pdf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir_ / "folder.pdf").c_str(), 0700), 0);
  for (const std::string name : {"pipe.pdf", "folder.pdf"}) {
    // Runs on another thread so that a blocked open can be timed out and reported.
    auto pending = std::async(std::launch::async, [&] { return read(Json{{"path", name}}); });
    // Only bounds a hang; a writer then lets a stuck open go.
    if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // A future from std::async waits for its task when destroyed, so the test could not end
      // while the read hangs. Opening the write end releases a reader stuck in open.
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      pending.wait();
      if (w >= 0) ::close(w);
      FAIL() << name << ": pdf_read waited on it";
    }
    auto r = pending.get();
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Message(), "not a regular file: " + (dir_ / name));
  }
  // The lock was not left held: a real PDF still reads.
  createPDFArgs a;
  a.Markdown = "# after the pipe";
  put("real.pdf", renderReportToMemory(a).value_or(""));
  auto real = read(Json{{"path", "real.pdf"}});
  ASSERT_TRUE(real) << real.error().Message();
  EXPECT_NE((*real)["text"].get<std::string>().find("after the pipe"), std::string::npos);
}

TEST(NormalizeExtractedPDFText, TrailingBlanksAndRunsOfEmptyLines) {
  // The leading blanks collapse to one empty line that the final trim removes along with the
  // indent of "a". The three blank lines in between become one, "b" keeps its indent, and the form
  // feed line counts as blank.
  EXPECT_EQ(normalizeExtractedPDFText("\n\n  a  \t\r\n\n\n \n  b\n\f\n\n"), "a\n\n  b");
  EXPECT_EQ(normalizeExtractedPDFText(""), "");
  EXPECT_EQ(normalizeExtractedPDFText("x\n \ny"), "x\n\ny");
}

}  // namespace
}  // namespace vorlan::tools::pdfcreate
