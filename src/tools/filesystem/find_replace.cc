// find_replace_in_file: one regular expression applied line by line to one
// file, with a sed-like spec or separate pattern and replacement fields.
#include "tools/filesystem/find_replace.h"

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "fileops/fileops.h"
#include "tools/args.h"
#include "tools/error_text.h"
#include "tools/filesystem/filesystem.h"
#include "tools/filesystem/path_lock.h"
#include "tools/hooks/hooks.h"

namespace vorlan::tools::filesystem {
namespace {

// Only path is required by this table. Which of the other fields may appear together is settled
// later, in resolveFindReplaceInput.
constexpr auto kFindReplaceFields = std::make_tuple(
    Arg("path", &findReplaceInFileArgs::Path), Arg("regex,optional", &findReplaceInFileArgs::Regex),
    Arg("pattern,optional", &findReplaceInFileArgs::Pattern),
    Arg("replacement,optional", &findReplaceInFileArgs::Replacement),
    Arg("replacement_lines,optional", &findReplaceInFileArgs::ReplacementLines),
    Arg("flags,optional", &findReplaceInFileArgs::Flags),
    Arg("replace_all,optional", &findReplaceInFileArgs::ReplaceAll));

// Adds the field table to the plain argument struct, so the header can declare that struct without
// including tools/args.h.
struct DecodedArgs : findReplaceInFileArgs {
  static constexpr auto kArgFields = kFindReplaceFields;
};

base::Error Wrap(std::string_view context, const base::Error& cause) {
  return base::Error::Wrapped(std::string(context) + ": " + cause.Message(), cause);
}

// The end of a spec section: the first delim at or after from that follows
// an even run of backslashes, counted back no further than from.
size_t SectionEnd(std::string_view s, char delim, size_t from) {
  // In a\/b/ the first slash follows one backslash and is passed over, and the second ends the
  // section. In a\\/ the slash follows two, an escaped backslash, and ends it.
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] != delim) continue;
    size_t run = 0;
    while (i - run > from && s[i - run - 1] == '\\') ++run;
    if (run % 2 == 0) return i;
  }
  return std::string_view::npos;
}

// A Go-style %q of one character: 'x'.
std::string QuoteChar(std::string_view ch) {
  // Go's double-quoted form leaves a single quote bare, so swapping the outer quotes below would
  // give ''' without this case.
  if (ch == "'") return "'\\''";
  if (ch == "\\") return "'\\\\'";
  std::string q = base::GoQuote(ch);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// The length comes from the lead byte alone: 0xC3 gives 2, and a stray continuation byte gives 1.
// A sequence cut short at the end still reports its full length, so callers must allow for a
// result that passes the end of the text.
size_t Utf8Len(unsigned char c) {
  return c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
}

// Bytes from 0x80 up count as name bytes, so a non-ASCII letter after a reference joins its name:
// $1é asks for "1é", not group 1.
bool IsNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c >= 0x80;
}

}  // namespace

