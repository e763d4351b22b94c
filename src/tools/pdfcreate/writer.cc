/*
 * Wraps libharu in a page writer with a cursor, margins and automatic page breaks, where y runs
 * down from the page top. Text passes through drawable, which leaves what the current font can
 * show, and that result is both measured and drawn. Font and line width are only recorded when
 * set; the apply functions write them and the colours to a page when something is drawn there and
 * they have changed. The first error is kept in err_, later drawing does nothing, and Output
 * returns it. Output also draws the footers, once the page count is known, so it comes last.
 */
#include "tools/pdfcreate/writer.h"

#include <hpdf.h>
#include <hpdf_doc.h>
#include <hpdf_objects.h>

#include <hpdf_fontdef.h>
#include <hpdf_streams.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fmt/format.h>
#include <unordered_map>

#include "base/utf8.h"

namespace vorlan::tools::pdfcreate {

// Owned by fonts_ through unique_ptr, so the pointers held in font_ and Page::font stay valid as
// the list grows.
struct Writer::Font {
  std::string name;  // base-14 name, "Helvetica-Bold"
  HPDF_Font handle = nullptr;
  // The embedded TrueType face standing in for the base-14 one; null when
  // the system has none and the base-14 font in WinAnsi is used.
  HPDF_FontDef embedded = nullptr;
  std::array<double, 256> widths{};  // base-14: thousandths of the font size, by WinAnsi byte
  mutable std::unordered_map<char32_t, double> runeWidths;  // embedded: measured on first use
};

struct Writer::Page {
  HPDF_Page handle = nullptr;
  // What the page's content stream has in force, to skip repeated operators.
  const Font* font = nullptr;
  // Neither -1 nor an empty colour equals a real setting, so the first use on a page writes the
  // operator.
  double fontSize = -1;
  std::optional<RGB> fill, stroke;
  double lineWidth = -1;
};

namespace {

// libharu calls this on a failure, with the Writer given to HPDF_New. It returns normally, so the
// failed call comes back to its caller here, which then looks at err_.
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

// The DejaVu face for a base-14 name, looked for where Debian and other
// systems install it; "" when none is there.
std::string dejaVuFileFor(std::string_view base14) {
  static constexpr std::pair<std::string_view, std::string_view> kFaces[] = {
      {"Helvetica", "DejaVuSans.ttf"},
      {"Helvetica-Bold", "DejaVuSans-Bold.ttf"},
      {"Helvetica-Oblique", "DejaVuSans-Oblique.ttf"},
      {"Helvetica-BoldOblique", "DejaVuSans-BoldOblique.ttf"},
      {"Courier", "DejaVuSansMono.ttf"},
      {"Courier-Bold", "DejaVuSansMono-Bold.ttf"},
      {"Courier-Oblique", "DejaVuSansMono-Oblique.ttf"},
      {"Courier-BoldOblique", "DejaVuSansMono-BoldOblique.ttf"},
  };
  static constexpr std::string_view kDirs[] = {"/usr/share/fonts/truetype/dejavu", "/usr/share/fonts/dejavu",
                                               "/usr/share/fonts/TTF", "/usr/local/share/fonts"};
  for (const auto& [name, file] : kFaces) {
    if (name != base14) continue;
    for (auto dir : kDirs) {
      std::string path = fmt::format("{}/{}", dir, file);
      std::error_code ec;
      if (std::filesystem::is_regular_file(path, ec)) return path;
    }
  }
  return "";
}

// ASCII stand-ins for common symbols, used when a font has no glyph for one.
std::string_view standInFor(char32_t r) {
  switch (r) {
    case 0x2022: case 0x2013: case 0x2014: return "-";
    case 0x2192: return "->";
    case 0x2190: return "<-";
    case 0x2713: case 0x2714: return "[x]";
    case 0x2717: case 0x2718: return "[ ]";
    case 0x26A0: return "!";
    case 0x2139: return "i";
    case 0x201C: case 0x201D: return "\"";
    case 0x2018: case 0x2019: return "'";
    default: return {};
  }
}

// WinAnsi has no glyph from U+0080 to U+009F; above U+00FF this writer
// maps none.
bool inWinAnsi(char32_t r) { return r < 0x80 || (r >= 0xA0 && r <= 0xFF); }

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
      // Beyond the 16-bit range a character takes two units: U+1F600 leaves 0xF600, which gives
      // 0xD83D and 0xDE00.
      uint32_t v = r - 0x10000;
      put(0xD800 + (v >> 10));
      put(0xDC00 + (v & 0x3FF));
    } else {
      put(r);
    }
  }
  return out;
}

