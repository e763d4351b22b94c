// sessions.json: reading, the lock around every read-modify-write, and the
// rebuild of an index that no longer parses.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "base/file_io.h"
#include "base/gostr.h"
#include "base/record_codec.h"
#include "llog/llog.h"
#include "telemetry/sessionpersist/internal.h"

namespace vorlan::telemetry::sessionpersist {

using base::Error;
using base::Fail;
using base::Json;
using base::Result;

namespace {

// One process-wide mutex: flock does not order the threads of one process
// that share an open file, and each lock here opens its own descriptor.
std::mutex& processIndexMutex() {
  static std::mutex mu;
  return mu;
}

// The key is written without escaping, so it must be a plain literal with no quotes or
// backslashes.
void appendKey(std::string& out, const char* key) {
  out += '"';
  out += key;
  out += "\":";
}

void appendString(std::string& out, const char* key, const std::string& v) {
  appendKey(out, key);
  base::AppendGoJSONString(out, v);
}

// Keys come in a fixed order and empty optional ones are left out, so equal entries give equal
// bytes. replaceFileUnlessSame relies on that to skip a write that changes nothing.
std::string encodeEntry(const IndexEntry& e) {
  std::string out = "{";
  appendString(out, "session_id", e.SessionID);
  if (!e.Title.empty()) {
    out += ',';
    appendString(out, "title", e.Title);
  }
  out += ',';
  appendString(out, "cwd", e.CWD);
  out += ',';
  appendString(out, "date", e.Date);
  out += ',';
  appendString(out, "path", e.Path);
  if (e.EndUnix != 0) {
    out += ',';
    appendKey(out, "end_unix");
    out += fmt::format("{}", e.EndUnix);
  }
  if (!e.Branch.empty()) {
    out += ',';
    appendString(out, "branch", e.Branch);
  }
  if (!e.Submitter.empty()) {
    out += ',';
    appendString(out, "submitter", e.Submitter);
  }
  out += '}';
  return out;
}

// One element of "sessions", read as Go's decoder reads the entry record:
// unknown keys ignored, null leaves the zero value, any other mismatch fails.
Result<IndexEntry> decodeEntry(const Json& v) {
  if (!v.is_object()) return Fail(base::UnmarshalError(base::GoJSONKind(v), "an index entry"));
  IndexEntry e;
  // The pointers lead into e, so the loop fills the entry directly; a mismatch returns an error
  // and the half-filled entry is dropped.
  const std::pair<const char*, std::string*> strings[] = {
      {"session_id", &e.SessionID}, {"title", &e.Title},   {"cwd", &e.CWD},
      {"date", &e.Date},            {"path", &e.Path},     {"branch", &e.Branch},
      {"submitter", &e.Submitter},
  };
  for (const auto& [key, field] : strings) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return Fail(
          base::UnmarshalError(base::GoJSONKind(*it), fmt::format("index entry field {} of type string", key)));
    }
    *field = it->get<std::string>();
  }
  if (auto it = v.find("end_unix"); it != v.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      e.EndUnix = it->get<int64_t>();
    } else if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(INT64_MAX)) {
      e.EndUnix = static_cast<int64_t>(it->get<uint64_t>());
    } else {
      return Fail(base::UnmarshalError(base::GoJSONKind(*it), "index entry field end_unix of type int64"));
    }
  }
  return e;
}

// When damaged is set, file is not to be used. A single bad element does not set it; that one is
// recorded inside file.
struct Parsed {
  IndexFile file;
  std::optional<Error> damaged;  // the whole file is unusable
};

