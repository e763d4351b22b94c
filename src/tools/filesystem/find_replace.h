// Private to the filesystem package: the pieces of find_replace_in_file
// that work on text only, so tests can reach them.
#pragma once

#include <re2/re2.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vorlan::tools::filesystem {

struct FindReplaceSpec {
  std::string pattern;
  std::string replacement;  // in template form ($1, ${1}, $$)
  std::string flags;
};

struct findReplaceInFileArgs {
  std::string Path;
  std::string Regex;
  std::string Pattern;
  std::string Replacement;
  std::vector<std::string> ReplacementLines;
  std::string Flags;
  std::optional<bool> ReplaceAll;
};

struct FindReplaceInput {
  std::string pattern;
  std::string replacement;
  std::string flags;
  bool allLines = true;
};

base::Result<FindReplaceSpec> parseFindReplaceSpec(std::string_view spec);
base::Result<FindReplaceInput> resolveFindReplaceInput(const base::Json& raw,
                                                       const findReplaceInFileArgs& a);
base::Result<void> validateSingleLineReplace(const std::string& pattern,
                                             const std::string& replacement,
                                             const std::string& flags);
std::string unescapeDelimiter(std::string_view text, char delim);
std::string unescapeCommonSequences(std::string_view text);
std::string convertSedBackrefs(std::string_view text);
std::string applyRegexpFlags(const std::string& pattern, const std::string& flags);
// The template expanded for one match: groups[i] is group i, null data for
// a group that did not take part.
void expandTemplate(std::string* out, std::string_view tmpl,
                    const std::vector<re2::StringPiece>& groups);
// Lines keep their "\n" and a final "\r"; returns the rewritten line count.
size_t replaceMatchingLines(std::string_view text, const re2::RE2& re, std::string_view tmpl,
                            bool allLines, std::string* out);

}  // namespace vorlan::tools::filesystem
