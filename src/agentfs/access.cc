/*
 * Decides whether a path stays inside the workspace root and runs the file operation on the
 * matching file system. The *Auto functions share one step, Route, which asks IsPathInRoot and
 * answers with the given file system, a refusal, or an absolute path for the plain disk. Paths are
 * compared after symlinks are resolved, so a link inside the root that points out counts as
 * outside. File systems not backed by the disk skip the check and keep to their own tree.
 */
#include "agentfs/agentfs.h"
#include "agentfs/os_path.h"
#include "base/gostr.h"

namespace vorlan::agentfs {

const Error kOutsideRoot("path is outside the workspace root");

FileSystemPtr NewOSWithRoot(std::string_view root) {
  std::string r = base::TrimSpace(root);
  if (r.empty()) r.push_back('.');  // not r = ".": g++ 12 warns falsely on it
  // With this option an absolute path already under the root is not nested again: for root /w,
  // /w/x stays /w/x while /etc/hosts becomes /w/etc/hosts.
  return base::NewBasePathFs(base::NewOsFs(), std::move(r), {.keep_rooted_absolute = true});
}

bool IsOS(const FileSystem* fs) {
  // A chroot of a chroot of the disk is still the disk, however deep.
  for (int depth = 0; fs != nullptr && depth < 64; ++depth) {
    if (fs->Name() == "OsFs") return true;
    auto under = base::UnderlyingOf(*fs);
    if (!under) return false;
    fs = under.get();  // kept alive by the outer view, which holds it
  }
  // Reached for a null fs or when 64 layers did not lead to the disk; both count as not the disk.
  return false;
}

Result<std::vector<DirEntry>> ReadDirEntries(FileSystem& fs, const std::string& dir) {
  return fs.ReadDir(dir);
}

Result<std::string> Abs(FileSystem& fs, const std::string& path) {
  // A virtual tree has no working directory, so relative paths start at "/": a/../b becomes /b.
  if (!IsOS(&fs)) return base::PathClean(base::PathIsAbs(path) ? path : "/" + path);
  std::string mapped = fs.RealPath(path).value_or(path);
  auto abs = internal::AbsFromCwd(mapped);
  if (!abs) return Fail(Error::Format("abs {}: working directory unknown", path));
  return *abs;
}

namespace {

bool Within(const std::string& path, const std::string& root) {
  // This root already ends in the slash the test below looks for: in /etc the byte after it is
  // "e", which would be refused.
  if (root == "/") return true;
  // The byte after the prefix must be a slash, so root /t/w takes /t/w/x but not /t/w-evil.
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// The absolute disk path for path taken against root.
std::optional<std::string> AgainstRoot(const std::string& root, const std::string& path) {
  if (base::PathIsAbs(path)) return base::PathClean(path);
  auto abs_root = internal::AbsFromCwd(root);
  if (!abs_root) return std::nullopt;
  return base::PathJoin({*abs_root, path});
}

// Wrapping kOutsideRoot lets callers test the kind with Is while the message names the path and
// root.
Error OutsideError(const std::string& path, const std::string& root) {
  return Error::Wrapped(fmt::format("path {} is outside the workspace root {}", path, root),
                        kOutsideRoot);
}

// Where an OS-backed *Auto operation goes: through fs (nullopt), refused, or
// to this disk path.
Result<std::optional<std::string>> Route(FileSystem& fs, const std::string& root,
                                         const std::string& path, Outside outside) {
  if (!IsOS(&fs) || IsPathInRoot(fs, root, path)) return std::optional<std::string>();
  if (outside == Outside::kRefuse) return Fail(OutsideError(path, root));
  auto abs = AgainstRoot(root, path);
  if (!abs) return Fail(Error::Format("abs {}: working directory unknown", path));
  return std::optional<std::string>(*abs);
}

}  // namespace

bool IsPathInRoot(FileSystem& fs, const std::string& root, const std::string& path) {
  if (!IsOS(&fs)) return true;
  auto abs_root = internal::AbsFromCwd(root);
  auto abs_path = AgainstRoot(root, path);
  // A location that cannot be worked out counts as outside, here and after resolving.
  if (!abs_root || !abs_path) return false;
  // Both sides are resolved, since the root may itself be reached through a link.
  auto real_root = internal::ResolveExisting(*abs_root);
  auto real_path = internal::ResolveExisting(*abs_path);
  if (!real_root || !real_path) return false;
  return Within(*real_path, *real_root);
}

Result<std::string> ReadFileAuto(FileSystem& fs, const std::string& root, const std::string& path,
                                 Outside outside) {
  auto route = Route(fs, root, path, outside);
  if (!route) return Fail(route.error());
  // The plain disk is needed here: a root-bound fs would map the outside path back under its root.
  if (*route) return base::ReadFile(*base::NewOsFs(), **route);
  return base::ReadFile(fs, path);
}

Result<void> WriteFileAuto(FileSystem& fs, const std::string& root, const std::string& path,
                           std::string_view data, uint32_t perm, Outside outside) {
  auto route = Route(fs, root, path, outside);
  if (!route) return Fail(route.error());
  if (*route) return base::WriteFile(*base::NewOsFs(), **route, data, perm);
  return base::WriteFile(fs, path, data, perm);
}

Result<void> WriteFileAutoFrom(FileSystem& fs, const std::string& root, const std::string& path, uint32_t perm,
                               Outside outside, const PieceProducer& produce) {
  auto route = Route(fs, root, path, outside);
  if (!route) return Fail(route.error());
  std::shared_ptr<FileSystem> os;
  // Holds the plain disk alive for as long as target refers to it.
  if (*route) os = base::NewOsFs();
  FileSystem& target = os ? *os : fs;
  // The file is truncated before the first piece is made, so a producer that fails leaves what it
  // had written so far.
  auto file = target.OpenFile(os ? **route : path, base::kOpenWrite | base::kOpenCreate | base::kOpenTruncate, perm);
  if (!file) return Fail(file.error());
  auto written = produce([&file](std::string_view piece) -> Result<void> {
    if (auto n = (*file)->Write(piece); !n) return Fail(n.error());
    return base::Ok();
  });
  // Closed even when the producer failed. Its error comes first; a failed close is reported when
  // the pieces went well.
  auto closed = (*file)->Close();
  if (!written) return written;
  return closed;
}

Result<void> MkdirAllAuto(FileSystem& fs, const std::string& root, const std::string& path,
                          uint32_t perm, Outside outside) {
  auto route = Route(fs, root, path, outside);
  if (!route) return Fail(route.error());
  if (*route) return base::NewOsFs()->MkdirAll(**route, perm);
  return fs.MkdirAll(path, perm);
}

Result<std::string> ReadFile(FileSystem& fs, const std::string& path) {
  return base::ReadFile(fs, path);
}

Result<void> WriteFile(FileSystem& fs, const std::string& path, std::string_view data,
                       uint32_t perm) {
  return base::WriteFile(fs, path, data, perm);
}

std::string Join(std::initializer_list<std::string_view> parts) { return base::PathJoin(parts); }
std::string Clean(std::string_view path) { return base::PathClean(path); }
bool IsAbs(std::string_view path) { return base::PathIsAbs(path); }

std::optional<std::string> RealLocation(const std::string& abs) { return internal::ResolveExisting(abs); }

}  // namespace vorlan::agentfs
