// The PDF writer the renderer draws through: a thin layer over libharu with
// the conventions of FPDF-style writers. Units are points, y grows downwards
// from the page's top edge, the cursor moves with cells, and a cell that
// would pass the automatic page-break point adds a page by itself.
//
// Fonts are named as the base-14 Helvetica (regular, "B", "I", "BI") and
// Courier; the style letter "U" underlines text (drawn as a line). Each is
// drawn with the matching DejaVu Sans or DejaVu Sans Mono face, embedded
// with the glyphs used, when the system has it (Debian: fonts-dejavu-core),
// else with the base-14 font itself in WinAnsiEncoding. Every text handed
// in is UTF-8; a character the font in use has no glyph for (with the
// base-14 fonts: anything beyond Latin-1, and U+0080 to U+009F) is drawn as
// an ASCII stand-in for common symbols, else "?", and is remembered for
// MissingCharacters. Tabs are drawn as spaces. Document information is
// written as UTF-16, so viewers show it unchanged.
//
// Errors are sticky: the first one libharu reports (through its error
// handler) or the writer sees itself ends all drawing; pages are no longer
// added, widths measure 0, and Output returns the error.
//
// Footers are drawn when the document is output, once the page count is
// known, so "{nb}" in a footer's text is the total number of pages.
//
// Threads: a Writer belongs to one thread at a time; separate writers are
// independent.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorlan::tools::pdfcreate {

struct RGB {
  int r = 0, g = 0, b = 0;
  bool operator==(const RGB&) const = default;
};

class Writer {
 public:
  // A4 portrait in points, margins 28.35 on every side until set.
  Writer();
  virtual ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // ---- document set-up ----
  void SetMargins(double left, double top, double right);
  void SetAutoPageBreak(bool on, double bottomMargin);
  void SetTitle(std::string_view utf8);
  void SetAuthor(std::string_view utf8);
  void SetCreator(std::string_view utf8);
  void SetHeaderFunc(std::function<void()> fn) { header_ = std::move(fn); }
  void SetFooterFunc(std::function<void()> fn) { footer_ = std::move(fn); }

  // ---- pages and cursor ----
  virtual void AddPage();
  int PageNo() const { return current_; }
  int PageCount() const { return static_cast<int>(pages_.size()); }
  double PageWidth() const { return pageW_; }
  double PageHeight() const { return pageH_; }
  double LeftMargin() const { return lMargin_; }
  double TopMargin() const { return tMargin_; }
  double RightMargin() const { return rMargin_; }
  double BottomMargin() const { return bMargin_; }
  // The y at which a cell adds a page: page height less the bottom margin.
  double PageBreakTrigger() const { return pageH_ - bMargin_; }
  double GetX() const { return x_; }
  double GetY() const { return y_; }
  void SetX(double x) { x_ = x; }
  // Like FPDF, setting y also moves x back to the left margin.
  void SetY(double y) { x_ = lMargin_, y_ = y; }
  void SetXY(double x, double y) { y_ = y, x_ = x; }
  // Cursor to the left margin, h lower.
  void Ln(double h) { x_ = lMargin_, y_ += h; }

  // ---- drawing state ----
  // family "Helvetica" or "Courier" (any case); style letters from "BIU".
  virtual void SetFont(std::string_view family, std::string_view style, double size);
  void SetTextColor(int r, int g, int b) { text_ = {r, g, b}; }
  void SetFillColor(int r, int g, int b) { fill_ = {r, g, b}; }
  void SetDrawColor(int r, int g, int b) { draw_ = {r, g, b}; }
  void SetLineWidth(double w);
  double FontSize() const { return fontSize_; }

  // ---- drawing ----
  // style "F" fill, "D" outline, "FD" both.
  virtual void Rect(double x, double y, double w, double h, std::string_view style);
  virtual void Line(double x1, double y1, double x2, double y2);
  virtual void FilledCircle(double x, double y, double r);
  // Text with its baseline at (x, y), in the text colour and current font.
  virtual void Text(double x, double y, std::string_view utf8);
  // A single-line cell; w 0 reaches the right margin. align 'L' or 'C'.
  // newline: afterwards the cursor is at the left margin of the next line,
  // else to the cell's right.
  virtual void Cell(double w, double h, std::string_view utf8, char align, bool newline);
  // A wrapped, left-aligned cell; w 0 reaches the right margin. Leaves the
  // cursor at the left margin under the text.
  virtual void MultiCell(double w, double h, std::string_view utf8);
  // A link area on the current page opening url, without a border.
  virtual void Link(double x, double y, double w, double h, std::string_view url);

  // ---- measuring ----
  double GetStringWidth(std::string_view utf8) const;
  // Lines that fit w in the current font (less the cell margins), broken at
  // white space where possible, else between characters; no line starts or
  // ends with the spaces of its break.
  std::vector<std::string> SplitText(std::string_view utf8, double w) const;
  // Every character handed in so far that its font could not draw, in
  // code point order.
  std::vector<char32_t> MissingCharacters() const;

  // ---- errors and output ----
  bool Ok() const { return !err_.has_value(); }
  std::optional<base::Error> Err() const;
  // Puts the writer in error (the first error stays).
  void SetError(std::string message);
  // Draws every footer, then the whole document's bytes.
  base::Result<std::string> Output();

  // UTF-8 to WinAnsi bytes: characters outside WinAnsi become "?".
  static std::string ToWinAnsi(std::string_view utf8);

 private:
  struct Font;
  struct Page;
  const Font* font(std::string_view family, std::string_view style);
  void applyFont();
  void applyFill(const RGB& c);
  void applyStroke(const RGB& c);
  static bool canDraw(const Font& f, char32_t r);
  // The text as the current font draws it (see the top comment), still UTF-8.
  std::string drawable(std::string_view utf8) const;
  double runeWidth(char32_t r) const;  // thousandths of the font size
  double widthOf(std::string_view shown) const;
  std::vector<std::string> splitLines(std::string_view shown, double wmax) const;
  void drawCell(double w, double h, std::string_view shown, char align, bool newline);
  void textOut(double x, double y, std::string_view shown);
  void setInfo(const char* key, std::string_view utf8);
  bool maybeBreak(double h);
  void* page() const;

  void* doc_ = nullptr;  // HPDF_Doc
  std::vector<std::unique_ptr<Page>> pages_;
  std::vector<std::unique_ptr<Font>> fonts_;
  std::function<void()> header_, footer_;
  std::optional<std::string> err_;
  int current_ = 0;  // 1-based; 0 before the first page
  bool inFooter_ = false;
  bool autoBreak_ = true;
  double pageW_ = 595.28, pageH_ = 841.89;
  double lMargin_ = 28.35, tMargin_ = 28.35, rMargin_ = 28.35, bMargin_ = 56.7;
  double cMargin_ = 2.835;  // inner padding of cells
  double x_ = 0, y_ = 0;
  const Font* font_ = nullptr;
  double fontSize_ = 12;
  bool underline_ = false;
  RGB text_, fill_, draw_;
  double lineWidth_ = 0.567;
  int nbTotal_ = 0;  // the page count while footers are drawn
  mutable std::set<char32_t> missing_;  // measuring notes them too
};

}  // namespace vorlan::tools::pdfcreate
