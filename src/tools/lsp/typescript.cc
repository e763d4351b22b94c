// The TypeScript compiler standing in for silent language servers.
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/gostr.h"
#include "tools/filesystem/typescript_check.h"
#include "tools/lsp/lsp.h"

namespace vorlan::tools::lsp {

namespace {

// The nearest folder from the file's own upward holding a regular
// package.json; "" when none does.
std::string NearestPackageJSONRoot(const std::string& path) {
  // For /w/app/src/a.ts this looks in /w/app/src, /w/app, /w and then /. The first hit wins, so in
  // nested packages the innermost one is used.
  std::string dir = base::PathDir(path);
  for (;;) {
    struct stat st;
    if (::stat(base::PathJoin({dir, "package.json"}).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return dir;
    const std::string parent = base::PathDir(dir);
    if (parent == dir) return "";
    dir = parent;
  }
}

// The whole string must be one number, else the result is 0. errno is cleared first because
// strtoll sets it only on failure, and an old value would look like an overflow.
int64_t DecimalOrZero(const std::string& s) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end == s.c_str() || *end != '\0') return 0;
  return v;
}

}  // namespace

// Runs the compiler check for the file's package and keeps the errors that concern the file. An
// empty result covers every other outcome: another kind of file, no package.json, a check that
// gave no output, or no matching line.
std::vector<Json> typescriptDiagnosticsFallback(const std::string& path, const std::string& workspaceRoot) {
  std::vector<Json> out;
  const std::string base = base::PathBase(path);
  std::string ext;
  // Only the last dot counts and case is ignored: "A.TSX" gives ".tsx" and "x.d.ts" gives ".ts".
  if (size_t dot = base.rfind('.'); dot != std::string::npos) ext = base::ToLowerASCII(base.substr(dot));
  if (ext != ".ts" && ext != ".tsx" && ext != ".js" && ext != ".jsx") return out;
  const std::string packageRoot = NearestPackageJSONRoot(path);
  if (packageRoot.empty()) return out;
  filesystem::TypeScriptCheckOptions options;
  options.workspaceRoot = workspaceRoot;
  std::optional<std::string> output = filesystem::runTypeScriptCheck(packageRoot, options);
  if (!output) return out;

  // Matches lines such as "src/a.ts(12,5): error TS2322: message"; other output is skipped.
  // Static, so the pattern is compiled once.
  static const re2::RE2 kLine(R"(^(.+)\((\d+),(\d+)\): error TS(\d+): (.+)$)");
  size_t start = 0;
  const std::string& text = *output;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = base::TrimSpace(std::string_view(text).substr(start, nl - start));
    // After the last line nl is the text's size, so start passes it and the loop ends.
    start = nl + 1;
    if (line.empty()) continue;
    std::string file, lineText, colText, code, message;
    if (!re2::RE2::FullMatch(line, kLine, &file, &lineText, &colText, &code, &message)) continue;
    const std::string cleaned = base::PathClean(file);
    // The size test must come first, as the unsigned subtraction after it would wrap for a shorter
    // name.
    if (cleaned.size() < base.size() || cleaned.compare(cleaned.size() - base.size(), base.size(), base) != 0) {
      continue;
    }
    const int64_t ln = DecimalOrZero(lineText), col = DecimalOrZero(colText);
    const int64_t l0 = std::max<int64_t>(ln - 1, 0);
    out.push_back(Json{{"range",
                        {{"start", {{"line", l0}, {"character", std::max<int64_t>(col - 1, 0)}}},
                         {"end", {{"line", l0}, {"character", std::max<int64_t>(col, 0)}}}}},
                       {"severity", 1},
                       {"code", "TS" + code},
                       {"message", base::TrimSpace(message)},
                       {"source", "tsc"}});
  }
  return out;
}

}  // namespace vorlan::tools::lsp
