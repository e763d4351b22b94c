/*
 * Answers a text search over a workspace with a capped JSON list of matches and a count. execGrep
 * reads the arguments, settles the folder and hands over to grepIn, which picks the engine: the
 * line matcher for virtual workspaces, the native searcher for disk, and rg when the native one
 * fails for a reason other than the pattern. Each engine fills a list of matches and
 * buildGrepResult applies the caps. The hooks for running and finding rg are the only changeable
 * state shared between calls.
 */
#include "tools/filesystem/grep.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdlib>
#include <cstring>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "ignorer/ignorer.h"
#include "base/look_path.h"
#include "base/subprocess.h"
#include "llog/llog.h"
#include "pathpolicy/pathpolicy.h"
#include "tools/args.h"
#include "tools/filesystem/filesystem.h"

namespace vorlan::tools::filesystem {

// grepIn tells failures apart with Error::Is on these two, not by their text: the first stops the
// fallback to rg, the second makes it report the native error instead. An error that should steer
// it must therefore wrap one of them.
const base::Error kErrInvalidRegex("invalid regex");
const base::Error kErrRipgrepUnavailable("ripgrep unavailable");

namespace {

using base::Error;
using base::Json;
using base::Result;

// Must stay above kReturnedMatches: buildGrepResult sees that matches were dropped by the list
// being longer than 100. With 100 kept of 700 found, was_truncated would come out false.
constexpr size_t kNativeCollectLimit = 500;
// Matches past the collected ones are only counted, up to here: enough to
// tell a broad query from a huge one, and bounded in time by the same scan a
// narrow query costs. The native library stops at its own limit too
// (GGREP_MAX_MATCHES, 1000 unless set), which also makes the count a lower
// bound.
constexpr size_t kNativeCountLimit = 1000;
// Used twice in grepWithRG, as rg's --max-count and as the parser's test for a file that may hold
// more; the two must stay equal.
constexpr int kRipgrepPerFileLimit = 500;
constexpr size_t kReturnedMatches = 100;
// Counts the file, line and content text plus 3 bytes a match, not the size of the JSON.
constexpr size_t kReturnedBytes = 10000;

constexpr std::string_view kFallbackNote =
    "searched by rg, as the in-process search failed: rg leaves out files git tracks that a "
    ".gitignore pattern covers, and does not read .vorlanignore";

struct grepArgs {
  std::string query;
  bool use_regex = false;
  std::string directory;
  // Drives UnmarshalArgs. A name without the "optional" suffix must be present, so a call without
  // query fails while use_regex and directory keep their defaults.
  static constexpr auto kArgFields = std::make_tuple(
      Arg("query", &grepArgs::query), Arg("use_regex,optional", &grepArgs::use_regex),
      Arg("directory,optional", &grepArgs::directory));
};

// The native engine cannot run these; they are refused with a reason the
// model can act on.
const RE2& BackReference() {
  // The pairs before the last backslash are skipped, so only an odd run of backslashes before a
  // digit counts: (a)\1 matches, while \\1 is a literal backslash and a 1 and does not.
  static const RE2 re(R"((^|[^\\])(\\\\)*\\[1-9])");
  return re;
}
const RE2& LookAround() {
  // The same rule of pairs applies to the parenthesis: \(?= is an escaped parenthesis and passes.
  // A named group such as (?<n>x) passes too, as < must be followed by = or !.
  static const RE2 re(R"((^|[^\\])(\\\\)*\(\?(=|!|<=|<!))");
  return re;
}

// Empty means that neither construct was found, not that the pattern is valid; the engine still
// has to parse it. Backreferences are tested first, so a pattern with both gets that reason.
std::optional<std::string> UnsupportedConstruct(const std::string& query) {
  if (RE2::PartialMatch(query, BackReference())) return "backreferences like \\1 are not supported";
  if (RE2::PartialMatch(query, LookAround())) {
    return "look-around assertions like (?=...), (?!...), (?<=...), and (?<!...) are not supported";
  }
  return std::nullopt;
}

// Carries the sentinel as its cause, which is what keeps grepIn from trying rg with a pattern
// already known to be bad.
Error InvalidRegex(const std::string& detail) {
  return Error::Wrapped("invalid regex: " + detail, kErrInvalidRegex);
}

// Takes off one leading "./", so paths from rg, which is told to search ".", read like those of
// the other engines.
std::string StripDotSlash(std::string s) {
  if (s.starts_with("./")) s.erase(0, 2);
  return s;
}

}  // namespace

RipgrepRunner& ripgrepRunner() {
  // Built on first use and returned by reference, so assigning to the result replaces the hook for
  // the whole process.
  static RipgrepRunner runner = RunRipgrep;
  return runner;
}

LookPathFn& lookPath() {
  static LookPathFn fn = base::LookPath;
  return fn;
}

// Fills err for every unsuccessful run, including rg's exit status 1 for "no match"; the caller
// has to look at exit_code before treating err as a failure.
RipgrepRun RunRipgrep(const std::string& dir, const std::vector<std::string>& args) {
  RipgrepRun run;
  auto exe = lookPath()("rg");
  if (!exe) {
    run.err = exe.error();
    return run;
  }
  base::ProcessSpec spec;
  spec.program = *exe;
  spec.args = args;
  spec.dir = dir;
  // Puts rg's diagnostics into output, where grepWithRG looks for the reason of a failure.
  spec.merge_stderr = true;
  auto ran = base::RunProcess(base::Context::Background(), spec);
  if (!ran) {
    run.err = ran.error();
    return run;
  }
  run.output = std::move(ran->out);
  // A run ended by a signal keeps exit_code at -1, so it cannot be taken for "no match".
  if (ran->signal == 0) run.exit_code = ran->exit_code;
  if (!ran->Succeeded()) run.err = Error(ran->StatusText());
  return run;
}

// Turns the basic dialect's escaped operators into plain ones: foo\|bar becomes foo|bar and x\{2\}
// becomes x{2}. Operators written without a backslash are left as they are, so a pattern already
// in the extended dialect changes only where it escapes one of the listed characters.
std::string normalizeBREToERE(std::string_view p) {
  if (p.find('\\') == std::string_view::npos) return std::string(p);
  std::string out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size(); i++) {
    char c = p[i];
    // A backslash at the very end has nothing to escape and is copied, which also keeps the read
    // of p[i + 1] in range.
    if (c != '\\' || i + 1 == p.size()) {
      out += c;
      continue;
    }
    char next = p[i + 1];
    // An escaped backslash is copied as a pair and stepped over. Otherwise the second backslash in
    // a\\|b would be read as escaping the bar, and the pattern would change meaning.
    if (next == '\\') {
      out += "\\\\";
      i++;
    } else if (std::string_view("|(){}+?").find(next) != std::string_view::npos) {
      out += next;
      i++;
    } else {
      // Other escapes, such as \d or \., keep their backslash; the next round copies the character
      // after it.
      out += c;
    }
  }
  return out;
}