// The ToUnicode map of an embedded face. The codes drawn with the "UTF-8"
// encoder are the characters' own UTF-16 units, so the map is the identity
// over the Basic Multilingual Plane (surrogates left out). libharu writes
// this map with "begincidrange", which is not a ToUnicode operator (poppler
// warns and stricter readers give up); this is the same map in bfrange
// form, at most 100 ranges a block and each range within one high byte.
std::string identityToUnicodeCMap() {
  std::string out =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  std::vector<int> highs;
  // 256 high bytes less the 8 of the surrogates make 248 ranges, written in blocks of 100, 100 and
  // 48.
  for (int h = 0; h < 256; ++h)
    if (h < 0xD8 || h > 0xDF) highs.push_back(h);
  for (size_t i = 0; i < highs.size(); i += 100) {
    const size_t n = std::min<size_t>(100, highs.size() - i);
    out += fmt::format("{} beginbfrange\n", n);
    // High byte 0x04 gives "<0400> <04FF> <0400>", so each code maps to itself.
    for (size_t j = i; j < i + n; ++j) out += fmt::format("<{0:02X}00> <{0:02X}FF> <{0:02X}00>\n", highs[j]);
    out += "endbfrange\n";
  }
  out += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
  return out;
}

// Puts the bfrange map in place of the one libharu made with the font.
void replaceToUnicode(HPDF_Font font) {
  auto* map = static_cast<HPDF_Dict>(HPDF_Dict_GetItem(font, "ToUnicode", HPDF_OCLASS_DICT));
  if (!map || !map->stream) return;
  static const std::string cmap = identityToUnicodeCMap();
  // Emptied first, because a write adds to the end of the stream and would leave the old map in
  // front.
  HPDF_MemStream_FreeData(map->stream);
  HPDF_Stream_Write(map->stream, reinterpret_cast<const HPDF_BYTE*>(cmap.data()),
                    static_cast<HPDF_UINT>(cmap.size()));
}

}  // namespace

Writer::Writer() {
  // The document keeps this pointer for its error handler, so the Writer must stay at the same
  // address for the document's life.
  doc_ = HPDF_New(haruErrorHandler, this);
  if (!doc_) {
    err_ = "pdf writer: cannot create document";
    return;
  }
  HPDF_SetCompressionMode(static_cast<HPDF_Doc>(doc_), HPDF_COMP_ALL);
  // Needed before font() asks for the "UTF-8" encoder.
  HPDF_UseUTFEncodings(static_cast<HPDF_Doc>(doc_));
  lMargin_ = tMargin_ = rMargin_ = 28.35;
  x_ = lMargin_, y_ = tMargin_;
}

Writer::~Writer() {
  // Frees the pages and fonts with it, so the handles in Page and Font are not released
  // separately.
  if (doc_) HPDF_Free(static_cast<HPDF_Doc>(doc_));
}

std::optional<base::Error> Writer::Err() const {
  if (!err_) return std::nullopt;
  return base::Error(*err_);
}

void Writer::SetError(std::string message) {
  // Later errors are often consequences of the first, so the first message is the one kept.
  if (!err_) err_ = std::move(message);
}

void* Writer::page() const { return current_ > 0 ? pages_[current_ - 1]->handle : nullptr; }

bool Writer::canDraw(const Font& f, char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (!f.embedded) return inWinAnsi(r);
  // The range test comes before the cast, which would otherwise cut U+1F600 down to 0xF600. Glyph
  // 0 is the font's "missing" glyph.
  return r <= 0xFFFF && HPDF_TTFontDef_GetGlyphid(f.embedded, static_cast<HPDF_UINT16>(r)) != 0;
}

// The result depends on font_, so the font must be set before measuring or drawing. Without a font
// each valid character passes, apart from tabs, which become spaces.
std::string Writer::drawable(std::string_view utf8) const {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    size_t n = 0;
    char32_t r = base::DecodeRuneUTF8(utf8, i, &n);
    const bool invalid = r == base::kRuneError && n <= 1;
    i += n ? n : 1;
    if (invalid) {
      out += '?';
    } else if (r == '\n' || r == ' ') {
      out += static_cast<char>(r);
    } else if (r == '\t') {
      out += ' ';
    } else if (!font_ || canDraw(*font_, r)) {
      base::AppendRuneUTF8(out, r);
    } else {
      missing_.insert(r);
      std::string_view standIn = standInFor(r);
      out += standIn.empty() ? std::string_view("?") : standIn;
    }
  }
  return out;
}

