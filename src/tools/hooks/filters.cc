// Which hooks apply to a written file, and how its path reaches the command.
#include <algorithm>
#include <cctype>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "base/path_rel.h"
#include "tools/hooks/internal.h"

namespace vorlan::tools::hooks {
namespace {

// An empty result means the code has no wording here, and compileRegex falls back on RE2's own
// message.
std::string_view GoRegexpErrorText(re2::RE2::ErrorCode code) {
  switch (code) {
    case re2::RE2::ErrorBadEscape: return "invalid escape sequence";
    case re2::RE2::ErrorBadCharClass: return "invalid character class";
    case re2::RE2::ErrorBadCharRange: return "invalid character class range";
    case re2::RE2::ErrorMissingBracket: return "missing closing ]";
    case re2::RE2::ErrorMissingParen: return "missing closing )";
    case re2::RE2::ErrorUnexpectedParen: return "unexpected )";
    case re2::RE2::ErrorTrailingBackslash: return "trailing backslash at end of expression";
    case re2::RE2::ErrorRepeatArgument: return "missing argument to repetition operator";
    case re2::RE2::ErrorRepeatSize: return "invalid repeat count";
    case re2::RE2::ErrorRepeatOp: return "invalid nested repetition operator";
    case re2::RE2::ErrorBadPerlOp: return "invalid or unsupported Perl syntax";
    case re2::RE2::ErrorBadUTF8: return "invalid UTF-8";
    case re2::RE2::ErrorBadNamedCapture: return "invalid named capture";
    case re2::RE2::ErrorPatternTooLarge: return "expression too large";
    default: return {};
  }
}

std::string AsciiLower(std::string s) {
  // The cast matters because std::tolower is undefined for negative values, which bytes of 0x80
  // and up have where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void SortUnique(std::vector<std::string>& list) {
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// Against the process's working folder; nullopt when it is unknown.
std::optional<std::string> AbsFromCwd(const std::string& path) {
  static const base::FileSystemPtr disk = base::NewOsFs();
  auto abs = agentfs::Abs(*disk, path);
  if (!abs) return std::nullopt;
  return *abs;
}

}  // namespace

base::Result<std::shared_ptr<const re2::RE2>> compileRegex(std::string_view pattern) {
  re2::RE2::Options options;
  // A bad pattern is reported through the returned error, so RE2 need not log it too.
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()),
                                             options);
  if (re->ok()) return re;
  std::string_view text = GoRegexpErrorText(re->error_code());
  if (text.empty()) return base::Fail("error parsing regexp: {}", re->error());
  return base::Fail("error parsing regexp: {}: `{}`", text, re->error_arg());
}

