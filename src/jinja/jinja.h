// A template engine for the Jinja syntax subset that the prompt catalogue
// uses, rendering byte for byte what Python's jinja2 renders with
// autoescape off, the trailing newline kept, chainable undefined values and
// trim_blocks / lstrip_blocks off.
//
// The subset: {{ }}, {% %} and {# #} with "-" whitespace control; if / elif /
// else / endif; for x in expr / endfor with loop.index; raw / endraw; names,
// attribute and subscript access, string, integer and float literals,
// true/false/none, ==, and, or, not, parentheses, "is defined" and
// "is not defined". Everything else jinja2 knows (filters, set, macros,
// include, arithmetic ...) is refused at parse time with a line number, so a
// template either renders exactly as jinja2 would or does not render.
//
// Values are JSON (key order kept); printing a list or a map is refused, as
// its Python repr is not something a prompt should carry.
//
// A parsed Template is immutable: Render may be called from any number of
// threads at once. Parsing and rendering hold no global state.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vorlan::jinja {

// Every parse error wraps kSyntaxError and every execution error wraps
// kRenderError, so callers and tests can tell them apart with Is().
extern const base::Error kSyntaxError;  // "template syntax error"
extern const base::Error kRenderError;  // "template render error"

struct Program;  // the parsed form, private to the engine

class Template {
 public:
  // Parses source as one template. Errors read "line N: <what>".
  static base::Result<Template> Parse(std::string_view source);

  // Executes the template with vars (a JSON object, or null for none) as its
  // only context. Errors read "line N: <what>"; no partial output escapes.
  base::Result<std::string> Render(const base::OrderedJson& vars) const;

  // As Render, appending to *out; on error *out holds partial output.
  base::Result<void> RenderTo(const base::OrderedJson& vars, std::string* out) const;

 private:
  explicit Template(std::shared_ptr<const Program> program) : program_(std::move(program)) {}
  std::shared_ptr<const Program> program_;
};

}  // namespace vorlan::jinja