std::vector<char32_t> Writer::MissingCharacters() const { return {missing_.begin(), missing_.end()}; }

std::string Writer::ToWinAnsi(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      // textOut hands the bytes over as a C string, which a zero byte would end early.
      out += b == 0 ? '?' : static_cast<char>(b);
      ++i;
      continue;
    }
    size_t n = 0;
    char32_t r = base::DecodeRuneUTF8(utf8, i, &n);
    i += n ? n : 1;
    out += inWinAnsi(r) ? static_cast<char>(r) : '?';
  }
  return out;
}

// ---- set-up ----

void Writer::SetMargins(double left, double top, double right) {
  // Leaves the cursor where it is; the new margins place it on the next AddPage.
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
  // The page is already current, so the header draws on it; the cursor is set again afterwards
  // because the header may have moved it. Font and colours the header sets stay in force.
  if (header_) header_();
  x_ = lMargin_, y_ = tMargin_;
}

bool Writer::maybeBreak(double h) {
  // A break inside a footer would add pages while Output is still walking them, so footers never
  // cause one.
  if (!autoBreak_ || inFooter_ || err_ || y_ + h <= PageBreakTrigger()) return false;
  double x = x_;
  AddPage();
  x_ = x;
  return true;
}

// ---- drawing state ----

const Writer::Font* Writer::font(std::string_view family, std::string_view style) {
  // Letters count in any order and either case; "U" is handled by SetFont, since underlining does
  // not change the face.
  bool bold = style.find('B') != std::string_view::npos || style.find('b') != std::string_view::npos;
  bool italic = style.find('I') != std::string_view::npos || style.find('i') != std::string_view::npos;
  std::string name = baseFontName(family, bold, italic);
  for (auto& f : fonts_)
    if (f->name == name) return f.get();
  if (err_) return nullptr;
  auto doc = static_cast<HPDF_Doc>(doc_);
  auto f = std::make_unique<Font>();
  f->name = name;
  // The TrueType face is embedded (only the glyphs used) so text beyond
  // Latin-1 is drawn; the base-14 font is the fallback without one.
  if (std::string file = dejaVuFileFor(name); !file.empty()) {
    const char* loaded = HPDF_LoadTTFontFromFile(doc, file.c_str(), HPDF_TRUE);
    if (loaded && !err_) {
      f->embedded = HPDF_Doc_FindFontDef(doc, loaded);
      f->handle = HPDF_GetFont(doc, loaded, "UTF-8");
      if (f->handle && !err_) replaceToUnicode(f->handle);
    }
    // err_ was empty when loading began, so what is dropped here can only come from this face.
    // libharu's own error state is cleared too, or its later calls would go on failing.
    if (err_ || !f->embedded) {
      // A face libharu cannot read costs its characters, not the document.
      err_.reset();
      HPDF_ResetError(doc);
      f->handle = nullptr;
    }
  }
  if (!f->handle) {
    f->embedded = nullptr;
    f->handle = HPDF_GetFont(doc, name.c_str(), "WinAnsiEncoding");
    if (!f->handle || err_) return nullptr;
    for (int c = 1; c < 256; ++c) {
      auto b = static_cast<HPDF_BYTE>(c);
      f->widths[c] = HPDF_Font_TextWidth(f->handle, &b, 1).width;
    }
  }
  fonts_.push_back(std::move(f));
  return fonts_.back().get();
}

