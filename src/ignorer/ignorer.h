// Whether a path under a base folder is ignored: the `.gitignore` files from
// the base folder down to the path, the base folder's `.vorlanignore`, and
// extra rules given by the caller.
//
// Inside a folder the rules in force are, in order: the extra rules, the
// base folder's `.gitignore`, then each sub-folder's `.gitignore` down to
// that folder; the last matching rule decides, so a deeper file overrides a
// shallower one and every `.gitignore` overrides the extra rules. As in git,
// nothing below an ignored folder can be re-included, and a folder's own
// `.gitignore` applies to its contents, not to the folder. Paths outside the
// base folder are never ignored.
//
// Each `.gitignore` is read once per Ignorer, when a path in or below its
// folder is first tested; later changes are not seen. Build a fresh Ignorer
// per listing.
//
// Threads: ShouldIgnore is safe from any number of threads; the per-folder
// caches sit under one reader-writer lock (computed outside it).
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "gitignore/gitignore.h"
#include "vorlanignore/vorlanignore.h"

namespace vorlan::ignorer {

struct Options {
  bool IncludeGitignore = false;
  bool IncludeVorlanignore = false;
  // Patterns for the whole base folder. Each is joined to the base folder
  // and cleaned ("dist/" becomes "dist", so it matches files too); one that
  // leaves the base folder is dropped. One starting with "/" is an absolute
  // path, kept only inside the base folder.
  std::vector<std::string> ExtraRules;
};

class Ignorer {
 public:
  virtual ~Ignorer() = default;
  // path absolute or relative to the base folder.
  virtual bool ShouldIgnore(const std::string& path, bool isDir) = 0;
};

// base empty means ".". Fails only when base's absolute form is unknown. A
// `.vorlanignore` that fails to load is dropped silently.
base::Result<std::shared_ptr<Ignorer>> New(const std::string& base, Options opts);

// The file's lines trimmed, without empty lines and "#" comments; reading
// stops at a line over 65535 bytes or a read failure. Empty when the file
// cannot be opened.
std::vector<std::string> readNonCommentLines(const std::string& path);

}  // namespace vorlan::ignorer
