#include "tools/pdfcreate/writer.h"

#include <hpdf.h>
#include <hpdf_doc.h>
#include <hpdf_objects.h>

#include <algorithm>
#include <cctype>
#include <fmt/format.h>

#include "base/utf8.h"

namespace vorlan::tools::pdfcreate {

struct Writer::Font {
  std::string name;  // base-14 name, "Helvetica-Bold"
  HPDF_Font handle = nullptr;
  std::array<double, 256> widths{};  // thousandths of the font size
};

struct Writer::Page {
  HPDF_Page handle = nullptr;
  // What the page's content stream has in force, to skip repeated operators.
  const Font* font = nullptr;
  double fontSize = -1;
  std::optional<RGB> fill, stroke;
  double lineWidth = -1;
};

namespace {

void haruErrorHandler(HPDF_STATUS error_no, HPDF_STATUS detail_no, void* user) {
  static_cast<Writer*>(user)->SetError(
      fmt::format("pdf writer error 0x{:04X} (detail {})", static_cast<unsigned>(error_no),
                  static_cast<unsigned>(detail_no)));
}

std::string baseFontName(std::string_view family, bool bold, bool italic) {
  std::string f;
  for (char c : family) f += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (f == "courier") {
    if (bold && italic) return "Courier-BoldOblique";
    if (bold) return "Courier-Bold";
    if (italic) return "Courier-Oblique";
    return "Courier";
  }
  if (f == "helvetica" || f == "arial") {
    if (bold && italic) return "Helvetica-BoldOblique";
    if (bold) return "Helvetica-Bold";
    if (italic) return "Helvetica-Oblique";
    return "Helvetica";
  }
  return std::string(family);  // libharu refuses it, which puts the writer in error
}

// "\xFE\xFF" and UTF-16BE, the form of a PDF text string any viewer reads.
std::string utf16Text(std::string_view utf8) {
  std::string out = "\xFE\xFF";
  std::string clean = base::SanitizeUTF8(utf8);
  for (size_t i = 0; i < clean.size();) {
    size_t n = 0;
    char32_t r = base::DecodeRuneUTF8(clean, i, &n);
    i += n ? n : 1;
    auto put = [&](uint32_t u) {
      out += static_cast<char>(u >> 8);
      out += static_cast<char>(u & 0xFF);
    };
    if (r >= 0x10000) {
      uint32_t v = r - 0x10000;
      put(0xD800 + (v >> 10));
      put(0xDC00 + (v & 0x3FF));
    } else {
      put(r);
    }
  }
  return out;
}

}  // namespace

Writer::Writer() {
  doc_ = HPDF_New(haruErrorHandler, this);
  if (!doc_) {
    err_ = "pdf writer: cannot create document";
    return;
  }
  HPDF_SetCompressionMode(static_cast<HPDF_Doc>(doc_), HPDF_COMP_ALL);
  lMargin_ = tMargin_ = rMargin_ = 28.35;
  x_ = lMargin_, y_ = tMargin_;
}

Writer::~Writer() {
  if (doc_) HPDF_Free(static_cast<HPDF_Doc>(doc_));
}

std::optional<base::Error> Writer::Err() const {
  if (!err_) return std::nullopt;
  return base::Error(*err_);
}

void Writer::SetError(std::string message) {
  if (!err_) err_ = std::move(message);
}

void* Writer::page() const { return current_ > 0 ? pages_[current_ - 1]->handle : nullptr; }

std::string Writer::ToWinAnsi(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out += b == 0 ? '?' : static_cast<char>(b);
      ++i;
      continue;
    }
    size_t n = 0;
    char32_t r = base::DecodeRuneUTF8(utf8, i, &n);
    i += n ? n : 1;
    out += (r >= 0xA0 && r <= 0xFF) ? static_cast<char>(r) : '?';
  }
  return out;
}

// ---- set-up ----

void Writer::SetMargins(double left, double top, double right) {
  lMargin_ = left, tMargin_ = top, rMargin_ = right;
}

void Writer::SetAutoPageBreak(bool on, double bottomMargin) {
  autoBreak_ = on, bMargin_ = bottomMargin;
}