void Writer::SetFont(std::string_view family, std::string_view style, double size) {
  underline_ = style.find('U') != std::string_view::npos || style.find('u') != std::string_view::npos;
  fontSize_ = size;
  // When no face can be had, the previous font stays selected, at the new size.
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
  // Text and filled shapes share the PDF fill colour, so a word after a rectangle of another
  // colour writes its own again, while words in a row of one colour write it once.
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
  // "D" strokes, "F" fills, "FD" does both, and a style with neither letter strokes.
  bool stroke = style.find('D') != std::string_view::npos || !fill;
  auto p = static_cast<HPDF_Page>(page());
  if (fill) applyFill(fill_);
  if (stroke) applyStroke(draw_);
  // PDF measures y from the page bottom and takes the lower edge: on a page 800 high, y 100 and h
  // 18 give 682.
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

void Writer::textOut(double x, double y, std::string_view text) {
  if (err_ || !current_ || !font_ || text.empty()) return;
  auto p = static_cast<HPDF_Page>(page());
  applyFill(text_);
  applyFont();
  // The embedded faces take UTF-8; the base-14 ones WinAnsi bytes.
  std::string s = font_->embedded ? std::string(text) : ToWinAnsi(text);
  HPDF_Page_BeginText(p);
  HPDF_Page_TextOut(p, static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(pageH_ - y), s.c_str());
  HPDF_Page_EndText(p);
  if (underline_ && !err_) {
    // Helvetica's and Courier's underline: 100 below the baseline, 50 thick.
    double w = widthOf(text);
    // At size 10 the line is 0.5 thick and its middle lies 1.25 below the baseline: 1, plus half
    // the thickness.
    double t = fontSize_ * 50 / 1000, below = fontSize_ * 100 / 1000 + t / 2;
    // Saved and restored around the line, so the colour and width set here do not outlast it and
    // the values remembered in Page stay true.
    HPDF_Page_GSave(p);
    HPDF_Page_SetRGBStroke(p, text_.r / 255.0f, text_.g / 255.0f, text_.b / 255.0f);
    HPDF_Page_SetLineWidth(p, static_cast<HPDF_REAL>(t));
    HPDF_Page_MoveTo(p, static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(pageH_ - y - below));
    HPDF_Page_LineTo(p, static_cast<HPDF_REAL>(x + w), static_cast<HPDF_REAL>(pageH_ - y - below));
    HPDF_Page_Stroke(p);
    HPDF_Page_GRestore(p);
  }
}

void Writer::Text(double x, double y, std::string_view utf8) { textOut(x, y, drawable(utf8)); }

void Writer::drawCell(double w, double h, std::string_view shown, char align, bool newline) {
  if (err_) return;
  // Comes first, since a new page changes the y_ used below; x_ is kept.
  maybeBreak(h);
  if (w == 0) w = pageW_ - rMargin_ - x_;
  if (!shown.empty() && current_) {
    std::string text(shown);
    if (inFooter_) {
      // The total is known only once Output runs, so "{nb}" is replaced in footers alone and
      // elsewhere is drawn as it stands.
      for (size_t at; (at = text.find("{nb}")) != std::string::npos;)
        text.replace(at, 4, std::to_string(nbTotal_));
    }
    double dx = align == 'C' ? (w - widthOf(text)) / 2 : cMargin_;
    // The baseline lies a little under the cell's middle: with h 18 and size 10, 9 + 3 = 12 below
    // the top.
    textOut(x_ + dx, y_ + 0.5 * h + 0.3 * fontSize_, text);
  }
  if (newline) {
    x_ = lMargin_, y_ += h;
  } else {
    x_ += w;
  }
}

void Writer::Cell(double w, double h, std::string_view utf8, char align, bool newline) {
  drawCell(w, h, drawable(utf8), align, newline);
}

void Writer::MultiCell(double w, double h, std::string_view utf8) {
  if (err_) return;
  if (w == 0) w = pageW_ - rMargin_ - x_;
  double x0 = x_;
  // Lines are split before any is drawn, and each cell checks for a page break on its own, so a
  // long text can run over several pages.
  for (const auto& line : splitLines(drawable(utf8), w - 2 * cMargin_)) {
    x_ = x0;
    drawCell(w, h, line, 'L', false);
    x_ = x0, y_ += h;
  }
  x_ = lMargin_;
}

void Writer::Link(double x, double y, double w, double h, std::string_view url) {
  if (err_ || !current_) return;
  std::string u(url.substr(0, url.find('\0')));
  // The corners are turned to bottom-up y: on a page 800 high, y 102 and h 14 give 684 and 698.
  HPDF_Rect r{static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(pageH_ - y - h),
              static_cast<HPDF_REAL>(x + w), static_cast<HPDF_REAL>(pageH_ - y)};
  HPDF_Annotation a = HPDF_Page_CreateURILinkAnnot(static_cast<HPDF_Page>(page()), r, u.c_str());
  if (a && !err_) HPDF_LinkAnnot_SetBorderStyle(a, 0, 0, 0);
}

// ---- measuring ----

double Writer::runeWidth(char32_t r) const {
  if (!font_->embedded) return font_->widths[static_cast<unsigned char>(inWinAnsi(r) ? r : '?')];
  if (auto it = font_->runeWidths.find(r); it != font_->runeWidths.end()) return it->second;
  std::string one;
  base::AppendRuneUTF8(one, r);
  double w = HPDF_Font_TextWidth(font_->handle, reinterpret_cast<const HPDF_BYTE*>(one.data()),
                                 static_cast<HPDF_UINT>(one.size()))
                 .width;
  font_->runeWidths.emplace(r, w);
  return w;
}

double Writer::widthOf(std::string_view text) const {
  if (err_ || !font_) return 0;
  double sum = 0;
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    char32_t r = base::DecodeRuneUTF8(text, i, &n);
    i += n ? n : 1;
    sum += runeWidth(r);
  }
  // Widths are in thousandths of the font size: a sum of 1500 at size 10 is 15.
  return sum * fontSize_ / 1000;
}