Parsed parseIndex(std::string_view text) {
  Parsed p;
  auto doc = base::ParseJSON(text);
  if (!doc) {
    p.damaged = doc.error();
    return p;
  }
  if (!doc->is_object()) {
    p.damaged = base::UnmarshalError(base::GoJSONKind(*doc), "the session index");
    return p;
  }
  auto it = doc->find("sessions");
  // An object without a session list is a valid empty index, so "{}" gives no entries, while "[]"
  // or a number under "sessions" is damage and leads to a rebuild.
  if (it == doc->end() || it->is_null()) return p;
  if (!it->is_array()) {
    p.damaged = base::UnmarshalError(base::GoJSONKind(*it), "the session list");
    return p;
  }
  for (size_t i = 0; i < it->size(); ++i) {
    const Json& element = (*it)[i];
    auto entry = decodeEntry(element);
    if (entry) {
      p.file.entries.push_back(std::move(*entry));
      continue;
    }
    // For the list [{"session_id":"a"},7], the first element becomes an entry, "7" is kept here as
    // text, and skipped gets an error naming entry 1.
    p.file.undecodable.push_back(base::DumpJSON(element));
    Error err = Error::Wrapped(fmt::format("session index entry {}: {}", i, entry.error().Message()), entry.error());
    llog::Infof("[sessionpersist] skipping {}", err.Message());
    p.file.skipped.push_back(std::move(err));
  }
  return p;
}

// The session folders' metadata, for an index that has to be rebuilt.
void rebuildFromFolders(const std::string& home, IndexFile& out) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(home) / "sessions";
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  // sessions/YYYY/MM/DD/<id>: the folders four levels down are sessions.
  std::vector<fs::path> level{root};
  // Depth 0 turns the root into the years, 1 into months, 2 into days and 3 into session folders.
  // Plain files and symlinks are dropped at each level, so a link cannot lead the walk out of the
  // tree or round in a loop.
  for (int depth = 0; depth < 4; ++depth) {
    std::vector<fs::path> next;
    for (const auto& dir : level) {
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) next.push_back(it->path());
      }
      // An error ends the listing of one folder only; left set, it would stop the loop over the
      // next folder before its first step.
      ec.clear();
    }
    // Directory listings have no set order. Sorting makes entries that later tie in
    // sortIndexEntries come out the same on each rebuild.
    std::sort(next.begin(), next.end());
    level = std::move(next);
  }
  for (const auto& dir : level) {
    auto m = LoadMetadata(dir.string());
    if (!m || base::TrimSpace(m->SessionID).empty()) {
      Error err = m ? Error(fmt::format("rebuild index: {}: no session id", dir.string()))
                    : Error(fmt::format("rebuild index: {}", dir.string()), m.error());
      llog::Infof("[sessionpersist] skipping {}", err.Message());
      out.skipped.push_back(std::move(err));
      continue;
    }
    // Branch and Submitter are not filled in, so a rebuilt entry is written without those keys.
    IndexEntry e;
    e.SessionID = m->SessionID;
    e.Title = m->Title;
    e.CWD = m->CWD;
    e.Date = m->TimeStarted ? zonedDate(*m->TimeStarted) : "";
    e.Path = dir.string();
    if (m->TimeEnded) {
      e.EndUnix = std::chrono::floor<std::chrono::seconds>(m->TimeEnded->At.time_since_epoch()).count();
    }
    out.entries.push_back(std::move(e));
  }
}

// Moves the damaged file to a name of its own; never over an earlier one.
Result<std::string> keepAside(const std::string& indexPath) {
  const int64_t now =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (int n = 0; n < 100; ++n) {
    // At second 1000 the first copy ends in ".damaged-1000", the next in ".damaged-1000.1", and so
    // on up to ".99".
    std::string aside = fmt::format("{}.damaged-{}", indexPath, now);
    if (n > 0) aside += fmt::format(".{}", n);
    // link fails on a taken name where rename would replace it. A stop between link and unlink
    // leaves the file under both names and loses nothing.
    if (::link(indexPath.c_str(), aside.c_str()) == 0) {
      ::unlink(indexPath.c_str());
      return aside;
    }
    if (errno != EEXIST) return Fail(Error::FromErrno(errno, "link", aside));
  }
  return Fail(Error::Format("keep damaged index {}: too many earlier copies", indexPath));
}

}  // namespace

// Ends of 50, 0 and 90 come out as 90, 50, 0, so entries with no end time follow those that ended
// after the epoch. Dates compare as text, which is time order for "YYYY-MM-DD".
void sortIndexEntries(std::vector<IndexEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const IndexEntry& a, const IndexEntry& b) {
    if (a.EndUnix != b.EndUnix) return a.EndUnix > b.EndUnix;
    return a.Date > b.Date;
  });
}

