/*
 * Turns the call's arguments into PDF bytes by drawing a front page and then the Markdown body
 * through a Writer. renderReportWith sets margins, metadata and the page callbacks, then drives a
 * Renderer, which sorts the lines by their prefixes and hands them to one drawing method per kind
 * of block. The writer's cursor, font, colours and error state are shared by these steps: a block
 * measures itself, breaks the page if needed, draws at the cursor and leaves the cursor below
 * itself. Measuring and drawing must therefore use the same widths, sizes and gaps.
 */
#include "tools/pdfcreate/render.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fmt/format.h>
#include <span>
#include <string_view>
#include <vector>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "base/utf8.h"
#include "tools/pdfcreate/text.h"

namespace vorlan::tools::pdfcreate {
namespace {

constexpr double kMargin = 56;
// An A4 page is about 595 points wide; less two margins of 56 that leaves 483.
constexpr double kContentWidth = 483;

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool isHorizontalRule(std::string_view t) { return t == "---" || t == "***" || t == "___"; }
bool isCodeFence(std::string_view t) { return hasPrefix(t, "```"); }
// One bar anywhere is enough, so rows need no outer bars and "a | b" counts as a table line.
bool isMarkdownTableLine(std::string_view t) { return t.find('|') != std::string_view::npos; }
bool isBulletLine(std::string_view t) { return hasPrefix(t, "- ") || hasPrefix(t, "* "); }
// Needs digits, a dot and a blank: "12. twelve" passes with the dot at index 2, while "1) x", "a.
// x" and ". x" do not.
bool isNumberedLine(std::string_view t) {
  if (t.size() < 3) return false;
  size_t dot = t.find(". ");
  if (dot == std::string_view::npos || dot == 0) return false;
  return std::all_of(t.begin(), t.begin() + dot, [](char c) { return c >= '0' && c <= '9'; });
}
// For "12. twelve" this gives "12." and stripNumberedPrefix gives "twelve". Both expect a line
// that isNumberedLine accepted, since they use the position of ". " without checking it.
std::string numberedPrefix(std::string_view t) { return base::TrimSpace(t.substr(0, t.find(". ") + 1)); }
std::string stripNumberedPrefix(std::string_view t) { return sanitizePDFText(t.substr(t.find(". ") + 2)); }

// Drops bars, dashes and colons and accepts the line if only blanks remain, so "|---|:--:|" and "|
// -- | -- |" both match.
bool isMarkdownTableSeparator(std::string_view t) {
  std::string rest;
  for (char c : t)
    if (c != '|' && c != '-' && c != ':') rest += c;
  return base::TrimSpace(rest).empty();
}

// Outer bars are stripped first, so "| a | b |" gives "a" and "b", not four cells; an inner "a||b"
// keeps its empty middle cell. At least one cell comes back, so computeColumnWidths does not meet
// a table without columns.
std::vector<std::string> parseMarkdownTableRow(std::string_view line) {
  std::string_view t = line;
  while (!t.empty() && t.front() == '|') t.remove_prefix(1);
  while (!t.empty() && t.back() == '|') t.remove_suffix(1);
  std::string inner = base::TrimSpace(t);
  std::vector<std::string> cells;
  size_t start = 0;
  for (size_t bar;; start = bar + 1) {
    bar = inner.find('|', start);
    // For the last cell bar is npos, and substr cuts the oversized length down to the end of the
    // string.
    cells.push_back(sanitizePDFText(base::TrimSpace(std::string_view(inner).substr(start, bar - start))));
    if (bar == std::string::npos) break;
  }
  return cells;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t k = 0;
    base::DecodeRuneUTF8(s, i, &k);
    // Moves on by at least one byte, so the loop ends even if the decoder reports a length of
    // zero.
    i += k ? k : 1;
  }
  return n;
}

// Gives a date such as "5 Mar 2026" in the process's local time zone. The month names come from a
// table, so the locale has no influence.
std::string dateLine(base::TimePoint now) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{} {} {}", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900);
}

const base::Error kAbandoned("pdf_create render abandoned");

class Renderer {
 public:
  Renderer(Writer& pdf, const RenderOptions& opts) : pdf_(pdf), opts_(opts) {}

  // On A4 this is 841.89 - 56 - 24 = 761.89, which keeps blocks 24 points clear of the bottom
  // margin.
  double pageBreakLimit() const { return pdf_.PageHeight() - pdf_.BottomMargin() - 24; }
  // Without a flag in the options a render cannot be abandoned.
  bool abandoned() const { return opts_.abandoned && opts_.abandoned->load(); }