double Writer::GetStringWidth(std::string_view utf8) const { return widthOf(drawable(utf8)); }

// FPDF's MultiCell rule, by character: break at the last space that fits; a
// word with no space before it that does not fit is broken between
// characters; "\n" always breaks. The spaces at a break are not drawn, on
// either line.
std::vector<std::string> Writer::splitLines(std::string_view s, double wmax) const {
  std::vector<std::string> lines;
  // Nothing can be measured here, so only "\n" breaks.
  if (!font_ || err_) {
    size_t start = 0;
    for (size_t nl; (nl = s.find('\n', start)) != std::string_view::npos; start = nl + 1)
      lines.emplace_back(s.substr(start, nl - start));
    lines.emplace_back(s.substr(start));
    return lines;
  }
  // Into thousandths, so each step adds widths without scaling: 60 at size 10 gives 6000.
  const double limit = wmax * 1000 / fontSize_;
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  // i scans, j is where the line starts, sep the last space seen on it and l the width so far.
  size_t i = 0, j = 0, sep = std::string_view::npos;
  double l = 0;
  const size_t n = s.size();
  auto startLine = [&](size_t at) {
    while (at < n && s[at] == ' ') ++at;
    // The scan goes back to the new start, so characters carried over from the old line are
    // measured again.
    i = j = at, sep = std::string_view::npos, l = 0;
  };
  while (i < n) {
    size_t len = 0;
    char32_t r = base::DecodeRuneUTF8(s, i, &len);
    if (!len) len = 1;
    if (r == '\n') {
      lines.emplace_back(s.substr(j, i - j));
      i += len, j = i, sep = std::string_view::npos, l = 0;
      continue;
    }
    if (r == ' ') sep = i;
    l += runeWidth(r);
    if (l > limit) {
      if (sep == std::string_view::npos || sep < j) {
        // A single character wider than the line is taken anyway, or the loop would never move on.
        if (i == j) i += len;
        lines.emplace_back(s.substr(j, i - j));
        startLine(i);
      } else {
        // With limit 6000 and characters of 1000 each, "abc defgh" passes it at "f"; the line
        // "abc" is kept and the scan restarts at "d".
        size_t end = sep;
        while (end > j && s[end - 1] == ' ') --end;
        lines.emplace_back(s.substr(j, end - j));
        startLine(sep + 1);
      }
    } else {
      i += len;
    }
  }
  // Empty text still gives one empty line.
  if (i != j || lines.empty()) lines.emplace_back(s.substr(j, i - j));
  return lines;
}

std::vector<std::string> Writer::SplitText(std::string_view utf8, double w) const {
  // Takes off the same inner margins as MultiCell, so for the same width the number of lines
  // agrees with what it would draw.
  return splitLines(drawable(utf8), w - 2 * cMargin_);
}

// ---- output ----

base::Result<std::string> Writer::Output() {
  if (err_) return base::Fail(base::Error(*err_));
  // Footers wait until here because they may show the total. inFooter_ switches page breaks off
  // and "{nb}" on, and current_ points drawing at each page in turn. They are drawn on every call,
  // so Output should run once per document.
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
    // len goes in as the room left and comes back as the bytes read.
    HPDF_UINT32 len = static_cast<HPDF_UINT32>(out.size() - got);
    HPDF_STATUS st = HPDF_ReadFromStream(doc, reinterpret_cast<HPDF_BYTE*>(out.data() + got), &len);
    got += len;
    // The end can be reported along with the last bytes, so they are counted before this test.
    if (st == HPDF_STREAM_EOF || len == 0) break;
    if (st != HPDF_OK) return base::Fail(base::Error(err_.value_or("pdf writer: output failed")));
  }
  out.resize(got);
  if (err_) return base::Fail(base::Error(*err_));
  return out;
}

}  // namespace vorlan::tools::pdfcreate