// The kept texts are copied in as they are, so each must be valid JSON. They follow the entries,
// whatever their place was before: no entries and a kept "7" give {"sessions":[7]}.
std::string encodeIndex(const std::vector<IndexEntry>& entries, const std::vector<std::string>& kept) {
  std::string out = "{\"sessions\":[";
  bool first = true;
  for (const auto& e : entries) {
    if (!first) out += ',';
    first = false;
    out += encodeEntry(e);
  }
  for (const auto& raw : kept) {
    if (!first) out += ',';
    first = false;
    out += raw;
  }
  out += "]}";
  return out;
}

// Takes the mutex first, then the file lock. A second IndexLock on the same thread would block for
// good, so the functions ending in Locked leave locking to their caller. The lock has its own file
// because sessions.json is replaced by rename, and a lock on it would stay with the old file.
IndexLock::IndexLock(const std::string& home) {
  processIndexMutex().lock();
  (void)base::MkdirAll(home, kDirMode);
  std::string path = base::PathJoin({home, std::string(kIndexFile) + ".lock"});
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
  // Without the lock file the process mutex still orders this process.
  if (fd_ >= 0) {
    // A signal can interrupt the wait, which is then taken up again.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

IndexLock::~IndexLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  // Released last, so the next thread here finds the file lock already given up by this one.
  processIndexMutex().unlock();
}

Result<IndexFile> readIndexLocked(const std::string& home) {
  const std::string path = base::PathJoin({home, kIndexFile});
  auto text = base::ReadWholeFile(path);
  // The read error is passed on as it is, so that updateIndex can tell a missing file from one it
  // could not read.
  if (!text) return Fail(text.error());
  Parsed p = parseIndex(*text);
  if (!p.damaged) return std::move(p.file);

  // The damaged file is moved away before anything is written under its name. If that fails, the
  // read fails too and no rebuild is tried.
  auto aside = keepAside(path);
  if (!aside) return Fail(Error("keep damaged session index", aside.error()));
  IndexFile rebuilt;
  rebuilt.skipped.push_back(Error::Wrapped(
      fmt::format("session index {} did not parse and was kept as {}: {}", path, *aside, p.damaged->Message()),
      *p.damaged));
  llog::Infof("[sessionpersist] {}", rebuilt.skipped.back().Message());
  rebuildFromFolders(home, rebuilt);
  // Sorted here, not in the write, because writeIndexLocked sorts only its own copy and the caller
  // should get the order that is on disk.
  sortIndexEntries(rebuilt.entries);
  if (auto w = writeIndexLocked(home, rebuilt, false); !w) return Fail(w.error());
  return rebuilt;
}

Result<void> writeIndexLocked(const std::string& home, IndexFile index, bool sort) {
  if (sort) sortIndexEntries(index.entries);
  return replaceFileUnlessSame(base::PathJoin({home, kIndexFile}), encodeIndex(index.entries, index.undecodable),
                               kFileMode);
}

Result<void> updateIndex(const std::string& indexPath, const IndexEntry& entry) {
  // Only the folder of indexPath is used; the reads and writes below add kIndexFile to it, so the
  // path must name that file.
  const std::string home = base::PathDir(indexPath);
  // Held from the read to the write. Otherwise two savers could read the same index, and the later
  // write would drop the other's entry.
  IndexLock lock(home);
  IndexFile index;
  if (auto read = readIndexLocked(home); read) {
    index = std::move(*read);
  } else if (!read.error().Is(base::kNotExist)) {
    return Fail(read.error());
  }
  auto it = std::find_if(index.entries.begin(), index.entries.end(),
                         [&](const IndexEntry& e) { return e.SessionID == entry.SessionID; });
  if (it != index.entries.end()) {
    *it = entry;
  } else {
    // The place matters only for ties: the sort is stable, so a new entry lands after older ones
    // with the same end and date.
    index.entries.push_back(entry);
  }
  return writeIndexLocked(home, std::move(index), true);
}

}  // namespace vorlan::telemetry::sessionpersist
