#include "agentfs/agentfs.h"
#include "base/gostr.h"

namespace vorlan::agentfs {

const Error kSkipDir("skip this directory");

namespace {

bool IsSkip(const Result<void>& r) { return !r && r.error().SameAs(kSkipDir); }

// Visits path and, unless told to skip, everything below it. A skip answer
// is passed up so the parent can move on to the next sibling.
Result<void> Visit(FileSystem& fs, const std::string& path, const DirEntry& entry,
                   const WalkDirFunc& visit) {
  if (auto r = visit(path, &entry, nullptr); !r) return r;
  if (!entry.IsDir()) return base::Ok();
  auto children = ReadDirEntries(fs, path);
  if (!children) return Fail(children.error());
  for (const auto& child : *children) {
    auto r = Visit(fs, base::PathJoin({path, child.name}), child, visit);
    if (!r && !IsSkip(r)) return r;
  }
  return base::Ok();
}

}  // namespace

Result<void> WalkDir(FileSystem& fs, const std::string& start, const WalkDirFunc& visit) {
  auto info = fs.Stat(start);
  Result<void> r;
  if (!info) {
    r = visit(start, nullptr, &info.error());
  } else {
    DirEntry entry{info->name, *info};
    r = Visit(fs, start, entry, visit);
  }
  if (IsSkip(r)) return base::Ok();
  return r;
}

}  // namespace vorlan::agentfs
