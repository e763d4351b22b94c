/*
 * Turns inline-marked text into styled words, places them on lines and draws them through the
 * writer. Text is parsed into segments, segments into tokens, and layoutTokens gives each word an
 * x offset and a line number; drawing and height estimate both run on that one function, so a
 * change to wrapping reaches both. Measuring sets the writer's font as a side effect, so a caller
 * that needs a certain font afterwards must set it again.
 */
#include "tools/pdfcreate/text.h"

#include <utility>

#include "base/gostr.h"
#include "base/utf8.h"

namespace vorlan::tools::pdfcreate {
namespace {

bool isBlankSpace(char c) { return c == ' ' || c == '\t'; }

// The Helvetica style of a token, with "U" for links when drawn.
std::string tokenStyle(const inlineSegment& seg, bool blockBold) {
  return markdownFontStyle(seg.Bold || blockBold, seg.Italic);
}

bool isLink(const inlineSegment& seg) { return !base::TrimSpace(seg.LinkURL).empty(); }

// Each segment is split on its own, so "a**b**" arrives as two words with no space token between
// them.
template <typename Visit>
void forEachToken(const std::vector<inlineSegment>& segs, Visit&& visit) {
  for (const auto& seg : segs)
    for (const auto& tok : tokenizeSegment(seg.Text))
      if (!tok.empty()) visit(seg, tok);
}

// A word wider than the line in pieces that each fit (at least one
// character each); a word that fits whole stays one piece.
std::vector<std::string> fitPieces(Writer& pdf, const std::string& tok, double w, double size,
                                   const inlineSegment& seg, bool blockBold) {
  if (measureInlineToken(pdf, tok, size, seg, blockBold) <= w) return {tok};
  std::vector<std::string> pieces;
  std::string piece;
  for (size_t i = 0; i < tok.size();) {
    size_t n = 0;
    base::DecodeRuneUTF8(tok, i, &n);
    n = n ? n : 1;
    std::string longer = piece + tok.substr(i, n);
    // The whole piece is measured anew because a code chip's padding counts once per piece: with w
    // 30 and code characters 6 wide, three fit (28) and a fourth (34) starts a new piece. A first
    // character is taken unmeasured, so a very narrow line cannot yield an empty piece.
    if (!piece.empty() && measureInlineToken(pdf, longer, size, seg, blockBold) > w) {
      pieces.push_back(std::exchange(piece, tok.substr(i, n)));
    } else {
      piece = std::move(longer);
    }
    i += n;
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

// The one wrap rule of drawing and estimating: each word (or piece of an
// over-long word) is visited with its x offset and line; a space never
// starts a line, and one that would pass the edge ends its line instead.
// Returns the number of lines (at least one).
template <typename Visit>
int layoutTokens(Writer& pdf, std::string_view text, double w, double size, bool blockBold, Visit&& visit) {
  int line = 0;
  double run = 0;
  // Set by a space that does not fit and acted on by the next word, so trailing spaces never open
  // an empty line.
  bool breakNext = false;
  forEachToken(parseInlineSegments(text), [&](const inlineSegment& seg, const std::string& tok) {
    if (tok == " ") {
      if (run == 0 || breakNext) return;
      double tw = measureInlineToken(pdf, tok, size, seg, blockBold);
      if (run + tw > w) {
        breakNext = true;
      } else {
        run += tw;
      }
      return;
    }
    for (const std::string& piece : fitPieces(pdf, tok, w, size, seg, blockBold)) {
      double tw = measureInlineToken(pdf, piece, size, seg, blockBold);
      // With w 100, a word of 60 and a space of 5 put the end of a next word of 40 at 105, so it
      // goes to the next line at offset 0. An empty line takes any piece, whatever its width.
      if (run > 0 && (breakNext || run + tw > w)) ++line, run = 0;
      breakNext = false;
      visit(seg, piece, run, line);
      run += tw;
    }
  });
  return line + 1;
}

}  // namespace

std::string sanitizePDFText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += text[i++];
      continue;
    }
    size_t n = 0;
    char32_t r = base::DecodeRuneUTF8(text, i, &n);
    // The length test keeps a properly encoded character that happens to equal kRuneError.
    bool invalid = r == base::kRuneError && n <= 1;
    if (invalid) {
      out += '?';
    } else {
      out.append(text.substr(i, n));
    }
    i += n ? n : 1;
  }
  return out;
}

std::vector<inlineSegment> parseInlineSegments(std::string_view text) {
  std::vector<inlineSegment> segs;
  bool code = false, bold = false, italic = false;
  std::string buf;
  // A segment takes the flags in force when it is flushed, so every marker must flush before it
  // switches a flag.
  auto flush = [&] {
    if (buf.empty()) return;
    segs.push_back({std::move(buf), code, "", bold, italic});
    buf.clear();
  };
  auto at = [&](size_t i, std::string_view m) { return text.substr(i, m.size()) == m; };
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    // Needs "](" and a later ")", or the bracket stays ordinary text. For "[it](u)", mid is 3 and
    // close 6, giving label "it" and target "u"; markers inside the label are not parsed.
    if (!code && c == '[') {
      size_t mid = text.find("](", i + 1);
      size_t close = mid == std::string_view::npos ? mid : text.find(')', mid + 2);
      if (close != std::string_view::npos) {
        flush();
        segs.push_back({std::string(text.substr(i + 1, mid - i - 1)), false,
                        std::string(text.substr(mid + 2, close - mid - 2)), bold, italic});
        i = close + 1;
        continue;
      }
    }
    if (c == '`') {
      flush(), code = !code, i += 1;
    } else if (!code && at(i, "***")) {
      flush(), bold = !bold, italic = !italic, i += 3;
    } else if (!code && (at(i, "**") || at(i, "__"))) {
      flush(), bold = !bold, i += 2;
    } else if (!code && (c == '*' || c == '_')) {
      // Tested after the longer markers, as "**" read here would switch italic on and straight
      // off.
      flush(), italic = !italic, i += 1;
    } else {
      buf += c, i += 1;
    }
  }
  flush();
  return segs;
}