// Puts a reference to the shell's first argument where the placeholder stood, so the path never
// becomes part of the command text; whoever runs the result must pass the path as $1. One pass
// tracks the quoting: fmt {file} becomes fmt "${1}", and '{file}' becomes ''"${1}"''.
std::string replaceFilePlaceholder(std::string_view command) {
  // The doubled form is looked for first because it contains the single one; replacing that would
  // leave stray braces. Once "{{file}}" occurs, a lone "{file}" in the same command stays as it
  // is.
  const std::string_view placeholder =
      command.find("{{file}}") != std::string_view::npos ? "{{file}}" : "{file}";
  enum class Quote { kNone, kSingle, kDouble } quote = Quote::kNone;
  std::string out;
  out.reserve(command.size() + 16);
  for (size_t i = 0; i < command.size();) {
    if (command.compare(i, placeholder.size(), placeholder) == 0) {
      // $1 expands to the path as one word wherever it stands; closing and
      // reopening a single-quoted stretch is the only way to expand there.
      switch (quote) {
        case Quote::kNone: out += "\"${1}\""; break;
        case Quote::kDouble: out += "${1}"; break;
        case Quote::kSingle: out += "'\"${1}\"'"; break;
      }
      i += placeholder.size();
      continue;
    }
    char c = command[i];
    // Inside single quotes the shell takes a backslash literally, so it escapes nothing there. A
    // backslash at the very end is copied alone, as substr stops at the end.
    if (c == '\\' && quote != Quote::kSingle) {
      // The escaped character is taken as it is, so "\{file}" stays literal.
      out.append(command.substr(i, 2));
      i += 2;
      continue;
    }
    // Each quote character is plain text inside the other kind, so the apostrophe in "it's {file}"
    // does not change the state.
    if (c == '\'' && quote != Quote::kDouble) {
      quote = quote == Quote::kSingle ? Quote::kNone : Quote::kSingle;
    } else if (c == '"' && quote != Quote::kSingle) {
      quote = quote == Quote::kDouble ? Quote::kNone : Quote::kDouble;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// Gives the form hookMatchesExtension compares with: trimmed, lower case and without the leading
// dot, so " .CC" and "cc" become one entry.
std::vector<std::string> normalizeHookExtensions(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) {
    std::string e = AsciiLower(base::TrimSpace(entry));
    if (!e.empty() && e.front() == '.') e.erase(0, 1);
    if (!e.empty()) out.push_back(std::move(e));
  }
  SortUnique(out);
  return out;
}

// Makes entries relative and clean, as hookMatchesDirectory expects: "./src/" and "/src" both
// become "src". An entry with nothing left after stripping is dropped, while "." is kept and
// stands for the whole root.
std::vector<std::string> normalizeHookDirectories(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) {
    std::string d = base::TrimSpace(entry);
    if (d.starts_with("./")) d.erase(0, 2);
    if (d.starts_with("/")) d.erase(0, 1);
    if (d.empty()) continue;
    out.push_back(base::PathClean(d));
  }
  SortUnique(out);
  return out;
}

bool hookMatchesDirectory(const std::string& root, const std::string& file,
                          const std::vector<std::string>& dirs) {
  auto rel = base::PathRel(root, file);
  // A file outside root has a relative path that climbs with "..", and then not even "." matches
  // it.
  if (!rel || rel->starts_with("..")) return false;
  std::string clean = base::PathClean(*rel);
  for (const auto& dir : dirs) {
    // The slash test stops "src" from matching "srcgen/a.cc", where the character after the prefix
    // is 'g'. The size test comes first so that the index stays in range.
    if (dir == "." || clean == dir || (clean.starts_with(dir) && clean.size() > dir.size() &&
                                       clean[dir.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// Looks only at what follows the last dot of the last path component: "a.tar.gz" has "gz", and
// "conf.d/Makefile" has none. exts must already be normalized, because only the file's side is
// lower-cased here.
bool hookMatchesExtension(const std::string& file, const std::vector<std::string>& exts) {
  size_t slash = file.rfind('/');
  std::string_view name =
      slash == std::string::npos ? std::string_view(file) : std::string_view(file).substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = AsciiLower(std::string(name.substr(dot + 1)));
  if (ext.empty()) return false;
  return std::find(exts.begin(), exts.end(), ext) != exts.end();
}

// Tries the anchors in order: an absolute path stands by itself, then the file system's base path,
// then root, then the working folder.
std::string absolutizeHookPath(base::FileSystem& fs, const std::string& root_in,
                               const std::string& path_in) {
  const std::string path = base::TrimSpace(path_in);
  std::string root = base::TrimSpace(root_in);
  if (path.empty()) return {};
  if (path[0] == '/') return base::PathClean(path);

  if (auto fs_root = base::BasePathOf(fs); fs_root && !base::TrimSpace(*fs_root).empty()) {
    const std::string clean_root = base::PathClean(root);
    const std::string clean_path = base::PathClean(path);
    // Here path already counts from the base. With base /w and root "proj", "proj/a.cc" gives
    // /w/proj/a.cc and not /w/proj/proj/a.cc; plain "a.cc" goes on below, where root becomes
    // /w/proj.
    if (root.empty() || clean_root == "." || clean_path == clean_root ||
        clean_path.starts_with(clean_root + "/")) {
      return base::PathJoin({*fs_root, path});
    }
    // An empty root has returned above, so root[0] exists.
    if (root[0] != '/') root = base::PathJoin({*fs_root, root});
  }
  if (!root.empty()) {
    // When the working folder is unknown, root stays relative, and so does the result.
    if (root[0] != '/') root = AbsFromCwd(root).value_or(root);
    return base::PathJoin({root, path});
  }
  return AbsFromCwd(path).value_or(base::PathClean(path));
}

}  // namespace vorlan::tools::hooks