// Drops a backslash only where the delimiter follows and leaves other escapes for the later steps.
// With the delimiter |, a\|b\c becomes a|b\c.
std::string unescapeDelimiter(std::string_view text, char delim) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == delim) {
      out.push_back(delim);
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Decodes \\, \n, \r and \t in one pass from left to right. Other pairs keep their backslash,
// which is how \1 gets through to convertSedBackrefs, and so does a lone backslash at the end.
std::string unescapeCommonSequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char n = text[i + 1];
      char rep = n == '\\' ? '\\' : n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : 0;
      if (rep != 0) {
        out.push_back(rep);
        // Skipping the second character keeps a decoded backslash from starting another escape:
        // \\n ends as a backslash and an n, not as a newline.
        ++i;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Takes one digit, so \12 becomes ${1}2, and \0 becomes ${0}, the whole match. The braces matter:
// \1b must become ${1}b, because expandTemplate would read $1b as a group named "1b".
std::string convertSedBackrefs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
      out += "${";
      out.push_back(text[i + 1]);
      out.push_back('}');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

base::Result<FindReplaceSpec> parseFindReplaceSpec(std::string_view raw) {
  std::string s = base::TrimSpace(raw);
  if (s.empty()) return base::Fail("regex cannot be empty");
  // The arrow is looked for first and anywhere, so s/a=>b/c/ is the pattern s/a with the
  // replacement b/c/. In this form the replacement gets no unescaping and no backreference
  // conversion. It may be empty, which deletes the matches.
  if (size_t arrow = s.find("=>"); arrow != std::string::npos) {
    FindReplaceSpec spec{base::TrimSpace(s.substr(0, arrow)), base::TrimSpace(s.substr(arrow + 2)),
                         "g"};
    if (spec.pattern.empty()) return base::Fail("invalid regex spec: empty pattern");
    return spec;
  }
  if (s.size() < 2 || s[0] != 's') {
    return base::Fail(
        "invalid regex spec: expected s<delim>pattern<delim>replacement<delim>[flags] or "
        "pattern=>replacement");
  }
  char delim = s[1];
  // A backslash cannot delimit because SectionEnd gives it the meaning of an escape.
  if (delim == '\\' || delim == ' ' || delim == '\t' || delim == '\n' || delim == '\0') {
    return base::Fail("invalid delimiter in substitution spec");
  }
  // For s/foo/bar/g the pattern starts at 2, patEnd is 5, repEnd is 9 and the flags start at 10. A
  // missing last delimiter is an error even when there are no flags.
  size_t patEnd = SectionEnd(s, delim, 2);
  if (patEnd == std::string::npos) return base::Fail("unterminated pattern in substitution spec");
  size_t repEnd = SectionEnd(s, delim, patEnd + 1);
  if (repEnd == std::string::npos) {
    return base::Fail("unterminated replacement in substitution spec");
  }
  FindReplaceSpec spec;
  // The pattern loses only its delimiter escapes, since its other backslashes, as in \w, belong to
  // the regex.
  spec.pattern = unescapeDelimiter(std::string_view(s).substr(2, patEnd - 2), delim);
  // The delimiter goes first: if it is the letter n, \n must turn into that letter before the next
  // step could read it as a newline.
  spec.replacement = convertSedBackrefs(unescapeCommonSequences(
      unescapeDelimiter(std::string_view(s).substr(patEnd + 1, repEnd - patEnd - 1), delim)));
  spec.flags = s.substr(repEnd + 1);
  return spec;
}

// Brings both input forms to one shape. The raw JSON is needed beside the decoded struct because
// an absent replacement and an empty one look the same there, and only the empty one is allowed.
base::Result<FindReplaceInput> resolveFindReplaceInput(const base::Json& raw,
                                                       const findReplaceInFileArgs& a) {
  FindReplaceInput in;
  if (!base::TrimSpace(a.Regex).empty()) {
    // replace_all counts as given even when it is false, as the optional then holds a value.
    if (!a.Pattern.empty() || !a.Replacement.empty() || !a.Flags.empty() ||
        !a.ReplacementLines.empty() || a.ReplaceAll.has_value()) {
      return base::Fail("cannot combine regex with pattern/replacement fields");
    }
    auto spec = parseFindReplaceSpec(a.Regex);
    if (!spec) return base::Fail(spec.error());
    in.pattern = std::move(spec->pattern);
    in.replacement = std::move(spec->replacement);
    in.flags = std::move(spec->flags);
    in.allLines = in.flags.find('1') == std::string::npos;
    return in;
  }
  if (base::TrimSpace(a.Pattern).empty())
    return base::Fail("pattern is required when regex is omitted");
  const bool hasReplacement = raw.is_object() && raw.contains("replacement");
  const bool hasLines = raw.is_object() && raw.contains("replacement_lines");
  // These checks go by the key's presence, so even an empty replacement_lines array is refused.
  if (hasReplacement && hasLines) {
    return base::Fail("provide either replacement or replacement_lines, not both");
  }
  if (hasLines) {
    return base::Fail(
        "replacement_lines is not supported; find_replace_in_file only allows single-line "
        "replacements");
  }
  if (!hasReplacement) return base::Fail("replacement is required when using pattern");
  in.pattern = a.Pattern;
  in.replacement = a.Replacement;
  in.flags = a.Flags;
  // An explicit replace_all outranks the flag 1. Without it, 1 limits the work to the first
  // matching line.
  in.allLines = a.ReplaceAll ? *a.ReplaceAll : a.Flags.find('1') == std::string::npos;
  return in;
}

// Must see the pattern before applyRegexpFlags does, since that adds the very kind of (?i) group
// refused here.
base::Result<void> validateSingleLineReplace(const std::string& pattern,
                                             const std::string& replacement,
                                             const std::string& flags) {
  if (base::TrimSpace(pattern).empty()) return base::Fail("pattern cannot be empty");
  if (pattern.find("(?") != std::string::npos) {
    return base::Fail("inline regex mode groups are not allowed");
  }
  // Both a real line break and its two-character escape are refused, because matching sees one
  // line at a time with its "\n" cut off.
  if (pattern.find_first_of("\n\r") != std::string::npos ||
      pattern.find("\\n") != std::string::npos || pattern.find("\\r") != std::string::npos) {
    return base::Fail("pattern must match within a single line");
  }
  // A \n written in a sed-like spec is already a real newline by now and is caught here. In the
  // separate replacement field the two characters remain plain text and pass.
  if (replacement.find_first_of("\n\r") != std::string::npos) {
    return base::Fail("replacement must be a single line");
  }
  std::string f = base::TrimSpace(flags);
  if (f.find_first_of("ms") != std::string::npos)
    return base::Fail("flags m and s are not supported");
  for (size_t i = 0; i < f.size();) {
    // Takes a whole UTF-8 character so the message does not quote half of one, and stops at the
    // end of the string if the sequence is cut short.
    size_t n = std::min(Utf8Len(static_cast<unsigned char>(f[i])), f.size() - i);
    if (n == 1 && (f[i] == 'i' || f[i] == 'g' || f[i] == '1')) {
      ++i;
      continue;
    }
    return base::Fail("unsupported flag {}; allowed flags are i, g, and 1",
                      QuoteChar(f.substr(i, n)));
  }
  return base::Ok();
}

std::string applyRegexpFlags(const std::string& pattern, const std::string& flags) {
  return flags.find('i') != std::string::npos ? "(?i)" + pattern : pattern;
}

void expandTemplate(std::string* out, std::string_view t,
                    const std::vector<re2::StringPiece>& groups) {
  while (!t.empty()) {
    size_t dollar = t.find('$');
    if (dollar == std::string_view::npos) break;
    out->append(t.substr(0, dollar));
    t.remove_prefix(dollar + 1);
    if (!t.empty() && t[0] == '$') {
      out->push_back('$');
      t.remove_prefix(1);
      continue;
    }
    std::string_view s = t;
    bool brace = !s.empty() && s[0] == '{';
    if (brace) s.remove_prefix(1);
    size_t i = 0;
    while (i < s.size() && IsNameByte(static_cast<unsigned char>(s[i]))) ++i;
    // Only the dollar has been consumed here, so the rest is scanned again as text: ${1 without
    // its brace gives $ and then {1.
    if (i == 0 || (brace && (i >= s.size() || s[i] != '}'))) {
      out->push_back('$');  // not a reference: the dollar sign is text
      continue;
    }
    std::string_view name = s.substr(0, i);
    t = s.substr(brace ? i + 1 : i);
    long num = 0;
    for (char c : name) {
      // The limit keeps num below 1000000000, so it fits even a 32-bit long. A name with a
      // non-digit becomes -1 and expands to nothing.
      if (c < '0' || c > '9' || num >= 100000000) {
        num = -1;
        break;
      }
      num = num * 10 + (c - '0');
    }
    if (name.size() > 1 && name[0] == '0') num = -1;
    // A number past the last group, or a group that took no part in the match, adds nothing and is
    // not an error.
    if (num >= 0 && static_cast<size_t>(num) < groups.size() && groups[num].data() != nullptr) {
      out->append(groups[num].data(), groups[num].size());
    }
  }
  out->append(t);
}

namespace {

// Every non-overlapping match of re in line replaced, with the empty-match
// rules of Go's ReplaceAllString.
void ReplaceAllInLine(std::string_view line, const re2::RE2& re, std::string_view tmpl,
                      std::string* out) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  size_t searchPos = 0, lastMatchEnd = 0;
  const re2::StringPiece text(line.data(), line.size());
  while (searchPos <= line.size()) {
    // The whole line is passed with a start offset, not a cut-off tail, so ^ and \b still see what
    // comes before searchPos.
    if (!re.Match(text, searchPos, line.size(), re2::RE2::UNANCHORED, groups.data(), n)) break;
    size_t a = static_cast<size_t>(groups[0].data() - line.data());
    size_t b = a + groups[0].size();
    out->append(line.substr(lastMatchEnd, a - lastMatchEnd));
    // An empty match right where the last match ended is not replaced, except at the line's start.
    // With o* and "-", foo becomes -f-: the empty match at 0 counts, oo is replaced, and the empty
    // match at 3 is dropped.
    if (b > lastMatchEnd || a == 0) expandTemplate(out, tmpl, groups);
    lastMatchEnd = b;
    size_t width =
        searchPos < line.size() ? Utf8Len(static_cast<unsigned char>(line[searchPos])) : 0;
    // Each turn must move forward or the loop would not end. After an empty match it steps over a
    // whole UTF-8 character, at the end of the line it steps one past it, and otherwise it jumps
    // to the match's end.
    if (searchPos + width > b) {
      searchPos += width;
    } else if (searchPos + 1 > b) {
      ++searchPos;
    } else {
      searchPos = b;
    }
  }
  out->append(line.substr(lastMatchEnd));
}

}  // namespace

size_t replaceMatchingLines(std::string_view text, const re2::RE2& re, std::string_view tmpl,
                            bool allLines, std::string* out) {
  out->clear();
  if (text.empty()) return 0;
  out->reserve(text.size());
  size_t count = 0, start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    // The "\r" is set aside so that $ matches before it in CRLF files, and is put back after the
    // line.
    bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.remove_suffix(1);
    // In first-line mode the test on count shuts off matching after one hit, but all matches
    // within that line are replaced.
    if ((allLines || count == 0) &&
        re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re)) {
      ReplaceAllInLine(line, re, tmpl, out);
      ++count;
    } else {
      out->append(line);
    }
    if (cr) out->push_back('\r');
    if (nl == std::string_view::npos) break;
    out->push_back('\n');
    start = nl + 1;
  }
  return count;
}

