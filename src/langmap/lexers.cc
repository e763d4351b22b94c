/*
 * Answers which lexer a piece of text stands for. The registry keeps its rows in a vector and
 * refers to them by index from name, alias, literal and suffix tables, plus a list of patterns
 * that need fnmatch. Find tries names and aliases first and turns to ForFileName only when both
 * fail; Lookup copies what Find picks. The tables are filled in the constructor alone, so the
 * indexes stay valid and reads need no lock.
 */
#include "langmap/lexers.h"

#include <fnmatch.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "langmap/lexer_table.h"
#include "base/unicode.h"

namespace vorlan::langmap {
namespace {

// Empty words are dropped, so doubled or trailing spaces do no harm: "a  b " gives "a" and "b".
std::vector<std::string> SplitWords(const char* text) {
  std::vector<std::string> out;
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t sp = rest.find(' ');
    if (sp != 0) out.emplace_back(rest.substr(0, sp));
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  return out;
}

std::vector<LexerSpec> BuiltinSpecs() {
  std::vector<LexerSpec> specs;
  specs.reserve(internal::kBuiltinLexerCount);
  for (size_t i = 0; i < internal::kBuiltinLexerCount; i++) {
    const internal::RawLexer& row = internal::kBuiltinLexerTable[i];
    specs.push_back({row.class_name, row.name, SplitWords(row.aliases), SplitWords(row.filenames), row.priority});
  }
  return specs;
}

// As pygments compares (rating, class name): the later one is better.
bool RatesAbove(double rating, const LexerSpec& lexer, const TableLexerRegistry::Rated& best) {
  // The null test must come first: it guards the dereference below and lets a first match win
  // whatever its rating.
  if (best.lexer == nullptr || rating > best.rating) return true;
  return rating == best.rating && lexer.ClassName > best.lexer->ClassName;
}

}  // namespace

LexerRegistry::~LexerRegistry() = default;

TableLexerRegistry::TableLexerRegistry(std::vector<LexerSpec> lexers) : lexers_(std::move(lexers)) {
  // What fnmatch reads as more than itself (no flags).
  auto plain = [](std::string_view s) { return s.find_first_of("*?[\\") == std::string_view::npos; };
  for (size_t i = 0; i < lexers_.size(); i++) {
    // emplace leaves an existing key alone, which is what makes the earlier row win here and for
    // aliases.
    by_name_.emplace(lexers_[i].Name, i);
    for (const auto& alias : lexers_[i].Aliases) by_alias_.emplace(alias, i);
    const auto& patterns = lexers_[i].Filenames;
    for (size_t k = 0; k < patterns.size(); k++) {
      const std::string_view pattern = patterns[k];
      const PatternAt at{static_cast<uint32_t>(i), static_cast<uint32_t>(k)};
      if (plain(pattern)) {
        by_literal_.emplace(pattern, at);
      } else if (pattern.starts_with("*.") && plain(pattern.substr(1))) {
        // The key keeps its dot: "*.ts" is stored as ".ts", while "*.x[bp]m" fails the plain test
        // and goes to globbed_.
        by_suffix_.emplace(pattern.substr(1), at);
      } else {
        globbed_.push_back(at);
      }
    }
  }
}

TableLexerRegistry::Rated TableLexerRegistry::ForFileName(std::string_view filename) const {
  const size_t slash = filename.rfind('/');
  const std::string base(slash == std::string_view::npos ? filename : filename.substr(slash + 1));
  // Every pattern that matches, then rated in table order as one pass over
  // the whole table would.
  std::vector<PatternAt> matched;
  auto take = [&](const auto& table, const std::string& key) {
    for (auto [it, end] = table.equal_range(key); it != end; ++it) matched.push_back(it->second);
  };
  take(by_literal_, base);
  // A "*" also matches dots, so each dot starts a candidate suffix: "a.tar.gz" looks up ".tar.gz"
  // and then ".gz".
  for (size_t dot = base.find('.'); dot != std::string::npos; dot = base.find('.', dot + 1)) {
    take(by_suffix_, base.substr(dot));
  }
  for (const PatternAt& at : globbed_) {
    if (::fnmatch(lexers_[at.first].Filenames[at.second].c_str(), base.c_str(), 0) == 0) matched.push_back(at);
  }
  // Candidates arrive grouped by table. Sorting by row and pattern index restores table order,
  // which decides when rating and class name are both equal.
  std::sort(matched.begin(), matched.end());
  Rated best;
  for (const auto& [i, k] : matched) {
    const LexerSpec& lexer = lexers_[i];
    const double rating = lexer.Priority + (lexer.Filenames[k].find('*') == std::string::npos ? 0.5 : 0.0);
    if (RatesAbove(rating, lexer, best)) best = {&lexer, rating};
  }
  return best;
}

const LexerSpec* TableLexerRegistry::Find(std::string_view text) const {
  const std::string exact(text);
  const std::string lower = base::ToLowerRunes(text);
  for (const std::string* key : {&exact, &lower}) {
    if (auto it = by_name_.find(*key); it != by_name_.end()) return &lexers_[it->second];
    if (auto it = by_alias_.find(*key); it != by_alias_.end()) return &lexers_[it->second];
  }
  // The text goes in as given, not lower-cased, so file patterns stay case-sensitive even though
  // names and aliases are also tried in lower case.
  const Rated by_extension = ForFileName("file." + exact);
  const Rated by_whole_name = ForFileName(exact);
  if (by_extension.lexer == nullptr) return by_whole_name.lexer;
  if (by_whole_name.lexer == nullptr || by_extension.rating >= by_whole_name.rating) return by_extension.lexer;
  return by_whole_name.lexer;
}

std::optional<LexerConfig> TableLexerRegistry::Lookup(std::string_view text) const {
  const LexerSpec* lexer = Find(text);
  if (lexer == nullptr) return std::nullopt;
  return LexerConfig{lexer->Name, lexer->Aliases, lexer->Filenames};
}

const TableLexerRegistry& BuiltinLexers() {
  // Initialization of a local static runs once, even when several threads make the first call
  // together.
  static const TableLexerRegistry registry(BuiltinSpecs());
  return registry;
}

const LexerRegistry& BuiltinLexerRegistry() { return BuiltinLexers(); }

}  // namespace vorlan::langmap
