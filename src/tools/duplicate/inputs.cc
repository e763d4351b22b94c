// The inputs of a scan: edited paths, changed lines, the base ref, path
// mapping and the scan log.
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/gostr.h"
#include "base/path_rel.h"
#include "base/record_codec.h"
#include "base/subprocess.h"
#include "tools/duplicate/internal.h"

namespace vorlan::tools::duplicate {
namespace {

// substr stops at the end of s, so a string shorter than the prefix compares unequal instead of
// reading past its end.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Repeats until no "./" is left in front: "././a" becomes "a".
std::string stripDotSlash(std::string s) {
  while (hasPrefix(s, "./")) s.erase(0, 2);
  return s;
}

// Empty elements are dropped, so "a//b/" gives "a" and "b", and "/" gives nothing.
std::vector<std::string> pathElements(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < p.size()) {
    const size_t j = p.find('/', i);
    const std::string_view e = p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (!e.empty()) out.emplace_back(e);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

std::string joinPath(const std::string& a, const std::string& b) { return base::PathJoin({a, b}); }

// True for whatever exists and is not a folder, after following links; devices and pipes pass too.
bool isRegularFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Text that ends in a break yields a last empty line, and empty text yields one empty line, so
// callers skip blanks themselves.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= text.size()) {
    const size_t j = text.find('\n', i);
    const std::string_view line =
        text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    out.emplace_back(line);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// The whole text must be a number that fits an int: "12a", "" and an overflowing value give
// nothing. from_chars takes no plus sign, so one is removed first; a minus sign is accepted.
std::optional<int> atoiStrict(std::string_view s) {
  int v = 0;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool overlaps(const dupengine::CloneFile& side, const ChangedLines& changed) {
  auto it = changed.find(side.Name);
  if (it == changed.end()) return false;
  if (!it->second) return true;
  for (const ChangedRange& r : *it->second) {
    if (side.EndLine >= r.start && r.end >= side.StartLine) return true;
  }
  return false;
}

// One read-append-write cycle of the scan log at a time in the process.
std::mutex& scanLogMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// The tool's name decides which fields of its result hold paths, and an unknown tool is still
// asked for "file". Paths come back as they were given, neither trimmed nor freed of duplicates:
// an edit result with both "file" and "path" yields two entries. A result that is no object, or a
// field that is no string or is blank, adds nothing.
std::vector<std::string> extractEditedPaths(const std::string& toolName, const base::Json& result) {
  std::vector<std::string> out;
  if (!result.is_object()) return out;
  auto take = [&](const base::Json& m, const char* key) {
    auto it = m.find(key);
    if (it == m.end() || !it->is_string()) return;
    const std::string& v = it->get_ref<const std::string&>();
    if (!base::TrimSpace(v).empty()) out.push_back(v);
  };
  if (toolName == "edit" || toolName == "code_edit" || toolName == "find_replace_in_file") {
    take(result, "file");
    take(result, "path");
  } else if (toolName == "move_file") {
    // A move touches two names, so both are reported; whether either exists is not looked at here.
    take(result, "from");
    take(result, "to");
  } else if (toolName == "apply_patch") {
    auto it = result.find("files");
    if (it != result.end() && it->is_array()) {
      for (const base::Json& f : *it) {
        if (f.is_object()) take(f, "file");
      }
    }
  } else if (toolName == "delete_file") {
    take(result, "path");
  } else {
    take(result, "file");
  }
  return out;
}

std::optional<ChangedRange> parseHunkRange(std::string_view line) {
  const size_t plus = line.find('+');
  if (plus == std::string_view::npos) return std::nullopt;
  std::string_view second = line.substr(plus + 1);
  if (const size_t next = second.find('+'); next != std::string_view::npos) second = second.substr(0, next);
  const std::vector<std::string_view> fields = base::Fields(second);
  if (fields.empty()) return std::nullopt;
  const std::string_view field = fields.front();
  std::optional<int> start, count;
  if (const size_t comma = field.find(','); comma == std::string_view::npos) {
    start = atoiStrict(field);
    count = 1;
  } else {
    start = atoiStrict(field.substr(0, comma));
    count = atoiStrict(field.substr(comma + 1));
  }
  // A count of 0 marks a hunk that only removes lines. It leaves no line in the new file that a
  // clone could touch, so it gives no range.
  if (!start || !count || *count == 0) return std::nullopt;
  return ChangedRange{*start, *start + *count - 1};
}

// Runs the program in folder with each argument passed separately and returns its standard output
// followed by its error output. A program that could not be run and one that ended badly both
// become errors starting with the program's name; the second also carries the trimmed output.
base::Result<std::string> execCommand(const base::Context& ctx, const std::string& folder,
                                      const std::string& program, const std::vector<std::string>& args) {
  base::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.dir = folder;
  spec.max_capture = 64u << 20;
  auto run = base::RunProcess(ctx, spec);
  if (!run) {
    return base::Fail(base::Error::Wrapped(fmt::format("{} failed: {} ()", program, run.error().Message()),
                                           run.error()));
  }
  std::string combined = run->out + run->err;
  if (!run->Succeeded()) {
    // After a cancellation the context's own error is reported, since the exit status would only
    // show that the process was stopped.
    std::string status = run->cancelled && ctx.Err() ? ctx.Err()->Message() : run->StatusText();
    return base::Fail("{} failed: {} ({})", program, status, base::TrimSpace(combined));
  }
  return combined;
}

// Asks git twice, because added and modified files are recorded differently: the first call marks
// whole files, the second collects line ranges. Given a single commit, git diff compares it with
// the working tree, so edits not yet committed count as well, while untracked files do not appear.
// If either call fails, nothing partial is returned.
base::Result<ChangedLines> collectChangedLines(const base::Context& ctx, const std::string& root,
                                               const std::string& baseRef) {
  ChangedLines out;
  auto added = execCommand(ctx, root, "git",
                           {"diff", "--name-only", "--diff-filter=AC", "--end-of-options", baseRef});
  if (!added) return base::Fail(added.error());
  for (const std::string& raw : splitLines(*added)) {
    const std::string line = base::TrimSpace(raw);
    // No range list means that the whole file counts as changed.
    if (!line.empty()) out[line] = std::nullopt;
  }
  // With -U0 the hunks carry no context lines, so the ranges cover changed lines only.
  auto hunks = execCommand(ctx, root, "git", {"diff", "-U0", "--diff-filter=M", "--end-of-options", baseRef});
  if (!hunks) return base::Fail(hunks.error());
  std::string current;
  for (const std::string& raw : splitLines(*hunks)) {
    const std::string line = base::TrimSpace(raw);
    if (line.empty()) continue;
    if (hasPrefix(line, "+++ b/")) {
      current = line.substr(6);
      // The entry is made before a hunk is seen. A file that only lost lines keeps an empty list,
      // which overlaps treats as no match, unlike a missing list.
      if (!out.count(current)) out[current] = std::vector<ChangedRange>{};
      continue;
    }
    if (hasPrefix(line, "@@") && !current.empty()) {
      if (auto r = parseHunkRange(line)) {
        auto& entry = out[current];
        // A file already marked as changed throughout keeps that mark; a range would narrow it.
        if (entry) entry->push_back(*r);
      }
    }
  }
  return out;
}

// Prefers the upstream of the current branch and turns to the default branch of origin when there
// is none. A failing git command here just means that the next source is tried; an error comes
// back only when both give nothing usable.
base::Result<std::string> inferBaseRef(const base::Context& ctx, const std::string& root) {
  if (auto up = execCommand(ctx, root, "git", {"rev-parse", "--abbrev-ref", "@{upstream}"})) {
    const std::string ref = base::TrimSpace(*up);
    if (!ref.empty() && ref != "@{upstream}") return ref;
  }
  if (auto head = execCommand(ctx, root, "git", {"symbolic-ref", "refs/remotes/origin/HEAD"})) {
    const std::string ref = base::TrimSpace(*head);
    // Only "refs/remotes/" is cut off, so "refs/remotes/origin/main" becomes "origin/main", a name
    // git can resolve.
    if (hasPrefix(ref, "refs/remotes/origin/")) return ref.substr(std::string_view("refs/remotes/").size());
  }
  return base::Fail("could not determine base ref from upstream or origin/HEAD");
}

// A request of "HEAD~1" is treated like an empty one: the inferred ref replaces it when there is
// one, and otherwise "HEAD~1" is used. Other names are kept as requested. Either way the ref must
// pass the checks below.
base::Result<std::string> resolveBaseRef(const base::Context& ctx, const std::string& root,
                                         const std::string& requested) {
  std::string ref = base::TrimSpace(requested);
  if (ref.empty() || ref == "HEAD~1") {
    auto inferred = inferBaseRef(ctx, root);
    if (inferred && !base::TrimSpace(*inferred).empty()) {
      ref = base::TrimSpace(*inferred);
    } else if (ref.empty()) {
      ref = "HEAD~1";
    }
  }
  // The ref reaches git's command line: an option there (--output=...) would
  // make git diff write files, so only a name of a commit is taken.
  if (hasPrefix(ref, "-")) return base::Fail("invalid base_ref");
  // The suffix makes git follow a tag to its commit and refuse a name that leads to a file or
  // tree. The printed hash is used only as proof: the name itself is returned, so later commands
  // resolve it anew.
  auto verified =
      execCommand(ctx, root, "git", {"rev-parse", "--verify", "--end-of-options", ref + "^{commit}"});
  if (!verified) return base::Fail(base::Error("invalid base_ref", verified.error()));
  return ref;
}

// One touched side is enough, so a new copy of old code is kept although the old side did not
// change. Clone names must already be repository paths, because the keys of changed are.
std::vector<dupengine::Clone> filterClones(const std::vector<dupengine::Clone>& clones,
                                           const ChangedLines& changed) {
  std::vector<dupengine::Clone> out;
  for (const dupengine::Clone& c : clones) {
    if (overlaps(c.First, changed) || overlaps(c.Second, changed)) out.push_back(c);
  }
  return out;
}

// Makes a path relative to base when it lies below it: with base "/repo", "/repo/src/a.cc" becomes
// "src/a.cc" and "/repo" itself becomes ".". A relative path is only cleaned, and an absolute one
// outside base stays absolute. A blank path gives an empty string, which callers check for.
std::string normalizeClonePath(const std::string& base, const std::string& path) {
  std::string p = base::TrimSpace(path);
  if (p.empty()) return "";
  if (hasPrefix(p, "./")) p.erase(0, 2);
  const std::string cleanBase = base::PathClean(base);
  const std::string cleanPath = base::PathClean(p);
  std::string result = cleanPath;
  if (cleanPath == cleanBase) {
    result = ".";
  } else if (hasPrefix(cleanPath, cleanBase + "/")) {
    result = cleanPath.substr(cleanBase.size() + 1);
  } else if (cleanBase == "/" && base::PathIsAbs(cleanPath)) {
    result = cleanPath.substr(1);
  } else if (base::PathIsAbs(cleanPath)) {
    if (auto rel = base::PathRel(cleanBase, cleanPath); rel && (*rel == "." || (!hasPrefix(*rel, "../") && *rel != ".."))) {
      result = *rel;
    }
  }
  return stripDotSlash(base::PathClean(result));
}

// The scope is the first folder on the way from root to the session: "/r" and "/r/pkg/sub" give
// "pkg". When either is blank, the two are equal or the session lies outside root, the scope is
// ".", which stands for the whole repository.
std::string deriveScope(const std::string& root, const std::string& sessionRoot) {
  const std::string r = base::TrimSpace(root);
  const std::string s = base::TrimSpace(sessionRoot);
  if (r.empty() || s.empty()) return ".";
  auto rel = base::PathRel(r, s);
  if (!rel) return ".";
  const std::string c = base::PathClean(*rel);
  if (c == "." || hasPrefix(c, "..") || base::PathIsAbs(c)) return ".";
  const std::vector<std::string> parts = pathElements(c);
  if (parts.empty()) return ".";
  const std::string first = base::TrimSpace(parts.front());
  if (first.empty() || first == "." || first == "..") return ".";
  return first;
}

std::string scanFolder(const std::string& root, const std::string& scope) {
  return scope == "." ? root : joinPath(root, scope);
}

// With scope "pkg", "pkg/a.go" becomes "a.go" and "pkg" becomes ".". A path outside the scope
// comes back as its repository path, with no error to tell the caller.
std::string repoPathToScanPath(const std::string& root, const std::string& scope, const std::string& path) {
  const std::string p = normalizeClonePath(root, path);
  if (p.empty()) return "";
  if (scope == ".") return p;
  const std::string s = stripDotSlash(base::PathClean(scope));
  if (p == s) return ".";
  if (hasPrefix(p, s + "/")) return p.substr(s.size() + 1);
  return p;
}

// The way back from repoPathToScanPath for files in the scope: with scope "pkg", both "a.go" and
// the absolute path of that file in the scan folder become "pkg/a.go".
std::string scanPathToRepoPath(const std::string& root, const std::string& scope, const std::string& path) {
  const std::string p = normalizeClonePath(scanFolder(root, scope), path);
  if (p.empty()) return "";
  if (scope == "." || p == ".") return stripDotSlash(p);
  return stripDotSlash(base::PathClean(joinPath(scope, p)));
}

// Finds the folder a path was meant from by looking at the disk: first the root, then the session
// root, then the scope. The first hit wins, so a file at the root hides one of the same name in
// the session folder. With root "/r" and session root "/r/pkg/sub", "a.go" found only there
// becomes "pkg/sub/a.go". Without a hit, as for a deleted file, the normalized path is returned.
std::string resolveRepoPath(const std::string& root, const std::string& scope, const std::string& sessionRoot,
                            const std::string& path) {
  const std::string p = normalizeClonePath(root, path);
  if (p.empty()) return "";
  if (isRegularFile(joinPath(root, p))) return p;
  if (!base::TrimSpace(sessionRoot).empty()) {
    const std::string inSession = joinPath(sessionRoot, p);
    if (isRegularFile(inSession)) {
      if (auto rel = base::PathRel(root, inSession)) return base::PathClean(*rel);
    }
  }
  if (scope != "." && isRegularFile(joinPath(joinPath(root, scope), p))) return joinPath(scope, p);
  return p;
}

// The engine's table comes first; a path unknown to it gets its lower-cased extension. The folder
// part is removed before the dot is searched, so "conf.d/Makefile" gives an empty string and not a
// piece of the folder's name.
std::string inferFormat(const std::string& path) {
  std::string f = dupengine::FormatFromPath(path);
  if (!f.empty()) return f;
  const std::string base = base::PathBase(path);
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos) return "";
  return base::ToLowerASCII(base.substr(dot + 1));
}

// The text is git's list of states and paths, not of contents, and it is empty when nothing is
// modified or untracked. The background context means that no caller can cancel this command.
base::Result<std::string> workspaceFingerprint(const std::string& root) {
  auto out = execCommand(base::Context::Background(), root, "git",
                         {"status", "--porcelain", "--untracked-files=normal"});
  if (!out) return base::Fail(out.error());
  return base::TrimSpace(*out);
}

// Creates the log folder when needed but not the file. An unset or empty HOME is an error, as the
// path would otherwise start at the file system's root.
base::Result<std::string> duplicateJSONLogPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::Fail("$HOME is not defined");
  const std::string dir = std::string(home) + "/.vorlan/logs";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(base::Error::FromErrno(ec.value(), "mkdir", dir));
  ::chmod(dir.c_str(), 0755);
  return dir + "/duplicate-jscpd-logs.json";
}

// Adds one record by reading the whole JSON array, appending and writing it back. Failures are put
// in the outcome's err, and path is filled as soon as it is known, so a caller can name the log
// even when the write failed.
LogOutcome appendEditedFilesLog(const std::string& baseRef, const std::string& scope, size_t changedFiles,
                                const std::vector<std::string>& editedPaths, base::TimePoint now) {
  LogOutcome out;
  auto path = duplicateJSONLogPath();
  if (!path) {
    out.err = path.error();
    return out;
  }
  out.path = *path;
  base::Json record = base::Json::object();
  record["base_ref"] = baseRef;
  record["changed_files"] = changedFiles;
  record["edited_files"] = editedPaths;
  record["scope"] = scope;
  record["timestamp"] = base::FormatRFC3339Nano(now, true);

  // Held from the read to the write: two scans that read the same list would otherwise each write
  // it back with only their own record added.
  std::lock_guard lock(scanLogMutex());
  base::Json entries = base::Json::array();
  auto old = base::ReadWholeFile(out.path);
  if (old) {
    // A blank file counts as an empty list, so the record becomes its first entry.
    if (!base::TrimSpace(*old).empty()) {
      auto parsed = base::ParseJSON(*old);
      std::optional<base::Error> bad;
      if (!parsed) {
        bad = parsed.error();
      } else if (!parsed->is_array()) {
        bad = base::UnmarshalValueError(base::GoJSONKind(*parsed), "[]map[string]interface {}");
      } else {
        for (const base::Json& e : *parsed) {
          // Null entries are accepted and kept; another kind of value that is no object stops the
          // append.
          if (!e.is_object() && !e.is_null()) {
            bad = base::UnmarshalValueError(base::GoJSONKind(e), "map[string]interface {}");
            break;
          }
        }
      }
      if (bad) {
        // Returning before the write leaves a log that could not be understood as it is on disk.
        out.err = base::Error::Wrapped("failed to parse duplicate log file: " + bad->Message(), *bad);
        return out;
      }
      entries = std::move(*parsed);
    }
  } else if (!base::Is(old.error(), base::kNotExist)) {
    // Only a missing file may start a new list. After another read failure the entries are
    // unknown, and writing would replace them with this one record.
    out.err = base::Error::Wrapped("failed to read duplicate log file: " + old.error().Message(), old.error());
    return out;
  }
  entries.push_back(std::move(record));
  base::GoJSONOptions opts;
  opts.indent = "  ";
  auto encoded = base::MarshalGo(entries, opts);
  if (!encoded) {
    out.err = encoded.error();
    return out;
  }
  if (auto w = base::WriteFileAtomic(out.path, *encoded, 0644); !w) out.err = w.error();
  return out;
}

}  // namespace vorlan::tools::duplicate
