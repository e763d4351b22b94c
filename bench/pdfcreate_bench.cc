// The report renderer on 2 MB of Markdown against python3-reportlab laying
// out the same blocks (Paragraph, Preformatted, Table on A4) in the same
// run; and pdf_read of a 500-page PDF against pdftotext of it.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/pdfcreate/fixture.h"
#include "tools/pdfcreate/pdfcreate.h"
#include "paired.h"
#include "temp_dir.h"

namespace {

namespace pdf = vorlan::tools::pdfcreate;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Appends whole blocks until the text reaches 2 MiB, so it ends after a complete block and may run
// over by less than one.
std::string benchMarkdown() {
  std::string block = "## Section\n\nIntro with **bold**, *italic*, `code` and a [link](https://example.com).\n\n"
                      "- a bullet item with some words\n1. a numbered item\n\n" +
                      pdf::fixture::table120() + "\n" + pdf::fixture::longParagraph() + "\n\n" +
                      pdf::fixture::longCodeBlock() + "\n";
  std::string md = "# Benchmark Report\n\n";
  while (md.size() < 2 * 1024 * 1024) md += block;
  return md;
}

// Declared first in each benchmark, so it is destroyed last, after whatever else there uses the
// folder.
struct TempDir {
  std::string path;
  TempDir() {
    path = vorlan::bench::NewTempDir("pdfbench");
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Reads the output to its end before pclose, so the child cannot block on a full pipe. When popen
// fails, status is left as the caller set it, which is why callers start it at -1; a child ended
// by a signal gives -1 too.
std::string runCapture(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int st = pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// The clock starts after the imports and the reading of the file and stops once the PDF is built
// in memory, so it covers splitting the Markdown and the layout, as our side's timing does.
// Standard output carries only the seconds, which the caller parses. The fence test comes before
// the table test so that a code line with a "|" stays code. A table row of only dashes, colons and
// bars is dropped, and the other rows are cut or padded to the width of the first.
constexpr const char* kReportlabScript = R"py(
import io, sys, time
from xml.sax.saxutils import escape
from reportlab.lib.pagesizes import A4
from reportlab.lib.styles import getSampleStyleSheet
from reportlab.platypus import Paragraph, Preformatted, SimpleDocTemplate, Spacer, Table, TableStyle

md = open(sys.argv[1], encoding="utf-8").read()
t0 = time.perf_counter()
ss = getSampleStyleSheet()
story = []
lines = md.replace("\r\n", "\n").split("\n")
i = 0
while i < len(lines):
    t = lines[i].strip()
    if not t:
        story.append(Spacer(1, 8)); i += 1; continue
    if t.startswith("```"):
        j = i + 1; kept = []
        while j < len(lines) and not lines[j].strip().startswith("```"):
            kept.append(lines[j]); j += 1
        story.append(Preformatted("\n".join(kept), ss["Code"])); i = j + 1; continue
    if "|" in t:
        rows = []
        while i < len(lines) and "|" in lines[i]:
            s = lines[i].strip()
            if s.replace("|", "").replace("-", "").replace(":", "").strip():
                rows.append([Paragraph(escape(c.strip()), ss["BodyText"]) for c in s.strip("|").split("|")])
            i += 1
        n = len(rows[0])
        rows = [r[:n] + [""] * (n - len(r)) for r in rows]
        tb = Table(rows, repeatRows=1)
        tb.setStyle(TableStyle([("GRID", (0, 0), (-1, -1), 0.5, (0.8, 0.8, 0.8))]))
        story.append(tb); continue
    if t.startswith("#"):
        level = len(t) - len(t.lstrip("#"))
        story.append(Paragraph(escape(t.lstrip("#").strip()), ss["Heading%d" % min(max(level, 1), 3)])); i += 1; continue
    if t.startswith("- ") or t.startswith("* "):
        story.append(Paragraph(escape(t[2:]), ss["Bullet"])); i += 1; continue
    para = []
    while i < len(lines) and lines[i].strip() and not lines[i].strip().startswith(("#", "```")) and "|" not in lines[i]:
        para.append(lines[i].strip()); i += 1
    story.append(Paragraph(escape(" ".join(para)), ss["BodyText"]))
buf = io.BytesIO()
SimpleDocTemplate(buf, pagesize=A4).build(story)
print(time.perf_counter() - t0)
)py";

// Reports reportlab's time as this benchmark's time; "ours_s" is our render
// of the same Markdown to memory, "ratio" ours / reportlab (target <= 0.5).
void BM_RenderReport2MBVsReportlab(benchmark::State& state) {
  TempDir dir;
  const std::string md = benchMarkdown();
  // The unnamed streams close at the end of their statements, so both files are complete on disk
  // before python3 opens them.
  std::ofstream(dir.path + "/in.md") << md;
  std::ofstream(dir.path + "/peer.py") << kReportlabScript;
  double ours = 0, peer = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    pdf::createPDFArgs args;
    args.Markdown = md;
    auto start = Clock::now();
    // Nothing is written to disk here, to match the peer, which builds into a BytesIO.
    auto out = pdf::renderReportToMemory(args);
    ours = secondsSince(start);
    if (!out) {
      state.SkipWithError(out.error().what());
      return;
    }
    bytes = out->size();
    int status = -1;
    std::string said = runCapture("/usr/bin/python3 '" + dir.path + "/peer.py' '" + dir.path + "/in.md'", &status);
    if (status != 0) {
      state.SkipWithError("python3-reportlab failed");
      return;
    }
    // Reached only when the script exited with 0, so its output holds the printed seconds.
    peer = std::stod(said);
    state.SetIterationTime(peer);
  }
  state.counters["markdown_bytes"] = static_cast<double>(md.size());
  state.counters["pdf_bytes"] = static_cast<double>(bytes);
  state.counters["ours_s"] = ours;
  state.counters["reportlab_s"] = peer;
  state.counters["ratio"] = ours / peer;
}
// One iteration, as ours and peer keep only the last values and are not averaged.
BENCHMARK(BM_RenderReport2MBVsReportlab)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// With automatic page breaks off, the page count is the number of AddPage calls, 500. The 60 lines
// of a page run from y = 40 to 40 + 59 * 12 = 748, which makes 30,000 lines in all.
std::string fiveHundredPages() {
  pdf::Writer w;
  w.SetAutoPageBreak(false, 0);
  for (int p = 0; p < 500; ++p) {
    w.AddPage();
    w.SetFont("Helvetica", "", 9);
    for (int l = 0; l < 60; ++l)
      w.Text(40, 40 + l * 12, "page " + std::to_string(p) + " line " + std::to_string(l) +
                                   " the quick brown fox jumps over the lazy dog again and again");
  }
  return w.Output().value_or("");
}

// pdf_read of the file and pdftotext of it take turns in one loop; "ratio"
// is the median of the pairs' pdf_read / pdftotext (target <= 1.3).
void BM_ReadPDF500PagesVsPdftotext(benchmark::State& state) {
  TempDir dir;
  std::ofstream(dir.path + "/big.pdf", std::ios::binary) << fiveHundredPages();
  auto tool = pdf::New(dir.path, nullptr, nullptr);
  // The text goes to standard output and from there to /dev/null, so runCapture has nothing to
  // collect. The peer's time includes starting the shell and the process, while pdf_read runs
  // inside this one.
  const std::string peer = "pdftotext '" + dir.path + "/big.pdf' - > /dev/null";
  vorlan::bench::Pairs pairs;
  std::string failed;
  for (auto _ : state) {
    state.SetIterationTime(vorlan::bench::TimePair(
        pairs,
        [&] {
          // The limit is far above the text, which is under 2.4 million characters (30,000 lines
          // of at most 76), so the whole document is read and not a cut part. The path is relative
          // to the folder the tool was created with.
          auto r = tool->Exec("pdf_read", vorlan::base::Json{{"path", "big.pdf"}, {"max_chars", 100000000}});
          if (!r) failed = r.error().what();
          benchmark::DoNotOptimize(r);
        },
        [&] {
          int status = -1;
          runCapture(peer, &status);
          // An error of pdf_read is kept whichever side goes first: it is not overwritten here,
          // and the line above overwrites the peer's.
          if (status != 0 && failed.empty()) failed = "pdftotext failed";
        }));
    // Checked after the pair was added, but leaving here skips the counters, so a failed pair is
    // never reported.
    if (!failed.empty()) return state.SkipWithError(failed.c_str());
  }
  // The two medians may come from different pairs, so their quotient need not equal ratio.
  state.counters["ours_s"] = pairs.OursMedian();
  state.counters["pdftotext_s"] = pairs.PeerMedian();
  state.counters["ratio"] = pairs.Ratio();
}
// An odd count makes the median ratio that of one real pair; ours goes first in four of the seven.
// The time shown is that of pdf_read, which TimePair returns.
BENCHMARK(BM_ReadPDF500PagesVsPdftotext)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace
