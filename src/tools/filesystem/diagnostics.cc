// Diagnostics after reads: the protocol-to-map conversions and the
// TypeScript compiler check.
#include "tools/filesystem/diagnostics.h"

#include <sys/stat.h>

#include <re2/re2.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>

#include "base/gostr.h"
#include "base/look_path.h"
#include "base/subprocess.h"
#include "lsp/lsp.h"
#include "tools/filesystem/filesystem.h"

namespace vorlan::tools::filesystem {
namespace {

// A non-object, a missing key and a value that is not a number all give 0, so a malformed record
// still formats instead of throwing. A float is cut toward zero: 4.7 gives 4.
int64_t DiagIntMember(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}

// The empty string stands for both an absent member and one of another type, so callers need a
// single test.
std::string DiagStrMember(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The result refers into obj or to one shared null, so obj must outlive it. Null is not an object
// either, which lets lookups be chained: a record without a range gives null for the range, null
// for its start and 0 for the line.
const Json& DiagMember(const Json& obj, const char* key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// The four one-based numbers of a protocol range, into out.
void PutRangeNumbers(Json& out, const Json& range) {
  const Json& start = DiagMember(range, "start");
  const Json& end = DiagMember(range, "end");
  // The protocol counts from 0 and the result maps count from 1: start 0:4 and end 0:9 become 1,
  // 5, 1 and 10. A missing number reads as 0 and so comes out as 1.
  out["start_line"] = DiagIntMember(start, "line") + 1;
  out["start_char"] = DiagIntMember(start, "character") + 1;
  out["end_line"] = DiagIntMember(end, "line") + 1;
  out["end_char"] = DiagIntMember(end, "character") + 1;
}

// The protocol's own range, zero-based, with every number present.
Json ProtocolRange(const Json& range) {
  const Json& start = DiagMember(range, "start");
  const Json& end = DiagMember(range, "end");
  return Json{{"start", {{"line", DiagIntMember(start, "line")}, {"character", DiagIntMember(start, "character")}}},
              {"end", {{"line", DiagIntMember(end, "line")}, {"character", DiagIntMember(end, "character")}}}};
}

// Carries both countings side by side: the one-based numbers at the top and the zero-based
// protocol form nested under "range".
Json RangeMap(const Json& range) {
  Json out = Json::object();
  PutRangeNumbers(out, range);
  out["range"] = ProtocolRange(range);
  return out;
}

// A number outside 1 to 4 still gets a label, so the number and its label appear together: 9 gives
// "unknown".
std::string SeverityLabel(int64_t severity) {
  switch (severity) {
    case 1: return "error";
    case 2: return "warning";
    case 3: return "information";
    case 4: return "hint";
    default: return "unknown";
  }
}

std::string TagLabel(int64_t tag) {
  switch (tag) {
    case 1: return "unnecessary";
    case 2: return "deprecated";
    default: return "unknown";
  }
}

// Returns -1 for a character that is no hex digit; test for it before combining two digits.
int DiagHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works on the text alone, without the disk: "a.ts" gives ".", "/a.ts" gives "/" and "/w/a.ts"
// gives "/w". Repeated calls settle on "." or "/", which ends the walk in nearestPackageRoot.
std::string DiagDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string DiagBase(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Looks at the base name, so a dot in a folder name does not count, and takes the last dot:
// "x.d.ts" gives ".ts". The cast matters because tolower is undefined for negative char values.
std::string DiagLowerExt(const std::string& path) {
  std::string base = DiagBase(path);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = base.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// With a null buffer realpath allocates its answer, which is copied and freed here. An empty
// result means that the path could not be resolved, for example because nothing is there.
std::string DiagRealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string out = real;
  std::free(real);
  return out;
}

// The character after the root must be a slash: with root "/ws", "/ws/a" is inside and "/ws-old/a"
// is not. Both paths are compared as text, so resolve links first.
bool DiagWithin(const std::string& path, const std::string& root) {
  if (root.empty()) return false;
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// path relative to base when path lies under it (both cleaned absolute).
std::optional<std::string> PackageRelative(const std::string& base, const std::string& path) {
  if (path == base) return std::string(".");
  // The closing slash keeps "/w/pkg2/a.ts" from counting as lying under "/w/pkg"; the root folder
  // already ends in one.
  std::string prefix = base == "/" ? "/" : base + "/";
  if (path.compare(0, prefix.size(), prefix) == 0) return path.substr(prefix.size());
  return std::nullopt;
}

}  // namespace

std::string pathFromFileURI(const std::string& uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size()) return "";
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(uri[i])) != kScheme[i]) return "";
  }
  std::string rest = uri.substr(kScheme.size());
  size_t slash = rest.find('/');
  if (slash == std::string::npos) return "";
  rest = rest.substr(slash);  // the authority (usually empty) is dropped
  // The query and fragment are cut before decoding, so an escaped %3F or %23 in a file name
  // survives as a real character of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      out.push_back(rest[i]);
      continue;
    }
    // Two characters must follow the percent sign. In "/a%2" it stands at index 2 of 4, and 2 + 2
    // >= 4 rejects the whole URI rather than giving a wrong path.
    if (i + 2 >= rest.size()) return "";
    int hi = DiagHexValue(rest[i + 1]), lo = DiagHexValue(rest[i + 2]);
    if (hi < 0 || lo < 0) return "";
    // For %20 this is 2 * 16 + 0 = 32, a space. Decoding goes byte by byte, so a multi-byte UTF-8
    // character is put together again from its escapes.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

Json formatLocation(const Json& location) {
  std::string uri = DiagStrMember(location, "uri");
  const Json& range = DiagMember(location, "range");
  Json out{{"uri", uri}, {"path", pathFromFileURI(uri)}, {"range", RangeMap(range)}};
  // The one-based numbers appear twice in a location, inside its "range" and again at its top
  // level.
  PutRangeNumbers(out, range);
  return out;
}

Json formatDiagnosticRelatedInformation(const Json& related) {
  Json out = Json::array();
  if (!related.is_array()) return out;
  for (const Json& entry : related) {
    out.push_back(Json{{"message", DiagStrMember(entry, "message")},
                       {"location", formatLocation(DiagMember(entry, "location"))}});
  }
  return out;
}

// Message and range are set for each record, even when empty or zero; the other keys appear when
// the record has something to put there, so readers must expect them to be absent.
Json formatDiagnostics(const std::vector<Json>& diagnostics) {
  Json out = Json::array();
  for (const Json& d : diagnostics) {
    Json m{{"message", DiagStrMember(d, "message")}, {"range", RangeMap(DiagMember(d, "range"))}};
    if (int64_t severity = DiagIntMember(d, "severity"); severity != 0) {
      m["severity"] = severity;
      m["severity_label"] = SeverityLabel(severity);
    }
    // The code keeps its own type, a number such as 6133 or a string such as "E1".
    if (const Json& code = DiagMember(d, "code"); !code.is_null()) m["code"] = code;
    if (const Json& desc = DiagMember(d, "codeDescription"); desc.is_object()) {
      m["code_description"] = DiagStrMember(desc, "href");
    }
    if (std::string source = DiagStrMember(d, "source"); !source.empty()) m["source"] = source;
    if (const Json& tags = DiagMember(d, "tags"); tags.is_array() && !tags.empty()) {
      Json list = Json::array();
      for (const Json& tag : tags) {
        // A tag that is not a number is kept as 0 with the label "unknown", so the list keeps its
        // length.
        int64_t n = tag.is_number() ? tag.get<int64_t>() : 0;
        list.push_back(Json{{"tag", n}, {"label", TagLabel(n)}});
      }
      m["tags"] = std::move(list);
    }
    if (const Json& related = DiagMember(d, "relatedInformation"); related.is_array() && !related.empty()) {
      m["related_information"] = formatDiagnosticRelatedInformation(related);
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::string nearestPackageRoot(const std::string& path) {
  std::string dir = DiagDir(path);
  // The walk stops before "/" is examined, so a tsconfig.json in the root folder does not count,
  // and neither does one found through a bare relative name.
  while (!dir.empty() && dir != "." && dir != "/") {
    struct stat st;
    // lstat asks whether the entry exists, whatever its kind, and does not follow a link.
    if (::lstat((dir + "/tsconfig.json").c_str(), &st) == 0) return dir;
    std::string parent = DiagDir(dir);
    if (parent == dir) break;
    dir = parent;
  }
  return "";
}

std::string findTypeScriptCompiler(const TypeScriptCheckOptions& options) {
  std::string search;
  if (options.searchPath) {
    search = *options.searchPath;
  } else if (const char* env = ::getenv("PATH")) {
    search = env;
  }
  // Root and candidate are compared by their real locations. Without that, a link outside the
  // workspace pointing at a compiler inside it would pass.
  std::string root = DiagRealPath(options.workspaceRoot);
  if (root.empty()) root = options.workspaceRoot;
  // A compiler we cannot place, or one inside the workspace, is not run.
  auto outsideWorkspace = [&](const std::string& candidate) {
    std::string real = DiagRealPath(candidate);
    return !real.empty() && !DiagWithin(real, root);
  };
  auto found = base::LookPathIn("tsc", search, outsideWorkspace);
  return found ? DiagRealPath(*found) : "";
}

namespace {
// A count of nanoseconds in an atomic, starting at 30 seconds, so the limit can be set and read
// from different threads without a lock.
std::atomic<int64_t> typeScriptCheckLimitNs{std::chrono::nanoseconds(std::chrono::seconds(30)).count()};
}  // namespace

std::chrono::nanoseconds TypeScriptCheckLimit() { return std::chrono::nanoseconds(typeScriptCheckLimitNs.load()); }

void SetTypeScriptCheckLimit(std::chrono::nanoseconds limit) { typeScriptCheckLimitNs.store(limit.count()); }

std::optional<std::string> runTypeScriptCheck(const std::string& packageRoot,
                                              const TypeScriptCheckOptions& options) {
  std::string compiler = findTypeScriptCompiler(options);
  if (compiler.empty()) return std::nullopt;
  base::ProcessSpec spec;
  spec.program = compiler;
  // "--noEmit" keeps the compiler from writing output files, and "--pretty false" gives the plain
  // one-line form that typescriptDiagnosticsFallback parses.
  spec.args = {"--noEmit", "--pretty", "false", "-p", packageRoot};
  spec.dir = packageRoot;
  spec.merge_stderr = true;
  // Helpers the compiler leaves behind go with it.
  spec.end_group_at_exit = true;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), options.timeout);
  auto run = base::RunProcess(ctx, spec);
  cancel();
  // A run cut off by the time limit gives nothing, even if it had already printed errors, so a
  // partial list is not passed on as the answer.
  if (!run || run->cancelled) return std::nullopt;
  // The text is wanted from a failed run alone: exit status 0 means no errors, whatever was
  // printed.
  if (run->Succeeded() || run->out.empty()) return std::nullopt;
  return std::move(run->out);
}

std::vector<Json> typescriptDiagnosticsFallback(const std::string& path,
                                                const TypeScriptCheckOptions& options) {
  std::vector<Json> out;
  std::string ext = DiagLowerExt(path);
  if (ext != ".ts" && ext != ".tsx" && ext != ".js" && ext != ".jsx") return out;
  std::string packageRoot = base::TrimSpace(nearestPackageRoot(path));
  if (packageRoot.empty()) return out;
  std::optional<std::string> output = runTypeScriptCheck(packageRoot, options);
  if (!output) return out;
  const std::string& text = *output;

  std::string base = DiagBase(path);
  // The compiler may name the file absolutely or relative to the package. For "/ws/pkg/src/a.ts"
  // in "/ws/pkg" the accepted names are that path, "src/a.ts" and "a.ts".
  std::set<std::string> names = {path, PackageRelative(packageRoot, path).value_or(base), base};
  // Matches "src/a.ts(3,7): error TS2322: text" as a whole line. Warnings and lines without a
  // numeric position do not fit and are skipped.
  static const re2::RE2 kLine(R"(^(.+)\((\d+),(\d+)\): error TS(\d+): (.+)$)");
  std::set<std::string> seen;
  size_t start = 0;
  // After a last line without a newline, start becomes size + 1 and ends the loop; after a closing
  // newline there is one more, empty, round.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = base::TrimSpace(std::string_view(text).substr(start, nl - start));
    start = nl + 1;
    if (line.empty()) continue;
    std::string file, lineText, colText, code, message;
    if (!re2::RE2::FullMatch(line, kLine, &file, &lineText, &colText, &code, &message)) continue;
    file = base::TrimSpace(file);
    bool ours = names.count(file) > 0;
    if (!ours && !file.starts_with("/") && file.starts_with("./")) ours = names.count(file.substr(2)) > 0;
    if (!ours) continue;
    auto number = [](const std::string& s) {
      char* end = nullptr;
      errno = 0;
      long long v = std::strtoll(s.c_str(), &end, 10);
      // A number too large for the type becomes 0 here and then 1 below, as does a printed 0,
      // because positions in the result start at 1.
      if (errno != 0 || end == s.c_str() || *end != '\0') v = 0;
      return std::max<int64_t>(v, 1);
    };
    int64_t ln = number(lineText), col = number(colText);
    message = base::TrimSpace(message);
    // The message is trimmed before it enters the key, so two lines that differ in trailing blanks
    // count as one error.
    std::string key = fmt::format("{}:{}:{}:{}", ln, col, code, message);
    if (!seen.insert(key).second) continue;
    out.push_back(Json{{"severity", 1},
                       {"severity_label", "error"},
                       {"code", code},
                       {"source", "tsc"},
                       {"message", message},
                       {"range", {{"start_line", ln}, {"start_char", col}, {"end_line", ln}, {"end_char", col}}}});
  }
  return out;
}

}  // namespace vorlan::tools::filesystem

// ---- the tool set's step ----

namespace vorlan::tools::filesystem {

// The servers' answer comes first. The compiler check is tried when they fail or when they finish
// with an empty list, but not while one is pending or when they report themselves unavailable.
void Tool::appendDiagnostics(Json& result, const std::string& resolved) const {
  std::shared_ptr<vorlan::lsp::Manager> manager;
  bool enabled = false;
  {
    // Both fields are read under one lock, and the copied pointer keeps the manager alive through
    // the slow work below, which runs with the lock released.
    std::lock_guard lock(mu_);
    manager = lspManager_;
    enabled = includeDiagnosticsOnRead_;
  }
  if (!manager || !enabled) return;
  // Set before anything can fail, so a read with diagnostics switched on carries a list on each
  // path out.
  result["diagnostics"] = Json::array();

  // The compiler check only makes sense for files on the disk.
  auto compilerEntries = [&]() -> std::vector<Json> {
    if (rootAbs_.empty()) return {};
    TypeScriptCheckOptions options;
    options.workspaceRoot = rootAbs_;
    return typescriptDiagnosticsFallback(resolved, options);
  };
  auto failed = [&](const base::Error& err) {
    result["diagnostics_available"] = false;
    result["diagnostics_error"] = err.Message();
    // A file of a kind no server handles is no failure to show the model.
    if (err.Is(vorlan::lsp::kNoServerForFile)) result["diagnostics_no_server"] = true;
    std::vector<Json> entries = compilerEntries();
    // With no compiler entries the error keys set above stay; with some, the steps below turn the
    // failure into a success.
    if (entries.empty()) return;
    result["diagnostics"] = Json(std::move(entries));
    result["diagnostics_source"] = "typescript_check";
    result["diagnostics_available"] = true;
    result.erase("diagnostics_error");
    result.erase("diagnostics_no_server");
  };

  // A read never waits for a server, nor for the set of them to be built:
  // it carries what the servers have already said for the file's text, and
  // names those still to answer.
  auto got = manager->DiagnosticsWithin(base::Context::Background(), resolved, base::Duration::zero());
  if (!got) {
    failed(got.error());
    return;
  }
  result["diagnostics_available"] = got->available;
  // Unavailable means that the servers cannot tell, which differs from finding nothing: the list
  // stays empty, and neither version nor compiler entries are added.
  if (!got->available) return;
  result["diagnostics"] = formatDiagnostics(got->diagnostics);
  if (got->version != 0) result["diagnostics_version"] = got->version;
  if (got->pending) {
    // Not answered yet: no compiler check stands in for the server.
    result["diagnostics_pending"] = true;
    result["diagnostics_pending_servers"] = got->pendingServers;
    return;
  }
  if (!got->diagnostics.empty()) return;
  std::vector<Json> entries = compilerEntries();
  if (entries.empty()) return;
  // Replaces the empty list alone, so the availability flag and the version from the servers stay
  // in the result.
  result["diagnostics"] = Json(std::move(entries));
  result["diagnostics_source"] = "typescript_check";
}

}  // namespace vorlan::tools::filesystem