std::string invalidRegexDetail(const Error* err) {
  if (err == nullptr) return {};
  const std::string& msg = err->Message();
  // The first marker in this list wins, not the one that comes first in the message. "invalid
  // regex:" leads because text starting there already has the prefix.
  for (std::string_view marker : {"invalid regex:", "regex parse error:", "error parsing regex",
                                  "backreferences are not supported", "look-around"}) {
    size_t at = msg.find(marker);
    if (at != std::string::npos) return msg.substr(at);
  }
  return {};
}

// Keeps matches in the order given until 100 are kept or the next would pass 10,000 bytes. It
// stops at the first that does not fit, even if a later one would, so the answer is a prefix of
// the list. A first match that is too large alone gives an empty list marked as truncated.
Json buildGrepResult(const std::string& query, const std::vector<grepCommandMatch>& matches,
                     GrepCount count) {
  Json kept = Json::array();
  size_t bytes = 0;
  bool truncated = false;
  for (const grepCommandMatch& m : matches) {
    bytes += m.file.size() + m.line.size() + m.content.size() + 3;
    if (bytes > kReturnedBytes) {
      truncated = true;
      break;
    }
    kept.push_back({{"file", m.file}, {"line", m.line}, {"content", m.content}});
    if (kept.size() == kReturnedMatches) {
      // Reaching 100 is not a cut in itself: exactly 100 matches are complete, 101 are not.
      truncated = matches.size() > kReturnedMatches;
      break;
    }
  }
  Json result = Json::object();
  result["query"] = query;
  // Read before the move on the next line empties kept.
  result["matches_returned"] = kept.size();
  result["matches"] = std::move(kept);
  result["total_matches"] = std::max(count.total, matches.size());
  // A lower bound counts as truncated even when every collected match is returned, since the
  // search stopped before the end.
  result["was_truncated"] = count.lower_bound || truncated;
  result["total_is_lower_bound"] = count.lower_bound;
  return result;
}

