#include "tools/pdfcreate/text.h"

#include <utility>

#include "base/gostr.h"
#include "base/utf8.h"

namespace vorlan::tools::pdfcreate {
namespace {

const char* replacementOf(char32_t r) {
  switch (r) {
    case 0x2022: case 0x2013: case 0x2014: return "-";
    case 0x2192: return "->";
    case 0x2190: return "<-";
    case 0x2713: case 0x2714: return "[x]";
    case 0x2717: case 0x2718: return "[ ]";
    case 0x26A0: return "!";
    case 0x2139: return "i";
    default: return nullptr;
  }
}

bool isBlankSpace(char c) { return c == ' ' || c == '\t'; }

// The Helvetica style of a token, with "U" for links when drawn.
std::string tokenStyle(const inlineSegment& seg, bool blockBold) {
  return markdownFontStyle(seg.Bold || blockBold, seg.Italic);
}

bool isLink(const inlineSegment& seg) { return !base::TrimSpace(seg.LinkURL).empty(); }

template <typename Visit>
void forEachToken(const std::vector<inlineSegment>& segs, Visit&& visit) {
  for (const auto& seg : segs)
    for (const auto& tok : tokenizeSegment(seg.Text))
      if (!tok.empty()) visit(seg, tok);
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
    bool invalid = r == base::kRuneError && n <= 1;
    i += n ? n : 1;
    if (invalid) {
      out += '?';
    } else if (const char* rep = replacementOf(r)) {
      out += rep;
    } else if (r >= 0x100) {
      out += '?';
    } else {
      base::AppendRuneUTF8(out, r);
    }
  }
  return out;
}

std::vector<inlineSegment> parseInlineSegments(std::string_view text) {
  std::vector<inlineSegment> segs;
  bool code = false, bold = false, italic = false;
  std::string buf;
  auto flush = [&] {
    if (buf.empty()) return;
    segs.push_back({std::move(buf), code, "", bold, italic});
    buf.clear();
  };
  auto at = [&](size_t i, std::string_view m) { return text.substr(i, m.size()) == m; };
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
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
  // The run is kept relative to x0, so the wrap test is the estimate's
  // to the last bit.
  double run = 0, cy = y0;
  forEachToken(parseInlineSegments(text), [&](const inlineSegment& seg, const std::string& tok) {
    double tw = measureInlineToken(pdf, tok, size, seg, style.bold);
    if (run + tw > w && run > 0) {
      run = 0, cy += h;
      if (breakPages && pdf.Ok() && cy + h > pdf.PageBreakTrigger()) {
        pdf.AddPage();
        cy = pdf.TopMargin();
      }
    }
    drawInlineToken(pdf, tok, x0 + run, cy, size, h, seg, style);
    run += tw;
  });
  double bottom = cy + h;
  pdf.SetY(bottom);
  pdf.SetX(x0);
  return bottom;
}

double estimateRichTextHeight(Writer& pdf, std::string_view text, double w, double h,
                              double size) {
  int lines = 1;
  double run = 0;
  forEachToken(parseInlineSegments(text), [&](const inlineSegment& seg, const std::string& tok) {
    double tw = measureInlineToken(pdf, tok, size, seg, false);
    if (run + tw > w && run > 0) ++lines, run = 0;
    run += tw;
  });
  return lines * h;
}

std::string plainTextForMeasurement(std::string_view text) {
  std::string out;
  for (const auto& seg : parseInlineSegments(text)) out += seg.Text;
  return out;
}

std::vector<std::string> splitCellText(Writer& pdf, std::string_view text, double width) {
  std::string t = sanitizePDFText(text);
  if (width <= 0) return {t};
  auto lines = pdf.SplitText(t, width);
  if (lines.empty()) lines.emplace_back();
  return lines;
}

}  // namespace vorlan::tools::pdfcreate
