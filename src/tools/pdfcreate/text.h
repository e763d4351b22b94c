// The text layer of the report renderer: text made valid UTF-8, inline
// styles (bold, italic, code spans, links) split into
// segments and words, each word measured and drawn in its style, words
// wrapped into lines, and the height of such a block estimated with the same
// wrap rule before it is drawn. Stateless; every function works through the
// writer it is given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/pdfcreate/writer.h"

namespace vorlan::tools::pdfcreate {

struct inlineSegment {
  std::string Text;
  bool IsCode = false;
  std::string LinkURL;
  bool Bold = false;
  bool Italic = false;
  bool operator==(const inlineSegment&) const = default;
};

// The colour and base weight of unstyled text in a block.
struct BlockStyle {
  RGB color{48, 48, 56};
  bool bold = false;
};

// Every invalid byte to "?", the rest as it is (the writer draws what its
// fonts have). Idempotent.
std::string sanitizePDFText(std::string_view text);
std::vector<inlineSegment> parseInlineSegments(std::string_view text);
std::vector<std::string> tokenizeSegment(std::string_view text);
// "", "B", "I" or "BI".
std::string markdownFontStyle(bool bold, bool italic);
double measureInlineToken(Writer& pdf, const std::string& token, double size,
                          const inlineSegment& seg, bool blockBold);
void drawInlineToken(Writer& pdf, const std::string& token, double x, double y, double size,
                     double lineHeight, const inlineSegment& seg, const BlockStyle& style);

// Words wrap at spaces; a word wider than the line is broken between
// characters; a wrapped line never starts with a space. With breakPages, a
// line that would end below the writer's page-break
// point starts a new page and the block goes on at the top margin (used for
// paragraphs and list items, never for table cells).
double renderRichTextBlock(Writer& pdf, std::string_view text, double x0, double y0, double width,
                           double lineHeight, double size, const BlockStyle& style = {},
                           bool breakPages = false);
double estimateRichTextHeight(Writer& pdf, std::string_view text, double width, double lineHeight,
                              double size);
std::string plainTextForMeasurement(std::string_view text);
std::vector<std::string> splitCellText(Writer& pdf, std::string_view text, double width);

}  // namespace vorlan::tools::pdfcreate
