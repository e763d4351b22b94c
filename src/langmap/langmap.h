// Language tokens: whether a language file type (an editor language id such
// as "typescriptreact", or a language server's short name such as "ts")
// applies to a file path. Both sides become sets of lower-case tokens
// (language names, aliases, extensions, file names) and match when the sets
// share one.
//
// Tokens come from fixed equivalence groups and aliases held here, and from a
// lexer registry that knows, for a name, a lexer's name, aliases and file
// patterns. The registry is an interface so callers and tests can supply
// their own; the default is the built-in table of Debian's python3-pygments
// lexers (lexers.h).
//
// Threads: the tables are immutable; the only state is the remembered
// tokens of file types under the built-in registry, guarded by a lock.
// Every function may run on any number of threads at once, provided the
// registry passed in may (the built-in one may).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vorlan::langmap {

using TokenSet = std::set<std::string>;

// What a registry tells about one lexer.
struct LexerConfig {
  std::string Name;
  std::vector<std::string> Aliases;
  // Glob patterns ("*.ts") or plain file names ("Makefile").
  std::vector<std::string> Filenames;

  bool operator==(const LexerConfig&) const = default;
};

class LexerRegistry {
 public:
  virtual ~LexerRegistry();
  // The lexer a name, alias, extension or file name stands for, if any.
  virtual std::optional<LexerConfig> Lookup(std::string_view text) const = 0;
};

// The built-in registry (lexers.h), built on first use.
const LexerRegistry& BuiltinLexerRegistry();

// Trimmed, lower-cased and without one leading "." (".TS" -> "ts").
std::string NormalizeToken(std::string_view token);

// The file type's tokens: itself, its equivalence group, and the name,
// aliases and file patterns of the lexers found under it (and under its
// alias, for the editor ids typescriptreact, javascriptreact, shellscript,
// csharp, objc and objcpp).
TokenSet FileTypeTokens(std::string_view file_type, const LexerRegistry& registry = BuiltinLexerRegistry());

// The path's tokens: the extension of its last element, the lower-cased base
// name, "gomod"/"gowork" for go.mod/go.work, each with its group. A blank
// path has none. No registry is consulted.
TokenSet PathTokens(std::string_view path);

// True when the file type's and the path's tokens meet; never for a path
// without tokens.
bool MatchFileTypeToPath(std::string_view file_type, std::string_view path,
                         const LexerRegistry& registry = BuiltinLexerRegistry());

// True when a token of any of the file types is in tokens; false for an
// empty list.
bool MatchesAnyFileTypes(const std::vector<std::string>& file_types, const TokenSet& tokens,
                         const LexerRegistry& registry = BuiltinLexerRegistry());

}  // namespace vorlan::langmap
