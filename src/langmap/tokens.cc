/*
 * Decides whether a file type, written as an editor id, an extension or a language name, fits a
 * file path. Both sides are turned into sets of normalized tokens, and they match when the sets
 * share a token. A file type gets its tokens from the equivalence groups and from the lexer a
 * registry finds for it; a path gets them from its extension and base name. Tokens from the
 * built-in registry are kept in a process-wide map guarded by a shared mutex, while any other
 * registry is asked on each call.
 */
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/gostr.h"
#include "langmap/langmap.h"
#include "base/unicode.h"

namespace vorlan::langmap {
namespace {

struct FileTypeAlias {
  std::string_view file_type;
  std::string_view lookup;
};

// Editor ids whose lexer is found under another name as well.
constexpr FileTypeAlias kFileTypeAliases[] = {
    {"typescriptreact", "tsx"}, {"javascriptreact", "jsx"}, {"shellscript", "bash"},
    {"csharp", "csharp"},       {"objc", "objective-c"},    {"objcpp", "objective-cpp"},
};

struct SpecialFileName {
  std::string_view token;
  std::string_view file_name;
};

// File names are compared with a lower-cased base name, so they must be lower case here.
constexpr SpecialFileName kSpecialFileNames[] = {{"gomod", "go.mod"}, {"gowork", "go.work"}};

// Adding any member of a group adds all of it.
const std::vector<std::vector<std::string>>& EquivalenceGroups() {
  static const std::vector<std::vector<std::string>> groups = [] {
    const std::vector<std::vector<std::string_view>> rows = {
        {"typescript", "ts", "mts", "cts"},
        {"typescriptreact", "tsx"},
        {"javascript", "js", "mjs", "cjs"},
        {"javascriptreact", "jsx", "react"},
        {"python", "py", "pyi", "pyw"},
        {"go"},
        {"gomod"},
        {"gowork"},
        {"json"},
        {"yaml", "yml"},
        {"shellscript", "sh", "bash", "zsh", "ksh"},
        {"rust", "rs"},
        {"java"},
        {"scala", "sc"},
        {"csharp", "cs", "c#"},
        {"cpp", "c++", "cc", "cxx", "hpp", "hh", "hxx", "cp", "tpp"},
        {"c", "h"},
        {"cobol", "cob", "cbl", "cpy", "cobol"},
        {"fortran", "fortranfixed", "f", "for", "f77", "f90", "f95", "f03", "f08"},
        {"systemverilog", "sv", "svh"},
        {"verilog", "v", "vh", "veo"},
        {"objective-c", "objc", "m"},
        {"objective-cpp", "objcpp", "mm"},
        {"kotlin", "kt", "kts"},
        {"ruby", "rb"},
        {"julia", "jl"},
        {"elixir", "ex", "exs"},
        {"erlang", "erl", "hrl"},
        {"php", "phtml"},
        {"markdown", "md", "mdown", "mdwn", "mkd", "mkdn", "mkdown"},
        {"lua"},
        {"r", "rd", "rsx"},
        {"dart"},
        {"html", "htm", "xhtml", "xht"},
        {"css", "scss", "sass", "less"},
        {"xml"},
        {"toml"},
    };
    std::vector<std::vector<std::string>> out;
    for (const auto& row : rows) {
      std::vector<std::string> members;
      for (std::string_view m : row) {
        // Members get the same normalization as the tokens compared with them, since
        // AddWithExpansion tests plain equality.
        if (std::string t = NormalizeToken(m); !t.empty()) members.push_back(std::move(t));
      }
      out.push_back(std::move(members));
    }
    return out;
  }();
  return groups;
}

// Expansion goes one step: members pulled in are not expanded again. The token itself is added
// even when no group has it, so "go.mod" survives as it is, and blank input adds nothing.
void AddWithExpansion(TokenSet& set, std::string_view raw) {
  std::string token = NormalizeToken(raw);
  if (token.empty()) return;
  for (const auto& group : EquivalenceGroups()) {
    for (const auto& member : group) {
      if (member == token) {
        set.insert(group.begin(), group.end());
        // Leaves only this group; later groups are still searched, so a token listed in two would
        // gain both.
        break;
      }
    }
  }
  set.insert(std::move(token));
}

// A pattern's token: the extension of "*.<ext>", or a plain file name.
std::optional<std::string> PatternToken(std::string_view pattern) {
  std::string p = base::TrimSpace(pattern);
  // Case is kept here and lowered later by AddWithExpansion: " *.Tar.GZ " gives "Tar.GZ", then
  // "tar.gz". A bare "*." gives an empty text, which is dropped there.
  if (p.starts_with("*.")) return p.substr(2);
  if (p.empty() || p.find_first_of("*?[]{}/") != std::string::npos) return std::nullopt;
  return p;
}

bool SharesToken(const TokenSet& a, const TokenSet& b) {
  for (const auto& t : a) {
    if (b.count(t) != 0) return true;
  }
  return false;
}

}  // namespace

// Trimming comes first so that a dot behind white space is found: "  .TS " becomes "ts". Just one
// leading dot goes, so "..x" becomes ".x".
std::string NormalizeToken(std::string_view token) {
  std::string t = base::ToLowerRunes(base::TrimSpace(token));
  if (!t.empty() && t[0] == '.') t.erase(0, 1);
  return t;
}

namespace {

TokenSet ComputeFileTypeTokens(std::string_view file_type, const LexerRegistry& registry);

// The built-in registry never changes, and its look-ups (file-name patterns
// matched one by one) are what a language-server start and every request
// spend their time on, over a few hundred file types at most. Their tokens
// are kept; past kMaxRemembered distinct texts (file types come from
// repository configuration too) further ones are computed each time.
constexpr size_t kMaxRemembered = 4096;

// The result refers either to a map entry or to scratch, so the caller must keep scratch alive
// while using it. Keys are the raw text: "  Go " and "go" take two entries with equal tokens.
const TokenSet& RememberedBuiltinTokens(std::string_view file_type, TokenSet& scratch) {
  static std::shared_mutex mu;
  static std::map<std::string, TokenSet, std::less<>> remembered;
  {
    std::shared_lock lock(mu);
    if (auto it = remembered.find(file_type); it != remembered.end()) return it->second;
  }
  // Computed with no lock held, so slow look-ups don't block readers. Two threads may compute the
  // same text; try_emplace keeps the first result.
  scratch = ComputeFileTypeTokens(file_type, BuiltinLexerRegistry());
  std::unique_lock lock(mu);
  if (remembered.size() >= kMaxRemembered) return scratch;
  // Entries are never erased, so the reference outlives the lock.
  return remembered.try_emplace(std::string(file_type), scratch).first->second;
}

}  // namespace

TokenSet FileTypeTokens(std::string_view file_type, const LexerRegistry& registry) {
  // The registry is recognised by address, so one that merely forwards to the built-in registry is
  // computed afresh.
  if (&registry == &BuiltinLexerRegistry()) {
    TokenSet scratch;
    return RememberedBuiltinTokens(file_type, scratch);
  }
  return ComputeFileTypeTokens(file_type, registry);
}

namespace {

TokenSet ComputeFileTypeTokens(std::string_view file_type, const LexerRegistry& registry) {
  TokenSet set;
  AddWithExpansion(set, file_type);
  const std::string normalized = NormalizeToken(file_type);
  if (normalized.empty()) return set;

  std::vector<std::string> names = {normalized};
  for (const auto& alias : kFileTypeAliases) {
    // "typescriptreact" is looked up as itself and as "tsx"; "csharp" maps to itself and is asked
    // for once.
    if (alias.file_type == normalized && alias.lookup != normalized) names.emplace_back(alias.lookup);
  }
  for (const auto& name : names) {
    const std::optional<LexerConfig> lexer = registry.Lookup(name);
    if (!lexer) continue;
    // The lexer's name, aliases and patterns each expand through the groups, so a pattern "*.sc"
    // brings in "scala" too.
    AddWithExpansion(set, lexer->Name);
    for (const auto& alias : lexer->Aliases) AddWithExpansion(set, alias);
    for (const auto& pattern : lexer->Filenames) {
      if (auto token = PatternToken(pattern)) AddWithExpansion(set, *token);
    }
  }
  return set;
}

}  // namespace

TokenSet PathTokens(std::string_view path) {
  TokenSet set;
  if (base::TrimSpace(path).empty()) return set;

  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The extension comes from the text after the last slash: "dir.d/" has none there, though its
  // base name still gives "dir.d". A leading dot counts, so ".bashrc" yields "bashrc".
  if (const size_t dot = last.rfind('.'); dot != std::string_view::npos) AddWithExpansion(set, last.substr(dot + 1));

  const std::string base_name = base::ToLowerRunes(base::PathBase(path));
  AddWithExpansion(set, base_name);
  for (const auto& special : kSpecialFileNames) {
    if (special.file_name == base_name) AddWithExpansion(set, special.token);
  }
  return set;
}

bool MatchFileTypeToPath(std::string_view file_type, std::string_view path, const LexerRegistry& registry) {
  const TokenSet path_tokens = PathTokens(path);
  // A blank path matches nothing, and the registry is not consulted.
  if (path_tokens.empty()) return false;
  if (&registry == &BuiltinLexerRegistry()) {
    TokenSet scratch;
    return SharesToken(RememberedBuiltinTokens(file_type, scratch), path_tokens);
  }
  return SharesToken(ComputeFileTypeTokens(file_type, registry), path_tokens);
}

bool MatchesAnyFileTypes(const std::vector<std::string>& file_types, const TokenSet& tokens,
                         const LexerRegistry& registry) {
  const bool builtin = &registry == &BuiltinLexerRegistry();
  for (const auto& file_type : file_types) {
    TokenSet scratch;
    // The assignment yields scratch itself, so both branches are lvalues and the kept set is bound
    // without a copy.
    const TokenSet& own = builtin ? RememberedBuiltinTokens(file_type, scratch)
                                  : (scratch = ComputeFileTypeTokens(file_type, registry));
    if (SharesToken(own, tokens)) return true;
  }
  return false;
}

}  // namespace vorlan::langmap
