// Splits a template into tokens the way jinja2's lexer does: text data,
// tag delimiters and the tokens inside tags. Whitespace control ("-") and
// raw blocks are resolved here, comments dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorlan::jinja {

enum class Tok : uint8_t {
  kData,
  kVariableBegin,
  kVariableEnd,
  kBlockBegin,
  kBlockEnd,
  kName,
  kString,
  kInteger,
  kFloat,
  kOperator,
  kEof,
};

struct Token {
  Tok type = Tok::kEof;
  int line = 1;
  std::string text;  // data, name, operator spelling or decoded string
  int64_t integer = 0;
  double number = 0;
  // Byte range of the token in the normalised source (for quoting an
  // expression in an error message).
  size_t begin = 0;
  size_t end = 0;
};

struct Lexed {
  std::string source;  // the input with every line break turned into "\n"
  std::vector<Token> tokens;  // always ends with kEof
};

// Fails with a kSyntaxError-wrapped "line N: ..." error.
base::Result<Lexed> Lex(std::string_view input);

// Python's str.isspace for one code point (what \s matches in a str pattern).
bool IsPySpace(char32_t c);

}  // namespace vorlan::jinja
