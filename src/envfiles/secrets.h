// Secret values from a repository's ".env" files, for a secret request the
// user then approves.
//
// The tree is hostile (a cloned repository): the walk follows no link and
// every file is opened with O_NOFOLLOW, so a link planted as a ".env" file
// or folder reads nothing outside the tree. Values are never logged.
//
// Threads: nothing is cached; every function may run on any thread at once.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorlan::envfiles {

// A value and the file it came from, relative to the lookup folder.
struct EnvSecret {
  std::string value;
  std::string file;
};

// Every entry under root whose name is at least four characters long and
// begins with ".env", by full path in byte order. Links are not followed;
// the folders ".git", "dist", ".next", "build", ".turbo", "vendor",
// "coverage" and "node_modules" are not entered (root included); an entry
// that cannot be read is passed over.
std::vector<std::string> CollectRepoEnvFilePaths(const std::string& root);

// The pairs of one file: blank and "#" lines skipped, an "export " prefix
// dropped, the key before the first "=" (a line without "=", or beginning
// with it, skipped), one matching pair of quotes removed from the value, or
// else the value cut at its first " #"; a later key wins. A line over
// 64 KiB, a link, a folder or a read error fails the whole file.
base::Result<std::map<std::string, std::string>> ParseEnvFileSecrets(const std::string& path);

// The files of CollectRepoEnvFilePaths parsed in order, each non-empty value
// replacing an earlier one of its key; a file that fails is passed over.
std::map<std::string, EnvSecret> ReadSecretsFromRepoEnvFiles(const std::string& root);

}  // namespace vorlan::envfiles