Json truncateGrepMatches(const std::string& query, const std::vector<grepCommandMatch>& matches) {
  return buildGrepResult(query, matches, GrepCount{matches.size(), false});
}

// Literal searches make one attempt with the query itself. Regex searches try the candidates in
// order until one finishes, and finishing with no matches counts, so the second is tried only when
// the first fails. If all fail, the error of the last one, the query as written, decides the
// result.
Result<GGrepMatches> grepWithGGrep(const GrepEnv& env, const std::string& query,
                                   const std::vector<std::string>& candidates, bool use_regex,
                                   const std::string& path) {
  GGrepMatches out;
  // A private marker returned from the callback to end the search; finished recognises it and
  // turns it back into success.
  const Error stop("stop ggrep after max matches");
  auto collect = [&](const ggrep::RipgrepMatch& m) -> Result<void> {
    // Taken from the summary record; stays 0 when none arrives.
    if (m.type == "summary") out.tracked_left_out = m.stats.tracked_left_out;
    if (m.type != "match") return base::Ok();
    out.count.total++;
    if (out.matches.size() < kNativeCollectLimit) {
      std::string content = m.data.lines.text;
      while (!content.empty() && content.back() == '\n') content.pop_back();
      out.matches.push_back(
          {StripDotSlash(m.data.path.text), std::to_string(m.data.line_number), std::move(content)});
    }
    // The 1,000th match itself stops the search, so a tree with exactly 1,000 is also reported as
    // a lower bound, while 999 is exact.
    if (out.count.total >= kNativeCountLimit) return base::Fail(stop);
    return base::Ok();
  };
  // A search cut short by either limit is a good answer with an inexact count. Any other error
  // means the attempt failed.
  auto finished = [&](const Result<void>& r) {
    if (r) return true;
    if (r.error().Is(ggrep::kErrTruncated) || r.error().Is(stop)) {
      out.count.lower_bound = true;
      return true;
    }
    return false;
  };

  if (!use_regex) {
    auto r = env.searcher->SearchStreamFixed(query, path, env.root, collect);
    if (!finished(r)) return base::Fail(r.error());
    return out;
  }
  std::optional<Error> last;
  for (const std::string& candidate : candidates) {
    // Every attempt but a finished one leaves nothing behind.
    out = GGrepMatches{};
    auto r = env.searcher->SearchStream(candidate, path, env.root, collect);
    if (finished(r)) {
      last.reset();
      break;
    }
    last = r.error();
  }
  if (last) {
    // Only an error text with a known marker is classed as a bad pattern; everything else goes
    // back unchanged and sends grepIn to rg.
    if (std::string detail = invalidRegexDetail(&*last); !detail.empty()) {
      return base::Fail(InvalidRegex(detail));
    }
    return base::Fail(*last);
  }
  return out;
}

