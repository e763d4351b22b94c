// The workspace's own ignore file: `.vorlanignore` in one folder, rules in
// the gitignore pattern language read besides the `.gitignore` files.
//
// Every rule is stored with the folder put in front ("secrets.txt" in /w is
// "/w/secrets.txt", "!keep/x" is "!/w/keep/x"), so each rule is anchored at
// that folder: a bare name applies only directly inside it, "**/" reaches any
// depth. A rule matches a path and everything beneath it; the last matching
// rule decides.
//
// Threads: a loaded VorlanIgnore is read-only and safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/vfs.h"
#include "gitignore/gitignore.h"

namespace vorlan::vorlanignore {

class VorlanIgnore {
 public:
  // Reads dir/.vorlanignore. A missing file gives no rules and no error; a
  // file that cannot be opened or read (a line over 65535 bytes included)
  // fails and nothing is kept.
  static base::Result<std::shared_ptr<const VorlanIgnore>> load(const std::string& dir);
  // The same, read through fs (the disk for the overload above).
  static base::Result<std::shared_ptr<const VorlanIgnore>> load(base::FileSystem& fs,
                                                                const std::string& dir);

  // path absolute, or relative to the folder.
  bool Ignore(const std::string& path) const;
  const std::vector<std::string>& Rules() const { return entries_; }
  const std::string& Dir() const { return dir_; }

 private:
  struct Rule {
    gitignore::Matcher matcher;  // this one rule
    bool negated = false;
  };
  std::vector<Rule> pathspec_;
  std::string dir_;
  std::vector<std::string> entries_;
};

}  // namespace vorlan::vorlanignore