  // A new page unless h fits below the cursor; never a second fresh page
  // for something taller than a page.
  void ensureVerticalSpace(double h) {
    // A block may end exactly on the limit. With the limit at 761.89, a block of 100 points stays
    // on the page at y 661 and moves at y 662.
    if (pdf_.GetY() + h > pageBreakLimit() && pdf_.GetY() > pdf_.TopMargin() && pdf_.Ok()) pdf_.AddPage();
  }
  // What a text block needs below the cursor before it starts: all of it
  // when it fits on a page (it then moves whole), else its first two lines.
  double keepTogether(double blockHeight, double lineHeight) const {
    // An A4 page has 761.89 - 56 = 705.89 points for blocks. A 720 point block with 18 point lines
    // cannot fit there, so it asks for just 36 and starts where it is.
    return blockHeight <= pageBreakLimit() - pdf_.TopMargin() ? blockHeight : 2 * lineHeight;
  }
  void addPage() {
    if (pdf_.Ok()) pdf_.AddPage();
  }

  void addFrontPage(const std::string& title, const createPDFArgs& a) {
    addPage();
    pdf_.SetY(92);
    pdf_.SetTextColor(18, 18, 22);
    pdf_.SetFont("Helvetica", "B", 30);
    pdf_.MultiCell(0, 38, sanitizePDFText(title));
    pdf_.Ln(8);
    std::string subtitle = a.Subtitle.value_or(""), author = a.Author.value_or(""),
                summary = a.Summary.value_or("");
    // A missing and a blank subtitle are treated alike and take no space; author and summary
    // follow the same rule.
    if (!base::TrimSpace(subtitle).empty()) {
      pdf_.SetTextColor(90, 90, 98);
      pdf_.SetFont("Helvetica", "", 15.5);
      pdf_.MultiCell(0, 24, sanitizePDFText(subtitle));
      pdf_.Ln(6);
    }
    std::string date = dateLine(opts_.now ? opts_.now() : std::chrono::system_clock::now());
    if (!base::TrimSpace(author).empty()) date += "  -  " + sanitizePDFText(author);
    pdf_.SetTextColor(120, 120, 128);
    pdf_.SetFont("Helvetica", "", 10);
    pdf_.Cell(0, 16, date, 'L', true);
    if (!base::TrimSpace(summary).empty()) {
      pdf_.Ln(16);
      double x0 = pdf_.GetX(), y0 = pdf_.GetY();
      pdf_.SetFillColor(249, 249, 250);
      pdf_.Rect(x0, y0, kContentWidth, 110, "F");
      pdf_.SetXY(x0 + 16, y0 + 16);
      pdf_.SetTextColor(18, 18, 22);
      pdf_.SetFont("Helvetica", "B", 10);
      pdf_.Cell(0, 12, "EXECUTIVE SUMMARY", 'L', true);
      pdf_.Ln(6);
      pdf_.SetTextColor(55, 55, 62);
      pdf_.SetFont("Helvetica", "I", 12);
      pdf_.MultiCell(450, 18, sanitizePDFText(summary));
      pdf_.SetXY(x0, y0 + 110);
    }
  }