void Writer::setInfo(const char* key, std::string_view utf8) {
  if (err_) return;
  auto doc = static_cast<HPDF_Doc>(doc_);
  HPDF_InfoType type = HPDF_INFO_TITLE;
  if (std::string_view(key) == "Author") type = HPDF_INFO_AUTHOR;
  if (std::string_view(key) == "Creator") type = HPDF_INFO_CREATOR;
  // libharu writes its own strings in the document encoding; the entry it
  // creates is replaced by a UTF-16 one.
  if (HPDF_SetInfoAttr(doc, type, "-") != HPDF_OK || err_) return;
  std::string text = utf16Text(utf8);
  auto bin = HPDF_Binary_New(doc->mmgr, reinterpret_cast<HPDF_BYTE*>(text.data()),
                             static_cast<HPDF_UINT>(text.size()));
  if (!bin) return;
  HPDF_Dict_Add(doc->info, key, bin);
}

void Writer::SetTitle(std::string_view utf8) { setInfo("Title", utf8); }
void Writer::SetAuthor(std::string_view utf8) { setInfo("Author", utf8); }
void Writer::SetCreator(std::string_view utf8) { setInfo("Creator", utf8); }

// ---- pages ----

void Writer::AddPage() {
  if (err_) return;
  HPDF_Page p = HPDF_AddPage(static_cast<HPDF_Doc>(doc_));
  if (!p || err_) return;
  HPDF_Page_SetWidth(p, static_cast<HPDF_REAL>(pageW_));
  HPDF_Page_SetHeight(p, static_cast<HPDF_REAL>(pageH_));
  auto pg = std::make_unique<Page>();
  pg->handle = p;
  pages_.push_back(std::move(pg));
  current_ = static_cast<int>(pages_.size());
  x_ = lMargin_, y_ = tMargin_;
  if (header_) header_();
  x_ = lMargin_, y_ = tMargin_;
}

bool Writer::maybeBreak(double h) {
  if (!autoBreak_ || inFooter_ || err_ || y_ + h <= PageBreakTrigger()) return false;
  double x = x_;
  AddPage();
  x_ = x;
  return true;
}

// ---- drawing state ----

const Writer::Font* Writer::font(std::string_view family, std::string_view style) {
  bool bold = style.find('B') != std::string_view::npos || style.find('b') != std::string_view::npos;
  bool italic = style.find('I') != std::string_view::npos || style.find('i') != std::string_view::npos;
  std::string name = baseFontName(family, bold, italic);
  for (auto& f : fonts_)
    if (f->name == name) return f.get();
  if (err_) return nullptr;
  auto doc = static_cast<HPDF_Doc>(doc_);
  HPDF_Font h = HPDF_GetFont(doc, name.c_str(), "WinAnsiEncoding");
  if (!h || err_) return nullptr;
  auto f = std::make_unique<Font>();
  f->name = name;
  f->handle = h;
  for (int c = 1; c < 256; ++c) {
    auto b = static_cast<HPDF_BYTE>(c);
    f->widths[c] = HPDF_Font_TextWidth(h, &b, 1).width;
  }
  fonts_.push_back(std::move(f));
  return fonts_.back().get();
}

void Writer::SetFont(std::string_view family, std::string_view style, double size) {
  underline_ = style.find('U') != std::string_view::npos || style.find('u') != std::string_view::npos;
  fontSize_ = size;
  if (const Font* f = font(family, style)) font_ = f;
}

void Writer::SetLineWidth(double w) { lineWidth_ = w; }

void Writer::applyFont() {
  auto& pg = *pages_[current_ - 1];
  if (pg.font != font_ || pg.fontSize != fontSize_) {
    HPDF_Page_SetFontAndSize(pg.handle, font_->handle, static_cast<HPDF_REAL>(fontSize_));
    pg.font = font_, pg.fontSize = fontSize_;
  }
}

void Writer::applyFill(const RGB& c) {
  auto& pg = *pages_[current_ - 1];
  if (pg.fill != c) {
    HPDF_Page_SetRGBFill(pg.handle, c.r / 255.0f, c.g / 255.0f, c.b / 255.0f);
    pg.fill = c;
  }
}

void Writer::applyStroke(const RGB& c) {
  auto& pg = *pages_[current_ - 1];
  if (pg.stroke != c) {
    HPDF_Page_SetRGBStroke(pg.handle, c.r / 255.0f, c.g / 255.0f, c.b / 255.0f);
    pg.stroke = c;
  }
  if (pg.lineWidth != lineWidth_) {
    HPDF_Page_SetLineWidth(pg.handle, static_cast<HPDF_REAL>(lineWidth_));
    pg.lineWidth = lineWidth_;
  }
}

// ---- drawing ----

