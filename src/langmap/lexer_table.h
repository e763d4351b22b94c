// Private to the package: the built-in lexer rows that
// scripts/gen-lexer-table writes into lexer_table.cc.
#pragma once

#include <cstddef>

namespace vorlan::langmap::internal {

struct RawLexer {
  const char* class_name;
  const char* name;
  const char* aliases;    // separated by spaces
  const char* filenames;  // separated by spaces
  double priority;
};

extern const RawLexer kBuiltinLexerTable[];
extern const size_t kBuiltinLexerCount;

}  // namespace vorlan::langmap::internal
