// Which ignore files a folder walk honours, and in which order they decide.
//
// As ripgrep applies them by default: ".ignore" files always; ".gitignore"
// files and the repository's ".git/info/exclude" only when the folder or one
// above holds ".git", and never those above the innermost repository root; the
// user's global excludes file inside a repository. The ignore files of the
// folders above the walk's root count too, matched against absolute paths. A
// ".ignore" match (deepest first) decides before any ".gitignore" match, which
// decides before the exclude file, then the global file.
//
// Threads: IgnoreRules is built once per search and then only read; frames
// are immutable.
#pragma once

#include <string>
#include <string_view>

#include "gitignore/gitignore.h"

namespace vorlan::ggrep::native {

// path without trailing slashes ("/" stays): how frames spell a folder.
std::string TrimFolder(std::string path);

class IgnoreRules {
 public:
  enum Kind : size_t { kIgnore = 0, kGitignore = 1, kExclude = 2 };

  // root: the walk's root folder as the walk spells it.
  explicit IgnoreRules(const std::string& root);

  // The frames of the folders above the root (null when there are none to
  // honour), the parent of the root's own frame.
  const gitignore::FramePtr& Parents() const { return parents_; }

  // Reads the ignore files of the folder open at dirfd and makes its frame.
  gitignore::FramePtr FolderFrame(int dirfd, const gitignore::FramePtr& parent,
                                  std::string path) const;

  // The decision for an entry of the folder whose frame is given; full is
  // the entry's walked path.
  gitignore::Match Decide(const gitignore::Frame& frame, std::string_view full, bool is_dir) const;

 private:
  std::string root_;
  std::string abs_root_;
  gitignore::FramePtr parents_;
  gitignore::Matcher global_;
};

}  // namespace vorlan::ggrep::native