// Runs rg with path as its working directory, so path has to be a folder. The first candidate that
// rg accepts settles the result, with or without matches; the next is tried only after a failure.
Result<RGMatches> grepWithRG(const std::vector<std::string>& candidates, bool use_regex,
                             const std::string& path) {
  std::optional<Error> last;
  for (const std::string& candidate : candidates) {
    // No user configuration may change the output this parser reads.
    // .gitignore outside a repository counts and .ignore does not, as in
    // the native engine (which alone knows tracked files and .vorlanignore).
    std::vector<std::string> args = {"--no-config",
                                     "--line-number",
                                     "--no-heading",
                                     "--color=never",
                                     "--no-require-git",
                                     "--no-ignore-dot",
                                     fmt::format("--max-count={}", kRipgrepPerFileLimit)};
    if (!use_regex) args.push_back("--fixed-strings");
    // Ends the options, so a query such as -n is taken as the pattern.
    args.push_back("--");
    args.push_back(candidate);
    args.push_back(".");
    RipgrepRun run = ripgrepRunner()(path, args);
    if (!run.err) {
      RGMatches out;
      std::vector<grepCommandMatch>& matches = out.matches;
      // rg prints a file's lines together; one that reached the per-file
      // limit may hold more.
      std::string_view file;
      int in_file = 0;
      std::string text = base::TrimSpace(run.output);
      size_t pos = 0;
      // Each line is read as name:line:content, split at the first two colons, so a.c:12:x:y gives
      // the content x:y. Lines with fewer than two colons are skipped. At the last line pos moves
      // past the end, which ends the loop, also for empty output.
      while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line(text.data() + pos,
                              (nl == std::string::npos ? text.size() : nl) - pos);
        pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
        if (line.empty()) continue;
        size_t c1 = line.find(':');
        if (c1 == std::string_view::npos) continue;
        size_t c2 = line.find(':', c1 + 1);
        if (c2 == std::string_view::npos) continue;
        std::string_view name = line.substr(0, c1);
        // Counts consecutive lines of one file and starts again at 1 when the name changes.
        in_file = name == file ? in_file + 1 : 1;
        file = name;
        if (in_file >= kRipgrepPerFileLimit) out.count.lower_bound = true;
        matches.push_back({StripDotSlash(std::string(name)),
                           std::string(line.substr(c1 + 1, c2 - c1 - 1)),
                           std::string(line.substr(c2 + 1))});
      }
      out.count.total = matches.size();
      return out;
    }
    // rg exits with 1 when it ran properly and found nothing: an empty result, not a failure.
    if (run.exit_code == 1) return RGMatches{};
    Error err = *run.err;
    // Adds what rg printed to the status text. invalidRegexDetail below finds "regex parse error:"
    // only because of this.
    if (std::string out = base::TrimSpace(run.output); !out.empty()) {
      err = Error::Wrapped(err.Message() + ": " + out, err);
    }
    last = err;
  }
  // Looks the program up again to tell a missing rg from one that ran and failed; only the first
  // gives the "unavailable" error.
  if (auto found = lookPath()("rg"); !found) {
    return base::Fail(Error::Wrapped(
        kErrRipgrepUnavailable.Message() + ": " + found.error().Message(), kErrRipgrepUnavailable));
  }
  // Reached with no error recorded only when the candidate list was empty.
  if (!last) last = Error("no candidate patterns");
  if (std::string detail = invalidRegexDetail(&*last); !detail.empty()) {
    return base::Fail(InvalidRegex(detail));
  }
  return base::Fail(Error::Wrapped("grep failed: " + last->Message(), *last));
}