std::vector<std::string> tokenizeSegment(std::string_view text) {
  std::vector<std::string> toks;
  std::string word;
  bool prevBlank = false;
  for (char c : text) {
    if (isBlankSpace(c)) {
      if (!word.empty()) toks.push_back(std::exchange(word, {}));
      if (!prevBlank) toks.emplace_back(" ");
      prevBlank = true;
    } else {
      word += c;
      prevBlank = false;
    }
  }
  if (!word.empty()) toks.push_back(std::move(word));
  return toks;
}

std::string markdownFontStyle(bool bold, bool italic) {
  if (bold && italic) return "BI";
  if (bold) return "B";
  if (italic) return "I";
  return "";
}

double measureInlineToken(Writer& pdf, const std::string& token, double size,
                          const inlineSegment& seg, bool blockBold) {
  if (token == " ") {
    pdf.SetFont("Helvetica", tokenStyle(seg, blockBold), size);
    return pdf.Ok() ? pdf.GetStringWidth(" ") : 0;
  }
  std::string t = sanitizePDFText(token);
  if (seg.IsCode) {
    // The 10 added is the 5 on each side of a chip that drawInlineToken paints; both must use the
    // same font size and padding, or chips would not fill the room laid out for them.
    pdf.SetFont("Courier", "", size - 0.5);
    return pdf.Ok() ? pdf.GetStringWidth(t) + 10 : 10;
  }
  pdf.SetFont("Helvetica", tokenStyle(seg, blockBold), size);
  return pdf.Ok() ? pdf.GetStringWidth(t) : 0;
}

void drawInlineToken(Writer& pdf, const std::string& token, double x, double y, double size,
                     double h, const inlineSegment& seg, const BlockStyle& style) {
  if (token == " ") return;
  std::string t = sanitizePDFText(token);
  // y is the line's top: with y 100 and h 18 the baseline is 113, and the chip or link area runs
  // from 102 to 116.
  double baseline = y + h - 5;
  if (seg.IsCode) {
    pdf.SetFillColor(245, 245, 247);
    pdf.SetFont("Courier", "", size - 0.5);
    double w = pdf.Ok() ? pdf.GetStringWidth(t) : 0;
    pdf.Rect(x, y + 2, w + 10, h - 4, "F");
    pdf.SetTextColor(28, 28, 32);
    pdf.Text(x + 5, baseline, t);
    return;
  }
  if (isLink(seg)) {
    pdf.SetTextColor(30, 88, 180);
    pdf.SetFont("Helvetica", tokenStyle(seg, style.bold) + "U", size);
    pdf.Text(x, baseline, t);
    pdf.Link(x, y + 2, pdf.GetStringWidth(t), h - 4, seg.LinkURL);
    return;
  }
  pdf.SetTextColor(style.color.r, style.color.g, style.color.b);
  pdf.SetFont("Helvetica", tokenStyle(seg, style.bold), size);
  pdf.Text(x, baseline, t);
}

double renderRichTextBlock(Writer& pdf, std::string_view text, double x0, double y0, double w,
                           double h, double size, const BlockStyle& style, bool breakPages) {
  double cy = y0;
  int current = 0;
  layoutTokens(pdf, text, w, size, style.bold,
               [&](const inlineSegment& seg, const std::string& tok, double x, int line) {
                 for (; current < line; ++current) {
                   cy += h;
                   if (breakPages && pdf.Ok() && cy + h > pdf.PageBreakTrigger()) {
                     pdf.AddPage();
                     // The block goes on from the new page's top, so the returned bottom then
                     // refers to the last page, not to y0.
                     cy = pdf.TopMargin();
                   }
                 }
                 drawInlineToken(pdf, tok, x0 + x, cy, size, h, seg, style);
               });
  double bottom = cy + h;
  pdf.SetY(bottom);
  pdf.SetX(x0);
  return bottom;
}

// Counts lines at regular weight and without page breaks, so it matches blocks drawn with neither
// bold nor breakPages.
double estimateRichTextHeight(Writer& pdf, std::string_view text, double w, double h,
                              double size) {
  int lines = layoutTokens(pdf, text, w, size, false, [](const inlineSegment&, const std::string&, double, int) {});
  return lines * h;
}

std::string plainTextForMeasurement(std::string_view text) {
  std::string out;
  for (const auto& seg : parseInlineSegments(text)) out += seg.Text;
  return out;
}

// Splits in the writer's current font, so the caller sets it first. At least one line comes back,
// even for empty text.
std::vector<std::string> splitCellText(Writer& pdf, std::string_view text, double width) {
  std::string t = sanitizePDFText(text);
  if (width <= 0) return {t};
  auto lines = pdf.SplitText(t, width);
  if (lines.empty()) lines.emplace_back();
  return lines;
}

}  // namespace vorlan::tools::pdfcreate