  // Opens a page of its own, so even an empty body adds one. The order of the tests below decides
  // lines that match several kinds: "- a | b" is a table line, not a bullet. leadNeed repeats this
  // order to predict the block after a heading, so a change to one must be made in the other.
  base::Result<void> renderMarkdownDocument(std::string_view markdown) {
    addPage();
    std::string md(markdown);
    for (size_t at; (at = md.find("\r\n")) != std::string::npos;) md.replace(at, 2, "\n");
    // These are views into md, so md must not change once splitting has begun; the line ends are
    // converted before that.
    std::vector<std::string_view> lines;
    std::string_view rest(md);
    for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1))
      lines.push_back(rest.substr(0, nl));
    // The piece after the last newline is kept too, so empty input gives one blank line.
    lines.push_back(rest);

    std::span<const std::string_view> all(lines);
    // Each branch has to move i on by at least one line, or the loop would not end. The helpers
    // that return a count therefore return 1 or more.
    for (size_t i = 0; i < lines.size();) {
      if (abandoned()) return base::Fail(kAbandoned);
      // The trimmed copy decides the kind of block. Code fences receive the untrimmed lines, which
      // preserves indentation.
      std::string t = base::TrimSpace(lines[i]);
      if (t.empty()) {
        pdf_.Ln(8), ++i;
      } else if (isHorizontalRule(t)) {
        renderHorizontalRule(), ++i;
      } else if (isCodeFence(t)) {
        i += renderCodeBlock(all.subspan(i));
      } else if (isMarkdownTableLine(t)) {
        i += renderMarkdownTable(all.subspan(i));
      } else if (int level = headingLevel(t)) {
        renderSectionHeadingLevel(headingText(t, level), level, leadNeed(all.subspan(i + 1))), ++i;
      } else if (isBulletLine(t)) {
        renderBullet(sanitizePDFText(base::TrimSpace(std::string_view(t).substr(2)))), ++i;
      } else if (isNumberedLine(t)) {
        renderNumbered(stripNumberedPrefix(t), numberedPrefix(t)), ++i;
      } else if (t[0] == '#') {
        // "#### Details" or "#tag": no heading of ours, so shown as written.
        renderParagraph(sanitizePDFText(t)), ++i;
      } else {
        auto [text, taken] = collectParagraph(all.subspan(i));
        renderParagraph(sanitizePDFText(text));
        i += taken;
      }
    }
    return base::Ok();
  }

 private:
  // Indexed by level - 1. In each row reserve equals lineHeight plus gap, as in 30 + 8 = 38: the
  // room of a one-line heading.
  struct HeadingLevel {
    double reserve, size, lineHeight, gap;
  };
  static constexpr HeadingLevel kLevels[] = {{38, 24, 30, 8}, {32, 20, 26, 6}, {24, 15, 20, 4}};

  // 1 to 3 for "# ", "## " and "### "; 0 for anything else.
  static int headingLevel(std::string_view t) {
    for (int level = 3; level >= 1; --level) {
      // The blank is part of the prefix, so "## x" does not match level 1 and "#tag" matches no
      // level.
      if (hasPrefix(t, std::string(level, '#') + " ")) return level;
    }
    return 0;
  }
  static std::string headingText(std::string_view t, int level) {
    return base::TrimSpace(t.substr(static_cast<size_t>(level) + 1));
  }

  // Width, line height, font size and the gap of 6 must match what renderParagraph draws, or a
  // page would break at the wrong place.
  double paragraphNeed(const std::string& text) {
    return keepTogether(estimateRichTextHeight(pdf_, base::TrimSpace(text), kContentWidth, 18, 11.5) + 6, 18);
  }
  // The caller passes the text width it draws with, 462 for bullets and 454 for numbered items; 4
  // is the gap after an item.
  double listItemNeed(const std::string& text, double width) {
    return keepTogether(estimateRichTextHeight(pdf_, base::TrimSpace(text), width, 18, 11) + 4, 18);
  }
  // Each unit is 16 points high, with 18 points of padding per box. One line of 150 bytes is 3
  // units, so 3 * 16 + 18 = 66.
  static double codeBoxHeight(std::span<const std::string_view> lines) {
    int units = 0;
    for (auto l : lines) units += codeLineUnits(l);
    return units * 16 + 4 + 14;
  }

  // The room the block after a heading needs to start where the heading
  // is, so a heading is never left alone at a page's foot.
  double leadNeed(std::span<const std::string_view> lines) {
    // Blank lines count 8 points each, the same step renderMarkdownDocument takes for them.
    double blank = 0;
    size_t i = 0;
    while (i < lines.size() && base::TrimSpace(lines[i]).empty()) blank += 8, ++i;
    // Nothing follows the heading, so trailing blank lines need no room either.
    if (i == lines.size()) return 0;
    std::string t = base::TrimSpace(lines[i]);
    double need = 0;
    if (isHorizontalRule(t)) {
      need = 18;
    } else if (isCodeFence(t)) {
      std::vector<std::string_view> kept;
      // Gathers the same lines as renderCodeBlock, stopping at the closing fence or the end of the
      // text.
      for (size_t k = i + 1; k < lines.size() && !hasPrefix(base::TrimSpace(lines[k]), "```"); ++k)
        kept.push_back(lines[k]);
      double box = codeBoxHeight(kept);
      // A box that fits on a page is kept whole with its heading: 40 one-unit lines need 658 of
      // 705.89. With 50 lines it would need 818 and be split, so room for one line, 34, is enough.
      // An empty fence draws nothing and needs none.
      need = kept.empty() ? 0 : (box <= pageBreakLimit() - pdf_.TopMargin() ? box : 16 + 18);
    } else if (isMarkdownTableLine(t)) {
      // 27 is one 15 point line plus 12 of padding, as in renderMarkdownTable.
      need = 24 + 27;  // the header row and one body row of one line
    } else if (int level = headingLevel(t)) {
      need = kLevels[level - 1].lineHeight;
    } else if (isBulletLine(t)) {
      need = listItemNeed(sanitizePDFText(std::string_view(t).substr(2)), 462);
    } else if (isNumberedLine(t)) {
      need = listItemNeed(stripNumberedPrefix(t), 454);
    } else if (t[0] == '#') {
      need = paragraphNeed(sanitizePDFText(t));
    } else {
      need = paragraphNeed(sanitizePDFText(collectParagraph(lines.subspan(i)).first));
    }
    return blank + need;
  }

  // Reserves the heading together with the start of the next block. A one-line level 2 heading
  // before a table asks for 26 + 6 + 51 = 83 points, not just its own 32.
  void renderSectionHeadingLevel(const std::string& text, int level, double followingNeed) {
    const auto& l = kLevels[level - 1];
    std::string t = sanitizePDFText(text);
    // Must come before SplitText, as the number of wrapped lines depends on the current font.
    pdf_.SetFont("Helvetica", "B", l.size);
    double own = static_cast<double>(pdf_.SplitText(t, pdf_.PageWidth() - pdf_.RightMargin() - pdf_.GetX()).size()) *
                 l.lineHeight;
    ensureVerticalSpace(std::max(l.reserve, own + l.gap + followingNeed));
    pdf_.SetTextColor(18, 18, 22);
    // Set again because a page break in between runs the footer callback, which selects 8 point
    // type and a grey text colour.
    pdf_.SetFont("Helvetica", "B", l.size);
    pdf_.MultiCell(0, l.lineHeight, t);
    pdf_.Ln(l.gap);
  }

  // Joins neighbouring lines with single blanks until a blank line, a "#" line, a list item or a
  // table line, and returns the text with the number of lines used.
  static std::pair<std::string, size_t> collectParagraph(std::span<const std::string_view> lines) {
    std::string text;
    size_t taken = 0;
    for (auto line : lines) {
      std::string t = base::TrimSpace(line);
      if (t.empty() || t[0] == '#' || isBulletLine(t) || isNumberedLine(t) || isMarkdownTableLine(t)) break;
      if (taken) text += ' ';
      text += t;
      ++taken;
    }
    // Reports at least one line, so the caller's loop moves forward.
    return {text, taken ? taken : 1};
  }

  void renderParagraph(const std::string& text) {
    std::string t = base::TrimSpace(text);
    if (t.empty()) return;
    ensureVerticalSpace(paragraphNeed(t));
    double bottom = renderRichTextBlock(pdf_, t, pdf_.GetX(), pdf_.GetY(), kContentWidth, 18, 11.5, {}, true);
    // What follows is placed from the bottom the text block returned, which takes in its wrapped
    // lines.
    pdf_.SetY(bottom);
    pdf_.Ln(6);
  }

  void renderBullet(const std::string& text) {
    std::string t = base::TrimSpace(text);
    if (t.empty()) return;
    ensureVerticalSpace(listItemNeed(t, 462));
    // Read after the space check, which may have moved the cursor to a new page.
    double x0 = pdf_.GetX(), y0 = pdf_.GetY();
    pdf_.SetFillColor(18, 18, 22);
    // 9 is half the 18 point line height, which centres the dot on the first line. Text starts 20
    // points in, and 20 + 462 = 482 stays within the content width.
    pdf_.FilledCircle(x0 + 7, y0 + 9, 3.1);
    double bottom = renderRichTextBlock(pdf_, t, x0 + 20, y0, 462, 18, 11, {}, true);
    pdf_.SetY(bottom);
    pdf_.Ln(4);
  }

  void renderNumbered(const std::string& text, const std::string& label) {
    std::string t = base::TrimSpace(text);
    if (t.empty()) return;
    ensureVerticalSpace(listItemNeed(t, 454));
    pdf_.SetFont("Helvetica", "B", 11);
    pdf_.SetTextColor(18, 18, 22);
    pdf_.Cell(28, 18, label, 'L', false);
    double bottom = renderRichTextBlock(pdf_, t, pdf_.GetX(), pdf_.GetY(), 454, 18, 11, {}, true);
    pdf_.SetY(bottom);
    pdf_.Ln(4);
  }

  // Estimates wrapped lines from bytes: an empty line is 1 unit, 69 bytes are 1 and 70 are 2.
  // Courier at 10.5 points advances 6.3 per character, so about 74 ASCII characters fit into 469
  // points and the estimate leaves some slack.
  static int codeLineUnits(std::string_view line) { return static_cast<int>(line.size() / 70) + 1; }

  void drawCodeBox(std::span<const std::string_view> lines, double boxHeight) {
    double x0 = pdf_.GetX(), y0 = pdf_.GetY();
    pdf_.SetFillColor(246, 246, 248);
    pdf_.SetDrawColor(232, 232, 236);
    pdf_.Rect(x0, y0, kContentWidth, boxHeight, "FD");
    pdf_.SetTextColor(30, 30, 36);
    // Must be set before splitCellText below, which measures with the writer's font.
    pdf_.SetFont("Courier", "", 10.5);
    // Text is placed by its baseline, so the first one lies 18 points below the top edge and later
    // ones 16 apart. In a box of 66 with three pieces they fall at 18, 34 and 50.
    double baseline = y0 + 18;
    for (auto line : lines) {
      for (const auto& piece : splitCellText(pdf_, line, 469)) {
        pdf_.Text(x0 + 10, baseline, piece);
        baseline += 16;
      }
    }
    pdf_.SetXY(x0, y0 + boxHeight);
  }

  // Expects the opening fence as the first line. The returned count covers both fences, so "```",
  // "a", "```" gives 3; an unclosed fence takes everything to the end.
  size_t renderCodeBlock(std::span<const std::string_view> lines) {
    size_t consumed = 1;
    std::vector<std::string_view> kept;
    for (size_t i = 1; i < lines.size(); ++i) {
      ++consumed;
      if (hasPrefix(base::TrimSpace(lines[i]), "```")) break;
      kept.push_back(lines[i]);
    }
    if (kept.empty()) return consumed;
    double box = codeBoxHeight(kept);
    double room = pageBreakLimit() - pdf_.TopMargin();
    if (box <= room || !pdf_.Ok()) {
      ensureVerticalSpace(box);
      drawCodeBox(kept, box);
    } else {
      // Taller than a fresh page: as many lines as fit, each part in its own box.
      std::span<const std::string_view> left(kept);
      // The Ok test matters for the retry below: a writer in error might not move to a new page,
      // and the loop could then repeat without drawing a line.
      while (!left.empty() && pdf_.Ok()) {
        double avail = pageBreakLimit() - pdf_.GetY();
        size_t n = 0;
        // Counts whole source lines while their box still fits. From the top margin an A4 page
        // takes 42 units, 42 * 16 + 18 = 690, since 43 would need 706 of 705.89.
        int u = 0;
        while (n < left.size() && (u + codeLineUnits(left[n])) * 16 + 18 <= avail) u += codeLineUnits(left[n++]);
        // Not even one line fits here, so it is tried again on a fresh page.
        if (n == 0 && pdf_.GetY() > pdf_.TopMargin()) {
          pdf_.AddPage();
          continue;
        }
        // Already at the top of a page: one line is taken even if it is too tall, so that the loop
        // ends.
        if (n == 0) u = codeLineUnits(left[n++]);
        drawCodeBox(left.first(n), u * 16 + 18);
        left = left.subspan(n);
        // Breaks only while lines are left, so no blank page follows the last part.
        if (!left.empty()) pdf_.AddPage();
      }
    }
    pdf_.Ln(8);
    return consumed;
  }

  void renderHorizontalRule() {
    // Covers the 12 points used below and leaves 6 to spare.
    ensureVerticalSpace(18);
    double x = pdf_.GetX(), y = pdf_.GetY();
    pdf_.SetDrawColor(214, 214, 220);
    pdf_.SetLineWidth(1);
    pdf_.Line(x, y + 6, x + kContentWidth, y + 6);
    pdf_.Ln(12);
  }

  // Shares the content width by each column's longest cell, counted in characters and not bytes.
  // The header row fixes the number of columns. A weight starts at 8 and is capped at 28, reached
  // at 36 characters. Longest cells of 9 and 36 give weights 13 and 28, hence about 153 and 330
  // points. rows must not be empty.
  static std::vector<double> computeColumnWidths(const std::vector<std::vector<std::string>>& rows) {
    size_t n = rows.front().size();
    std::vector<double> weights(n, 8);
    for (const auto& row : rows)
      for (size_t j = 0; j < n && j < row.size(); ++j)
        weights[j] = std::max(weights[j], runeCount(row[j]) / 1.8 + 8);
    double sum = 0;
    for (auto& w : weights) sum += (w = std::min(w, 28.0));
    for (auto& w : weights) w = w / sum * kContentWidth;
    return weights;
  }

  // Cells beyond the header's columns are not drawn. A short row leaves its missing cells
  // unfilled, but the grid lines still close them. Text sits 7 points inside the cell, hence the
  // 14 taken off its width.
  void renderTableRow(const std::vector<std::string>& cells, const std::vector<double>& widths,
                      double height, const RGB& fill, const RGB& draw, const BlockStyle& style) {
    double x0 = pdf_.GetX(), y0 = pdf_.GetY(), y1 = y0 + height, edge = x0;
    for (size_t j = 0; j < widths.size(); ++j) {
      if (j < cells.size()) {
        pdf_.SetFillColor(fill.r, fill.g, fill.b);
        pdf_.SetDrawColor(draw.r, draw.g, draw.b);
        pdf_.Rect(edge, y0, widths[j], height, "FD");
        renderRichTextBlock(pdf_, cells[j], edge + 7, y0 + 7, widths[j] - 14, 15, 10, style);
      }
      edge += widths[j];
    }
    pdf_.SetFillColor(fill.r, fill.g, fill.b);
    pdf_.SetDrawColor(draw.r, draw.g, draw.b);
    // Grid lines come after the fills, so a neighbouring cell's fill cannot cover them. After the
    // loop x is the right edge, which the two horizontal lines use.
    double x = x0;
    pdf_.Line(x, y0, x, y1);
    for (double w : widths) {
      x += w;
      pdf_.Line(x, y0, x, y1);
    }
    pdf_.Line(x0, y0, x, y0);
    pdf_.Line(x0, y1, x, y1);
    pdf_.SetXY(x0, y1);
  }

  void renderHeaderRow(const std::vector<std::string>& cells, const std::vector<double>& widths) {
    pdf_.SetFont("Helvetica", "B", 10);
    renderTableRow(cells, widths, 24, {20, 20, 24}, {20, 20, 24}, {{255, 255, 255}, true});
  }

  // The first row that is not a separator becomes the header, whether or not a separator follows.
  // Separators are consumed wherever they stand, so a table made of nothing else draws nothing yet
  // still returns its line count.
  size_t renderMarkdownTable(std::span<const std::string_view> lines) {
    size_t consumed = 0;
    std::vector<std::vector<std::string>> rows;
    for (auto line : lines) {
      std::string t = base::TrimSpace(line);
      if (!isMarkdownTableLine(t)) break;
      ++consumed;
      if (!isMarkdownTableSeparator(t)) rows.push_back(parseMarkdownTableRow(t));
    }
    if (rows.empty()) return std::max<size_t>(consumed, 1);
    auto widths = computeColumnWidths(rows);
    // The header row reserves its own height: after blank lines or a block
    // that ran to the page's end it would otherwise land in the footer.
    ensureVerticalSpace(24);
    renderHeaderRow(rows[0], widths);
    for (size_t k = 1; k < rows.size(); ++k) {
      // Just leaves the loop; renderMarkdownDocument or renderReportWith then sees the same flag
      // and returns the error.
      if (abandoned()) break;
      const auto& row = rows[k];
      // Rows are measured in the regular font, and drawing the header or the previous row may have
      // left another one set.
      pdf_.SetFont("Helvetica", "", 10);
      size_t maxLines = 1;
      for (size_t j = 0; j < widths.size() && j < row.size(); ++j)
        maxLines = std::max(maxLines, splitCellText(pdf_, plainTextForMeasurement(row[j]), widths[j] - 14).size());
      // One line gives 27 points, two give 42.
      double height = 15.0 * maxLines + 12;
      // Done here and not through ensureVerticalSpace because the new page has to begin with the
      // header row again.
      if (pdf_.GetY() + height > pageBreakLimit()) {
        addPage();
        renderHeaderRow(rows[0], widths);
      }
      // Counts body rows across page breaks, so the shading keeps alternating: the first is white,
      // the second grey.
      int body = static_cast<int>(k - 1);
      RGB fill = body % 2 == 0 ? RGB{255, 255, 255} : RGB{247, 247, 248};
      pdf_.SetTextColor(45, 45, 52);
      pdf_.SetFont("Helvetica", "", 10);
      renderTableRow(row, widths, height, fill, {224, 224, 228}, {{45, 45, 52}, false});
    }
    pdf_.Ln(10);
    return consumed;
  }

  Writer& pdf_;
  const RenderOptions& opts_;
};

}  // namespace

