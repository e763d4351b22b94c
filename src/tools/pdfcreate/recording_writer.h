// Test support: the real writer, recording what is drawn.
#pragma once

#include <string>
#include <vector>

#include "tools/pdfcreate/writer.h"

namespace vorlan::tools::pdfcreate::testsupport {

struct DrawnText {
  double x, y;
  std::string text;
  RGB color;
  int page;
};
struct DrawnRect {
  double x, y, w, h;
  std::string style;
  int page;
};
struct DrawnLink {
  double x, y, w, h;
  std::string url;
};

// Records each overridden call's arguments, then hands the call on to Writer, so a test can check
// the requested geometry while a real document is still built. The vectors keep call order.
class RecordingWriter : public Writer {
 public:
  std::vector<DrawnText> texts;
  std::vector<DrawnRect> rects;
  std::vector<DrawnLink> links;
  std::vector<std::string> fonts;  // family/style/size of each SetFont
  int pagesAdded = 0;
  RGB lastText;

  // Counts before forwarding and only while the writer is Ok, so a page requested after an error
  // leaves the count as it was.
  void AddPage() override {
    if (Ok()) ++pagesAdded;
    Writer::AddPage();
  }
  void SetFont(std::string_view family, std::string_view style, double size) override {
    fonts.push_back(std::string(family) + "/" + std::string(style) + "/" + std::to_string(size));
    Writer::SetFont(family, style, size);
  }
  void Rect(double x, double y, double w, double h, std::string_view style) override {
    rects.push_back({x, y, w, h, std::string(style), PageNo()});
    Writer::Rect(x, y, w, h, style);
  }
  void Text(double x, double y, std::string_view t) override {
    texts.push_back({x, y, std::string(t), {}, PageNo()});
    Writer::Text(x, y, t);
  }
  void Cell(double w, double h, std::string_view t, char align, bool newline) override {
    // The cursor is read before the base call can move it, so the entry holds where the cell
    // starts.
    texts.push_back({GetX(), GetY(), std::string(t), {}, PageNo()});
    Writer::Cell(w, h, t, align, newline);
  }
  void Link(double x, double y, double w, double h, std::string_view url) override {
    links.push_back({x, y, w, h, std::string(url)});
    Writer::Link(x, y, w, h, url);
  }
};

// A writer that fails (libharu refuses a font) once it has added two pages.
class FailingWriter : public RecordingWriter {
 public:
  // The front page is the first page and the body opens the second, so the refused font strikes
  // just as body layout begins. The font is asked for after the base call, when that page already
  // exists.
  void AddPage() override {
    RecordingWriter::AddPage();
    if (pagesAdded == 2) SetFont("NoSuchFont", "", 10);
  }
};

}  // namespace vorlan::tools::pdfcreate::testsupport