// Matches line by line through the workspace's file system, reading each file whole. Nothing stops
// it early, so the count is exact and the caps apply only to the answer. The query is compiled as
// written, without the rewriting done for the other engines.
Result<Json> execGrepManual(const GrepEnv& env, const std::string& query, bool use_regex,
                            const std::string& path) {
  // Stays null for a literal search; search_file chooses its matcher by that.
  std::unique_ptr<RE2> re;
  if (use_regex) {
    RE2::Options opts;
    // RE2 logs a bad pattern by default; here the error goes to the caller instead.
    opts.set_log_errors(false);
    re = std::make_unique<RE2>(query, opts);
    if (!re->ok()) {
      Error cause("error parsing regexp: " + re->error());
      return base::Fail(Error::Wrapped("invalid regex: " + cause.Message(), cause));
    }
  }
  auto rel_to_root = [&](const std::string& p) {
    std::string root = agentfs::Clean(env.root);
    std::string clean = agentfs::Clean(p);
    std::string rel = clean;
    if (clean == root) {
      // The root "/" needs its own branch, since root + "/" would be "//" and match nothing.
      rel = ".";
    } else if (root == "/" && clean.starts_with("/")) {
      rel = clean.substr(1);
    } else if (clean.starts_with(root + "/")) {
      // The slash in the test keeps /ws2/a from passing as a path under /ws. A path outside the
      // root stays whole.
      rel = clean.substr(root.size() + 1);
    }
    return StripDotSlash(rel);
  };
  // One file's matches, under the walk's relative path for the order.
  struct FileMatches {
    std::string rel;
    std::vector<grepCommandMatch> matches;
  };
  auto search_file = [&](const std::string& file, std::string_view rel) {
    FileMatches found{std::string(rel), {}};
    auto content = env.read_file ? env.read_file(file) : base::ReadFile(*env.fs, file);
    // A file that cannot be read counts as having no matches, so it does not end the search.
    if (!content) return found;
    std::string_view text = *content;
    int64_t line_no = 0;
    // The piece after the last newline is tested as a line too: "a\n" has two, the second empty.
    // Only the newline is cut off, so a carriage return stays in the content.
    for (size_t pos = 0;;) {
      size_t nl = text.find('\n', pos);
      std::string_view line =
          text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      line_no++;
      bool hit = re ? RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *re)
                    : line.find(query) != std::string_view::npos;
      if (hit) found.matches.push_back({rel_to_root(file), std::to_string(line_no), std::string(line)});
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    return found;
  };
  std::vector<FileMatches> files;
  auto info = env.fs->Stat(path);
  // A single file is searched directly. If Stat fails, files stays empty and the result has no
  // matches.
  if (info && !info->IsDir()) {
    files.push_back(search_file(path, ""));
  } else if (info) {
    // A virtual workspace has no ignore rules. One worker: the file
    // reader is the caller's, made for one call at a time.
    ignorer::WalkOptions o;
    o.root = path;
    o.fs = env.fs;
    o.gitignore = false;
    o.vorlanignore = false;
    o.threads = 1;
    auto walked =
        ignorer::Gather<FileMatches>(o, [&](const ignorer::Entry& e, std::vector<FileMatches>& out) {
          if (e.kind == ignorer::Kind::kFolder) {
            static constexpr std::string_view kSkipped[] = {".hg", ".svn", "node_modules",
                                                            "__pycache__"};
            return std::find(std::begin(kSkipped), std::end(kSkipped), e.name) !=
                           std::end(kSkipped)
                       ? ignorer::Next::kSkip
                       : ignorer::Next::kContinue;
          }
          FileMatches found = search_file(std::string(e.path), e.rel);
          if (!found.matches.empty()) out.push_back(std::move(found));
          return ignorer::Next::kContinue;
        });
    if (!walked) {
      return base::Fail(Error::Wrapped("grep failed: " + walked.error().Message(), walked.error()));
    }
    files = std::move(walked->items);
    // Only the first matches are returned, so this order decides which ones the caller sees.
    std::sort(files.begin(), files.end(), [](const FileMatches& x, const FileMatches& y) {
      return ignorer::DepthFirstLess(x.rel, y.rel);
    });
  }
  std::vector<grepCommandMatch> matches;
  for (FileMatches& f : files) {
    std::move(f.matches.begin(), f.matches.end(), std::back_inserter(matches));
  }
  return truncateGrepMatches(query, matches);
}