void Writer::Rect(double x, double y, double w, double h, std::string_view style) {
  if (err_ || !current_) return;
  bool fill = style.find('F') != std::string_view::npos;
  bool stroke = style.find('D') != std::string_view::npos || !fill;
  auto p = static_cast<HPDF_Page>(page());
  if (fill) applyFill(fill_);
  if (stroke) applyStroke(draw_);
  HPDF_Page_Rectangle(p, static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(pageH_ - y - h),
                      static_cast<HPDF_REAL>(w), static_cast<HPDF_REAL>(h));
  if (fill && stroke) HPDF_Page_FillStroke(p);
  else if (fill) HPDF_Page_Fill(p);
  else HPDF_Page_Stroke(p);
}

void Writer::Line(double x1, double y1, double x2, double y2) {
  if (err_ || !current_) return;
  auto p = static_cast<HPDF_Page>(page());
  applyStroke(draw_);
  HPDF_Page_MoveTo(p, static_cast<HPDF_REAL>(x1), static_cast<HPDF_REAL>(pageH_ - y1));
  HPDF_Page_LineTo(p, static_cast<HPDF_REAL>(x2), static_cast<HPDF_REAL>(pageH_ - y2));
  HPDF_Page_Stroke(p);
}

void Writer::FilledCircle(double x, double y, double r) {
  if (err_ || !current_) return;
  auto p = static_cast<HPDF_Page>(page());
  applyFill(fill_);
  HPDF_Page_Circle(p, static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(pageH_ - y),
                   static_cast<HPDF_REAL>(r));
  HPDF_Page_Fill(p);
}

void Writer::textOut(double x, double y, std::string_view winansi) {
  if (err_ || !current_ || !font_ || winansi.empty()) return;
  auto p = static_cast<HPDF_Page>(page());
  applyFill(text_);
  applyFont();
  std::string s(winansi);
  HPDF_Page_BeginText(p);
  HPDF_Page_TextOut(p, static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(pageH_ - y), s.c_str());
  HPDF_Page_EndText(p);
  if (underline_ && !err_) {
    // Helvetica's and Courier's underline: 100 below the baseline, 50 thick.
    double w = widthOf(winansi);
    double t = fontSize_ * 50 / 1000, below = fontSize_ * 100 / 1000 + t / 2;
    HPDF_Page_GSave(p);
    HPDF_Page_SetRGBStroke(p, text_.r / 255.0f, text_.g / 255.0f, text_.b / 255.0f);
    HPDF_Page_SetLineWidth(p, static_cast<HPDF_REAL>(t));
    HPDF_Page_MoveTo(p, static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(pageH_ - y - below));
    HPDF_Page_LineTo(p, static_cast<HPDF_REAL>(x + w), static_cast<HPDF_REAL>(pageH_ - y - below));
    HPDF_Page_Stroke(p);
    HPDF_Page_GRestore(p);
  }
}

void Writer::Text(double x, double y, std::string_view utf8) { textOut(x, y, ToWinAnsi(utf8)); }

void Writer::drawCell(double w, double h, std::string_view winansi, char align, bool newline) {
  if (err_) return;
  maybeBreak(h);
  if (w == 0) w = pageW_ - rMargin_ - x_;
  if (!winansi.empty() && current_) {
    std::string text(winansi);
    if (inFooter_) {
      for (size_t at; (at = text.find("{nb}")) != std::string::npos;)
        text.replace(at, 4, std::to_string(nbTotal_));
    }
    double dx = align == 'C' ? (w - widthOf(text)) / 2 : cMargin_;
    textOut(x_ + dx, y_ + 0.5 * h + 0.3 * fontSize_, text);
  }
  if (newline) {
    x_ = lMargin_, y_ += h;
  } else {
    x_ += w;
  }
}

void Writer::Cell(double w, double h, std::string_view utf8, char align, bool newline) {
  drawCell(w, h, ToWinAnsi(utf8), align, newline);
}

void Writer::MultiCell(double w, double h, std::string_view utf8) {
  if (err_) return;
  if (w == 0) w = pageW_ - rMargin_ - x_;
  double x0 = x_;
  for (const auto& line : splitWinAnsi(ToWinAnsi(utf8), w - 2 * cMargin_)) {
    x_ = x0;
    drawCell(w, h, line, 'L', false);
    x_ = x0, y_ += h;
  }
  x_ = lMargin_;
}

