/*
 * Lists, finds, renames and deletes stored sessions by way of the index. An operation on the index
 * resolves the home folder, takes IndexLock, reads the index and acts on it; rename and delete
 * then write it back with the lock still held. Both change the session folder first and the index
 * last, so a failure in the folder leaves the index file's entry as it was. LoadMetadata stands
 * apart: it reads one folder's file and takes no lock, which is why the rename calls it under
 * MetadataLock.
 */
#include <filesystem>

#include "agentfs/agentfs.h"
#include "base/file_io.h"
#include "base/gostr.h"
#include "telemetry/sessionpersist/internal.h"

namespace vorlan::telemetry::sessionpersist {

using base::Error;
using base::Fail;
using base::Result;

namespace {

const Error kHomeNotFound("vorlan home not found");

// Trims the stored id only, so id must come in trimmed already. With duplicate ids the first entry
// in file order wins.
std::vector<IndexEntry>::iterator findTrimmed(std::vector<IndexEntry>& entries, const std::string& id) {
  return std::find_if(entries.begin(), entries.end(),
                      [&](const IndexEntry& e) { return base::TrimSpace(e.SessionID) == id; });
}

// The real location of path when it names a session folder of id: strictly
// inside <home>/sessions once links are resolved, and called id.
std::optional<std::string> sessionFolder(const std::string& home, const std::string& path, const std::string& id) {
  // The id is joined to nothing here, but one such as "a/b" could never equal the last component
  // compared below, and a relative path would depend on the working folder.
  if (!isOnePathComponent(id) || !base::PathIsAbs(path)) return std::nullopt;
  auto abs = agentfs::RealLocation(base::PathClean(path));
  auto root = agentfs::RealLocation(base::PathJoin({home, "sessions"}));
  if (!abs || !root) return std::nullopt;
  // A bare prefix test is not enough. With root "/h/sessions" (11 characters),
  // "/h/sessions-old/s1" shares the prefix but has '-' at index 11 and is refused; "/h/sessions"
  // itself fails on size, so the whole store can't be taken for one session.
  if (abs->size() <= root->size() + 1 || abs->compare(0, root->size(), *root) != 0 || (*abs)[root->size()] != '/') {
    return std::nullopt;
  }
  // Compared after links are resolved, so a link named id that leads to another session's folder
  // is refused too.
  if (base::PathBase(*abs) != id) return std::nullopt;
  return abs;
}

}  // namespace

Result<SessionList> ListSessions() {
  const std::string home = homeDir();
  if (home.empty()) return Fail(kHomeNotFound);
  IndexLock lock(home);
  auto index = readIndexLocked(home);
  if (!index) {
    if (index.error().Is(base::kNotExist)) return SessionList{};
    return Fail(index.error());
  }
  return SessionList{std::move(index->entries), std::move(index->skipped)};
}

std::string LookupSessionDir(std::string_view sessionID) {
  const std::string id = base::TrimSpace(sessionID);
  const std::string home = homeDir();
  if (id.empty() || home.empty()) return {};
  IndexLock lock(home);
  auto index = readIndexLocked(home);
  // Read errors and unknown ids both come back as an empty string, so a caller can't tell them
  // apart.
  if (!index) return {};
  auto it = findTrimmed(index->entries, id);
  return it == index->entries.end() ? "" : base::TrimSpace(it->Path);
}

Result<Metadata> LoadMetadata(std::string_view sessionDir) {
  // Only this test trims; the path is joined from sessionDir as given, so the caller passes it
  // without stray spaces.
  if (base::TrimSpace(sessionDir).empty()) return Fail("session dir is empty");
  const std::string path = base::PathJoin({sessionDir, kMetadataFile});
  auto text = base::ReadWholeFile(path);
  if (!text) return Fail(text.error());
  return decodeMetadata(*text, path);
}

Result<std::string> UpdateSessionTitle(std::string_view sessionID, std::string_view title) {
  const std::string id = base::TrimSpace(sessionID);
  const std::string newTitle = base::TrimSpace(title);
  if (id.empty()) return Fail("session id is required");
  if (newTitle.empty()) return Fail("title cannot be empty");
  const std::string home = homeDir();
  if (home.empty()) return Fail(kHomeNotFound);

  // The whole rename holds the index lock, so a save between our read of the
  // entry and our write of it cannot be lost.
  IndexLock lock(home);
  auto index = readIndexLocked(home);
  if (!index) {
    if (index.error().Is(base::kNotExist)) return Fail("session not found: {}", id);
    return Fail(index.error());
  }
  auto it = findTrimmed(index->entries, id);
  if (it == index->entries.end()) return Fail("session not found: {}", id);
  const std::string dir = base::TrimSpace(it->Path);
  if (dir.empty()) return Fail("session path not found: {}", id);

  {
    MetadataLock metaLock(dir);
    // Read again under the lock, so the write below carries over whatever another writer has just
    // stored in the other fields.
    auto meta = LoadMetadata(dir);
    if (!meta) return Fail(meta.error());
    meta->Title = newTitle;
    if (auto w = writeFileAtomic(base::PathJoin({dir, kMetadataFile}), encodeMetadata(*meta), kFileMode); !w) {
      return Fail(w.error());
    }
  }
  it->Title = newTitle;
  // Reached only once metadata.toml holds the new title; any earlier failure returns with the
  // index file unchanged.
  if (auto w = writeIndexLocked(home, std::move(*index), true); !w) return Fail(w.error());
  return newTitle;
}

Result<void> DeleteSession(std::string_view sessionID) {
  const std::string id = base::TrimSpace(sessionID);
  if (id.empty()) return Fail("session id is required");
  const std::string home = homeDir();
  if (home.empty()) return Fail(kHomeNotFound);

  IndexLock lock(home);
  auto index = readIndexLocked(home);
  if (!index) {
    if (index.error().Is(base::kNotExist)) return Fail("session not found: {}", id);
    return Fail(index.error());
  }
  auto it = findTrimmed(index->entries, id);
  if (it == index->entries.end()) return Fail("session not found: {}", id);

  const std::string path = base::TrimSpace(it->Path);
  // An entry with no path has no folder to remove, so only the entry goes.
  if (!path.empty()) {
    auto folder = sessionFolder(home, path, id);
    if (!folder) return Fail("refusing to delete {}: not a session folder", path);
    std::error_code ec;
    std::filesystem::remove_all(*folder, ec);
    // Returning before the erase keeps the entry, so a folder removed only in part can still be
    // found and deleted again.
    if (ec) return Fail(Error::FromErrno(ec.value(), "remove", *folder));
  }
  index->entries.erase(it);
  return writeIndexLocked(home, std::move(*index), false);
}

}  // namespace vorlan::telemetry::sessionpersist