namespace {

// The search of one resolved folder or file.
Result<Json> grepIn(const GrepEnv& env, const std::string& query, bool use_regex, const std::string& path) {
  // The native searcher and rg read the disk themselves, so a workspace that is not on disk has to
  // be searched through env.fs.
  if (!agentfs::IsOS(env.fs)) return execGrepManual(env, query, use_regex, path);

  std::vector<std::string> candidates = {query};
  if (use_regex) {
    if (auto reason = UnsupportedConstruct(query)) return base::Fail(InvalidRegex(*reason));
    std::string normalized = normalizeBREToERE(query);
    // The rewritten pattern goes first and the original is the second chance: f\(x becomes f(x,
    // which does not parse, and then f\(x finds the literal text.
    if (normalized != query) candidates = {normalized, query};
  }

  auto native = grepWithGGrep(env, query, candidates, use_regex, path);
  if (!native && !native.error().Is(kErrInvalidRegex)) {
    const Error native_err = native.error();
    llog::Infof("[filesystem.grep] {} failed, falling back to rg: root={} regex={} err={}", "ggrep",
                path, use_regex, native_err.Message());
    auto fallback = grepWithRG(candidates, use_regex, path);
    if (fallback) {
      // Its rules are rg's: said, so that a file it skipped is not taken
      // for one without the text.
      Json out = buildGrepResult(query, fallback->matches, fallback->count);
      out["note"] = kFallbackNote;
      return out;
    }
    if (fallback.error().Is(kErrRipgrepUnavailable)) {
      llog::Infof("[filesystem.grep] rg unavailable after {} failure: {}", "ggrep",
                  fallback.error().Message());
      // Reports the native failure as the cause, since that is the engine that should have
      // answered; the missing rg is only logged.
      return base::Fail(Error::Wrapped(
          "ggrep and ripgrep are both unavailable: " + native_err.Message(), native_err));
    }
    return base::Fail(fallback.error());
  }
  // An invalid-pattern error already reads "invalid regex: <engine detail>".
  if (!native) return base::Fail(native.error());
  Json out = buildGrepResult(query, native->matches, native->count);
  if (native->tracked_left_out > 0) {
    out["note"] = TrackedLeftOutNote(native->tracked_left_out, "searched", ".vorlanignore");
  }
  return out;
}

}  // namespace

// Joins the folder choice, the search and the notes. Argument and path errors are returned before
// any engine runs, and an empty directory means the workspace root.
Result<Json> execGrep(const GrepEnv& env, const Json& args) {
  grepArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) return base::Fail(r.error());

  std::string path = env.root;
  // The folder as written; blanks around it are dropped only when it names
  // nothing and the trimmed name does (the answer says so).
  auto names = env.names ? env.names : [&env](const std::string& p) {
    // Used when the environment brings no check of its own: a name counts if the policy accepts it
    // and something exists there.
    auto resolved = env.resolve(p);
    return resolved && env.fs->Stat(*resolved).has_value();
  };
  pathpolicy::WrittenPath dir = pathpolicy::ChooseWrittenPath(a.directory, base::TrimSpace(a.directory), names);
  if (!dir.path.empty()) {
    auto resolved = env.resolve(dir.path);
    if (!resolved) return base::Fail(resolved.error());
    path = *resolved;
    // Nothing there is an empty result, said as such: not a search that
    // found no line.
    if (!names(dir.path)) dir.note = fmt::format("nothing is named {}: nothing was searched", base::GoQuote(dir.path));
  }
  auto out = grepIn(env, a.query, a.use_regex, path);
  if (out && !dir.note.empty() && out->is_object()) {
    // The engine may have left a note already, on rg's rules or on hidden tracked files. The
    // folder note goes in front, joined by "; ", so that neither is lost.
    auto earlier = out->find("note");
    (*out)["note"] = earlier != out->end() && earlier->is_string() ? dir.note + "; " + earlier->get<std::string>()
                                                                    : dir.note;
  }
  return out;
}

}  // namespace vorlan::tools::filesystem