void Writer::Link(double x, double y, double w, double h, std::string_view url) {
  if (err_ || !current_) return;
  std::string u(url.substr(0, url.find('\0')));
  HPDF_Rect r{static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(pageH_ - y - h),
              static_cast<HPDF_REAL>(x + w), static_cast<HPDF_REAL>(pageH_ - y)};
  HPDF_Annotation a = HPDF_Page_CreateURILinkAnnot(static_cast<HPDF_Page>(page()), r, u.c_str());
  if (a && !err_) HPDF_LinkAnnot_SetBorderStyle(a, 0, 0, 0);
}

// ---- measuring ----

double Writer::widthOf(std::string_view winansi) const {
  if (err_ || !font_) return 0;
  double sum = 0;
  for (char c : winansi) sum += font_->widths[static_cast<unsigned char>(c)];
  return sum * fontSize_ / 1000;
}

double Writer::GetStringWidth(std::string_view utf8) const { return widthOf(ToWinAnsi(utf8)); }

// FPDF's MultiCell rule: break at the last space that fits; a word with no
// space before it that does not fit is broken between characters; "\n"
// always breaks. Trailing spaces of a broken line are not drawn.
std::vector<std::string> Writer::splitWinAnsi(std::string_view s, double wmax) const {
  std::vector<std::string> lines;
  if (!font_ || err_) {
    size_t start = 0;
    for (size_t nl; (nl = s.find('\n', start)) != std::string_view::npos; start = nl + 1)
      lines.emplace_back(s.substr(start, nl - start));
    lines.emplace_back(s.substr(start));
    return lines;
  }
  const double limit = wmax * 1000 / fontSize_;
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  size_t i = 0, j = 0, sep = std::string_view::npos;
  double l = 0;
  const size_t n = s.size();
  while (i < n) {
    char c = s[i];
    if (c == '\n') {
      lines.emplace_back(s.substr(j, i - j));
      ++i, j = i, sep = std::string_view::npos, l = 0;
      continue;
    }
    if (c == ' ') sep = i;
    l += font_->widths[static_cast<unsigned char>(c)];
    if (l > limit) {
      if (sep == std::string_view::npos || sep < j) {
        if (i == j) ++i;
        lines.emplace_back(s.substr(j, i - j));
      } else {
        lines.emplace_back(s.substr(j, sep - j));
        i = sep + 1;
      }
      j = i, sep = std::string_view::npos, l = 0;
    } else {
      ++i;
    }
  }
  if (i != j || lines.empty()) lines.emplace_back(s.substr(j, i - j));
  return lines;
}

std::vector<std::string> Writer::SplitText(std::string_view utf8, double w) const {
  // The lines come back as UTF-8 again.
  std::vector<std::string> out;
  for (const auto& line : splitWinAnsi(ToWinAnsi(utf8), w - 2 * cMargin_)) {
    std::string u;
    for (char c : line) {
      auto b = static_cast<unsigned char>(c);
      if (b < 0x80) u += c;
      else base::AppendRuneUTF8(u, b);
    }
    out.push_back(std::move(u));
  }
  return out;
}

// ---- output ----

base::Result<std::string> Writer::Output() {
  if (err_) return base::Fail(base::Error(*err_));
  if (footer_) {
    nbTotal_ = PageCount();
    inFooter_ = true;
    int keep = current_;
    for (int i = 1; i <= PageCount() && !err_; ++i) {
      current_ = i;
      footer_();
    }
    current_ = keep;
    inFooter_ = false;
  }
  if (err_) return base::Fail(base::Error(*err_));
  auto doc = static_cast<HPDF_Doc>(doc_);
  if (HPDF_SaveToStream(doc) != HPDF_OK || err_)
    return base::Fail(base::Error(err_.value_or("pdf writer: output failed")));
  std::string out;
  out.resize(HPDF_GetStreamSize(doc));
  size_t got = 0;
  while (got < out.size()) {
    HPDF_UINT32 len = static_cast<HPDF_UINT32>(out.size() - got);
    HPDF_STATUS st = HPDF_ReadFromStream(doc, reinterpret_cast<HPDF_BYTE*>(out.data() + got), &len);
    got += len;
    if (st == HPDF_STREAM_EOF || len == 0) break;
    if (st != HPDF_OK) return base::Fail(base::Error(err_.value_or("pdf writer: output failed")));
  }
  out.resize(got);
  if (err_) return base::Fail(base::Error(*err_));
  return out;
}

}  // namespace vorlan::tools::pdfcreate
