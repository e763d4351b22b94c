/*
 * Turns a program name into the path of the file that would run. LookPath and LookPathInEnv only
 * choose the PATH list, and LookPathIn does the search. One check of the file decides both there
 * and in IsExecutableFile. A bare name's unfit candidates are skipped without a word, while a name
 * with a slash fails with the reason.
 */
#include "base/look_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/gostr.h"

namespace vorlan::base {
namespace {

// Why path is not an executable regular file, as Go's findExecutable says
// it: stat's own error, "is a directory", or "permission denied".
std::optional<Error> notExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "stat", path);
  if (S_ISDIR(st.st_mode)) return Error::FromErrno(EISDIR);
  // Any one of the three execute bits passes here; whether this process may use it is asked next,
  // with its effective ids.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return Error::FromErrno(EACCES);
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return Error::FromErrno(errno);
  return std::nullopt;
}

}  // namespace

bool IsExecutableFile(const std::string& path) { return !notExecutable(path); }

Result<std::string> LookPathIn(std::string_view name, std::string_view path_list,
                               const std::function<bool(const std::string& file)>& accept) {
  if (name.find('/') != std::string_view::npos) {
    std::string file(name);
    // accept is not asked about a name with a slash.
    if (auto why = notExecutable(file)) {
      return Fail(Error::Wrapped(fmt::format("exec: {}: {}", GoQuote(name), why->Message()), *why));
    }
    return file;
  }
  if (!name.empty()) {
    for (;;) {
      const size_t colon = path_list.find(':');
      // Without a colon, substr(0, npos) takes the rest. "::.:rel:/x" gives two empty entries,
      // ".", "rel" and "/x", and only "/x" is searched.
      const std::string_view dir = path_list.substr(0, colon);
      if (!dir.empty() && dir.front() == '/') {
        std::string candidate(dir);
        if (candidate.back() != '/') candidate.push_back('/');
        candidate.append(name);
        if (!notExecutable(candidate) && (!accept || accept(candidate))) return candidate;
      }
      if (colon == std::string_view::npos) break;
      path_list.remove_prefix(colon + 1);
    }
  }
  return Fail("exec: {}: executable file not found in $PATH", GoQuote(name));
}

Result<std::string> LookPathInEnv(std::string_view name, const std::vector<std::string>& env) {
  std::string_view path;
  for (const std::string& entry : env) {
    // No break, so a later PATH replaces an earlier one. The view points into env, which outlives
    // the search.
    if (entry.starts_with("PATH=")) path = std::string_view(entry).substr(5);
  }
  return LookPathIn(name, path);
}

Result<std::string> LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  // An unset PATH counts as an empty list; a string_view must not be built from null.
  return LookPathIn(name, path == nullptr ? "" : path);
}

}  // namespace vorlan::base