std::string inferTitleFromMarkdown(std::string_view markdown) {
  std::string_view rest = markdown;
  while (true) {
    size_t nl = rest.find('\n');
    // On the last line nl is npos and substr takes the remainder, so that line is tested before
    // the search gives up. Trimming turns a bare "# " into "#", so a match has text after it.
    std::string t = base::TrimSpace(rest.substr(0, nl));
    if (hasPrefix(t, "# ")) return base::TrimSpace(std::string_view(t).substr(2));
    if (nl == std::string_view::npos) return "";
    rest.remove_prefix(nl + 1);
  }
}

// Blank candidates are skipped, but the chosen one is returned as given, with its outer blanks.
std::string documentTitle(const createPDFArgs& args) {
  for (const std::string& s : {args.Title.value_or(""), inferTitleFromMarkdown(args.Markdown.value_or(""))})
    if (!base::TrimSpace(s).empty()) return s;
  return "Report";
}

// The page callbacks must be in place before addFrontPage opens the first page. They hold pdf by
// reference, so it must outlive their use.
base::Result<std::string> renderReportWith(Writer& pdf, const createPDFArgs& args, const RenderOptions& opts) {
  pdf.SetMargins(kMargin, kMargin, kMargin);
  pdf.SetAutoPageBreak(true, kMargin);
  std::string title = documentTitle(args);
  pdf.SetTitle(title);
  pdf.SetCreator("vor2 pdf_create");
  if (!base::TrimSpace(args.Author.value_or("")).empty()) pdf.SetAuthor(*args.Author);
  pdf.SetHeaderFunc([&pdf] {
    pdf.SetFillColor(255, 255, 255);
    pdf.Rect(0, 0, pdf.PageWidth(), pdf.PageHeight(), "F");
  });
  pdf.SetFooterFunc([&pdf] {
    // 44 points above the page's end lies inside the 56 point bottom margin, below the limit for
    // body blocks.
    pdf.SetXY(pdf.LeftMargin(), pdf.PageHeight() - 44);
    pdf.SetFont("Helvetica", "", 8);
    pdf.SetTextColor(120, 120, 128);
    // The doubled braces come out of fmt as "{nb}", which the writer replaces by the page count,
    // unknown while pages are still being drawn.
    pdf.Cell(0, 10, fmt::format("Page {} of {{nb}}", pdf.PageNo()), 'C', false);
  });
  Renderer r(pdf, opts);
  r.addFrontPage(title, args);
  if (r.abandoned()) return base::Fail(kAbandoned);
  if (auto done = r.renderMarkdownDocument(args.Markdown.value_or("")); !done) return base::Fail(done.error());
  // Checked again because a table may have stopped early, or the flag may have been set during the
  // last block.
  if (r.abandoned()) return base::Fail(kAbandoned);
  auto bytes = pdf.Output();
  // Read after drawing has ended, and filled even when Output returned an error. Abandoned renders
  // leave the caller's vector untouched.
  if (opts.missingCharacters) *opts.missingCharacters = pdf.MissingCharacters();
  return bytes;
}

base::Result<std::string> renderReportToMemory(const createPDFArgs& args, const RenderOptions& opts) {
  Writer pdf;
  return renderReportWith(pdf, args, opts);
}

base::Result<void> renderReport(base::FileSystem& fs, const std::string& root, const std::string& absPath,
                                const createPDFArgs& args, const RenderOptions& opts) {
  auto bytes = renderReportToMemory(args, opts);
  if (!bytes) return base::Fail(bytes.error());
  return agentfs::WriteFileAtomic(fs, root, absPath, *bytes, 0644, agentfs::Outside::kAllow);
}

}  // namespace vorlan::tools::pdfcreate
