/*
 * Turns a folder tree into one map of keys to values in three stages: a recursive walk collects
 * paths, each path is read and split into pairs, and the pairs are merged with a note of their
 * source file. Paths are sorted before parsing, so the winner of a duplicate key depends on path
 * bytes, not on readdir's order. An unreadable folder or failing file adds nothing, and the rest
 * still count.
 */
#include "envfiles/secrets.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "base/gostr.h"
#include "envfiles/confine.h"

namespace vorlan::envfiles {
namespace {

constexpr size_t kMaxEnvLine = 64 * 1024;

constexpr std::array<std::string_view, 8> kPrunedEnvFolders = {".git",  ".next",  ".turbo",   "build",
                                                               "coverage", "dist", "node_modules", "vendor"};

// Whole-name, case-sensitive match: "build" is pruned, "Build" and "build2" are walked.
bool prunedEnvFolder(std::string_view name) {
  return std::find(kPrunedEnvFolders.begin(), kPrunedEnvFolders.end(), name) != kPrunedEnvFolders.end();
}

// Sole owner of the handle; a copy would close it twice. The walk keeps one open per level of
// recursion.
class EnvDir {
 public:
  explicit EnvDir(const std::string& path) : dir_(::opendir(path.c_str())) {}
  ~EnvDir() {
    if (dir_) ::closedir(dir_);
  }
  EnvDir(const EnvDir&) = delete;
  EnvDir& operator=(const EnvDir&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

void walkEnvFolder(const std::string& dir, std::vector<std::string>& out) {
  EnvDir d(dir);
  if (!d.get()) return;
  while (dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + std::string(name);
    struct stat st {};
    // lstat describes a link itself, so a link to a folder fails S_ISDIR below and cannot send the
    // recursion in circles.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (name.size() >= 4 && name.starts_with(".env")) out.push_back(path);
    if (S_ISDIR(st.st_mode) && !prunedEnvFolder(name)) walkEnvFolder(path, out);
  }
}

// Root "/w/" and path "/w/a/.env" give "a/.env"; the slash test stops "/w" from matching
// "/wx/.env".
std::string relativeTo(const std::string& root, const std::string& path) {
  std::string dir = root;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/') {
    return path.substr(dir.size() + 1);
  }
  return path;
}

}  // namespace

std::vector<std::string> CollectRepoEnvFilePaths(const std::string& root) {
  std::vector<std::string> out;
  if (root.empty()) return out;
  std::string start = root;
  while (start.size() > 1 && start.back() == '/') start.pop_back();
  if (prunedEnvFolder(base::PathBase(start))) return out;
  walkEnvFolder(start, out);
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::map<std::string, std::string>> ParseEnvFileSecrets(const std::string& path) {
  // Confined to the file's own folder: with no link followed, that is the
  // file itself.
  auto data = internal::ReadRepoFile(base::PathDir(path), path, /*noFollow=*/true);
  if (!data) return base::Fail(data.error());
  if (!*data) return base::Fail("{}: not readable", path);
  std::map<std::string, std::string> out;
  std::string_view rest = **data;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Measured before trimming; pairs already parsed are dropped with the file.
    if (raw.size() > kMaxEnvLine) return base::Fail("{}: line too long", path);
    std::string line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line.starts_with("export ")) line = base::TrimSpace(std::string_view(line).substr(7));
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string key = base::TrimSpace(std::string_view(line).substr(0, eq));
    if (key.empty()) continue;
    std::string value = base::TrimSpace(std::string_view(line).substr(eq + 1));
    // The size test keeps a lone quote from serving as both ends. 'a #b' in quotes keeps its "
    // #b", bare a #b becomes a, and a#b stays whole.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    } else if (const size_t hash = value.find(" #"); hash != std::string::npos) {
      value = base::TrimSpace(std::string_view(value).substr(0, hash));
    }
    out[std::move(key)] = std::move(value);
  }
  return out;
}

std::map<std::string, EnvSecret> ReadSecretsFromRepoEnvFiles(const std::string& root) {
  std::map<std::string, EnvSecret> out;
  for (const std::string& path : CollectRepoEnvFilePaths(root)) {
    auto pairs = ParseEnvFileSecrets(path);
    if (!pairs) continue;
    for (auto& [key, value] : *pairs) {
      // An empty value never erases one from an earlier file.
      if (value.empty()) continue;
      // "/w/a/.env" sorts after "/w/.env", so its value wins.
      out[key] = EnvSecret{std::move(value), relativeTo(root, path)};
    }
  }
  return out;
}

}  // namespace vorlan::envfiles
