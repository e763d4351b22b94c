// The workspace path policy: what a path the model wrote may reach.
//
// Every tool that takes a path from the model turns it into an absolute path
// with ResolvePathWithAllowlist. A path passes without asking the user when it
// lies inside the workspace root, under the agent's home folder (absolute
// paths only, and never the home folder itself or the credential and
// configuration files in it), or under an entry of the call's allow-list;
// anything else fails with an error carrying an ExternalPathError, which the
// engine turns into a question to the user. Containment is tested on whole
// path components, and on an OS-backed file system twice: lexically, and again
// on the real location (symlinks of the longest existing prefix resolved), so
// a link inside the workspace that points elsewhere does not open the rest of
// the disk. The path returned is always the lexical one. IsExternalPath says
// whether such an accepted path must be reached through the operating system
// instead of the workspace file system, ReachesOutside where a tool goes for
// it.
//
// Below the tools: the file tools, the edit tools, the PDF and browser tools,
// the engine's external-access gate and the session's artifacts all judge
// paths here.
//
// Threads: the functions are pure (they only stat the disk) and safe from any
// thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/vfs.h"

namespace vorlan::pathpolicy {

using base::Result;

struct ExternalPathDetail {
  std::string Input;     // the path as the caller passed it
  std::string Resolved;  // the cleaned absolute path the user is asked about
  std::string Reason;    // "absolute_path" or "path_traversal"
};

// Matches (with Is) every error made by ExternalPathError::ToError.
extern const base::Error kExternalPathDenied;

class ExternalPathError {
 public:
  std::vector<ExternalPathDetail> Details;

  // "external path access not allowed", "external path not allowed: <input>
  // (<reason>)" or "external paths not allowed: <n>".
  std::string Error() const;
  // An error value whose message is Error() and that carries the details,
  // so they survive being returned through any Result.
  base::Error ToError() const;
  // The details carried by err (or by an error it wraps through its first
  // causes); nullopt when err is not one.
  static std::optional<ExternalPathError> From(const base::Error& err);
};

// The policy's own error when err carries one (a path that led out of the
// workspace while a tool walked it is refused as the resolver refuses it),
// else err itself.
base::Error PolicyErrorOf(const base::Error& err);

// The cleaned absolute (lexical) path for path taken against root, or an
// error carrying an ExternalPathError, or "failed to resolve path: ..." /
// "failed to resolve root: ..." when an absolute form cannot be computed.
Result<std::string> ResolvePathWithAllowlist(base::FileSystem& fs, const std::string& root,
                                             const std::string& path,
                                             const std::vector<std::string>& allowlist);

// A path argument as the model wrote it, beside the form a tool may take
// instead (trimmed of blanks, of quotes or a leading "@"): the name as
// written is used unless it names nothing and the other form names an
// entry: then that one is used and the note says so, so a model that meant
// the odd name learns why it was not read. When neither names anything, the
// name as written is the one the tool's "not found" names.
struct WrittenPath {
  std::string path;
  std::string note;  // empty when the name as written is used
};
WrittenPath ChooseWrittenPath(const std::string& written, const std::string& fallback,
                              const std::function<bool(const std::string&)>& names);

// True only on an OS-backed file system, when the root's absolute form is
// known and path (resolved) lies outside the root lexically or really.
bool IsExternalPath(base::FileSystem& fs, const std::string& root, const std::string& path);

// Where a tool reaches an accepted path: true for the disk directly (a path
// outside the root that the policy let through), false for the workspace
// (through the walk under the root on the disk). A path inside the root
// whose real place is outside (a link) goes to the disk only when that real
// place itself passes the policy with allowlist; otherwise it stays a
// workspace path, and the walk refuses it, so a folder swapped for a link
// after the path was resolved cannot turn the write into an outside one.
bool ReachesOutside(base::FileSystem& fs, const std::string& root, const std::string& resolved,
                    const std::vector<std::string>& allowlist);

}  // namespace vorlan::pathpolicy