// Gives the permission bits that the rewrite must carry over. A missing file is reported by the
// path as given, a directory by its resolved path.
Result<uint32_t> Tool::statFileMode(const std::string& resolved, const std::string& given) const {
  auto info = statFileInfo(resolved);
  if (!info) {
    if (info.error().Is(base::kNotExist)) return base::Fail("file not found: {}", QuoteArg(given));
    return base::Fail(info.error());
  }
  if (info->IsDir()) return base::Fail("not a file: {}", QuoteArg(resolved));
  return info->Perm();
}

Result<Json> Tool::execFindReplaceInFile(const Json& args) {
  DecodedArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  auto path = resolve(a.Path);
  if (!path) return base::Fail(path.error());

  // Held from the first look at the file until its new time is recorded,
  // so concurrent rewrites of one file never lose each other's lines.
  PathLock lock = LockPath(*path);
  // The file is checked before the pattern fields, so a missing file is reported even when the
  // regex is bad too.
  auto mode = statFileMode(*path, a.Path);
  if (!mode) return base::Fail(mode.error());
  auto content = readFile(*path);
  if (!content) {
    if (content.error().Is(base::kNotExist)) return base::Fail("file not found: {}", QuoteArg(a.Path));
    return base::Fail(Wrap("failed to read file", content.error()));
  }
  auto in = resolveFindReplaceInput(args, a);
  if (!in) return base::Fail(in.error());
  if (auto v = validateSingleLineReplace(in->pattern, in->replacement, in->flags); !v) {
    return base::Fail(v.error());
  }
  re2::RE2::Options options;
  // A bad pattern is returned to the caller as an error, so RE2 need not log it as well.
  options.set_log_errors(false);
  re2::RE2 re(applyRegexpFlags(in->pattern, in->flags), options);
  if (!re.ok()) return base::Fail("invalid regex: {}", QuoteArg(re.error()));

  std::string rewritten;
  size_t count = replaceMatchingLines(*content, re, in->replacement, in->allLines, &rewritten);
  Json result = {
      {"path", a.Path}, {"regex", a.Regex}, {"replacements", count}, {"changed", count > 0}};
  // Leaves before the dry-run check, so a run without matches writes nothing and has no dry_run
  // key.
  if (count == 0) return result;
  if (dryRun_) {
    result["dry_run"] = true;
    return result;
  }
  if (auto w = writeFileAtomic(*path, rewritten, *mode); !w) {
    return base::Fail(Wrap("failed to write file", w.error()));
  }
  // The write has already succeeded, so a failed stat only skips the record and does not fail the
  // call.
  if (auto info = statFileInfo(*path)) filestate::Record(fileState_.get(), *path, info->mod_time);
  lock.Unlock();
  fileops::invalidateFileIndex(root_);
  // What the session records and checkpoints, as edit results carry it;
  // the model's rendering leaves these two out.
  result["before_content"] = std::move(*content);
  // Holds the text as written above, before the hooks run, so a change made by a hook does not
  // show in it.
  result["after_content"] = std::move(rewritten);
  auto hooks = hooks::RunOnSave(*fs_, "find_replace_in_file", *path);
  if (!hooks.empty()) result["on_save"] = std::move(hooks);
  return result;
}

}  // namespace vorlan::tools::filesystem
