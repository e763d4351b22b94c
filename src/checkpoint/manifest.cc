// checkpoints.json: the whole history, written as Go's json.MarshalIndent
// writes it (two blanks, "<" ">" "&" escaped, no final newline) and read
// back with Go's decoding rules (unknown keys ignored, null as the zero
// value, a wrong type fails the whole file).
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/json.h"
#include "base/record_codec.h"
#include "checkpoint/internal.h"
#include "checkpoint/manager.h"

namespace vorlan::checkpoint {
namespace {

// The optional keys are left out when their field is zero, false or empty, and decodeEntry gives a
// missing key that same default, so a round trip loses nothing. A new optional field needs a
// matching read there.
base::OrderedJson entryJSON(const Checkpoint& c) {
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = c.ID;
  j["commit_hash"] = c.CommitHash;
  j["patch_file"] = c.PatchFile;
  // Starting from an empty array makes a checkpoint without files write "files" as [], so the key
  // is there in each entry.
  j["files"] = base::OrderedJson::array();
  for (const auto& f : c.Files) j["files"].push_back(f);
  j["timestamp"] = base::FormatRFC3339Nano(c.Timestamp, false);
  j["turn"] = c.Turn;
  j["message"] = c.Message;
  if (c.LinesAdded != 0) j["lines_added"] = c.LinesAdded;
  if (c.LinesRemoved != 0) j["lines_removed"] = c.LinesRemoved;
  if (c.Reverted) j["reverted"] = true;
  // The key is older than its meaning: it held only untracked files once.
  if (!c.UncommittedBefore.empty()) j["untracked_before"] = c.UncommittedBefore;
  if (!c.AbsentBefore.empty()) j["absent_before"] = c.AbsentBefore;
  // Modes go out as plain JSON numbers, so they read as decimal in the file: 0644 is written as
  // 420. An empty map writes no key.
  for (auto [key, modes] : {std::pair{"modes_before", &c.ModesBefore}, std::pair{"modes_after", &c.ModesAfter}}) {
    if (modes->empty()) continue;
    base::OrderedJson m = base::OrderedJson::object();
    for (const auto& [path, bits] : *modes) m[path] = bits;
    j[key] = std::move(m);
  }
  if (c.Interrupted) j["interrupted"] = true;
  if (!c.KeptOutside.empty()) {
    base::OrderedJson m = base::OrderedJson::object();
    for (const auto& [path, why] : c.KeptOutside) m[path] = why;
    j["kept_outside"] = std::move(m);
  }
  if (!c.AbsentAfter.empty()) j["absent_after"] = c.AbsentAfter;
  if (!c.NotKept.empty()) j["not_kept"] = c.NotKept;
  if (!c.KeptAside.empty()) j["kept_aside"] = c.KeptAside;
  return j;
}

// The manifest's errors have always named the key alone, without its type.
base::Error fieldError(const base::Json& v, const char* key) {
  return base::UnmarshalError(base::GoJSONKind(v), fmt::format("field {}", key));
}

// A missing or null key returns success and leaves the target untouched, so the caller must pass
// in a value that already holds the default. The other readers below follow the same rule.
base::Result<void> readString(const base::Json& j, const char* key, std::string& into) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_string())
    return base::Fail(fieldError(*it, key));
  into = it->get<std::string>();
  return base::Ok();
}

// A number written with a fraction, such as 3.0, is parsed as floating point and so refused, even
// though its value is whole.
base::Result<void> readInt(const base::Json& j, const char* key, int64_t& into) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_number_integer())
    return base::Fail(fieldError(*it, key));
  into = it->get<int64_t>();
  return base::Ok();
}

base::Result<void> readStrings(const base::Json& j, const char* key,
                               std::vector<std::string>& into) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_array())
    return base::Fail(fieldError(*it, key));
  // Strings are appended as they are checked, so a bad element leaves the earlier ones in the
  // target. That does no harm here, because decodeEntry drops the whole checkpoint on an error.
  for (const auto& s : *it) {
    if (!s.is_string())
      return base::Fail(fieldError(s, key));
    into.push_back(s.get<std::string>());
  }
  return base::Ok();
}

// Permission bits by path.
base::Result<void> readModes(const base::Json& j, const char* key, std::map<std::string, uint32_t>& into) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_object())
    return base::Fail(fieldError(*it, key));
  for (const auto& [path, bits] : it->items()) {
    // The range is checked on the 64-bit value before it is narrowed, so the cast cannot lose
    // bits. 07777 is 4095: 420 passes, while 4096, -1 and "420" fail.
    if (!bits.is_number_unsigned() || bits.get<uint64_t>() > 07777)
      return base::Fail(fieldError(bits, key));
    into[path] = static_cast<uint32_t>(bits.get<uint64_t>());
  }
  return base::Ok();
}

base::Result<Checkpoint> decodeEntry(const base::Json& j) {
  if (!j.is_object())
    return base::Fail(base::UnmarshalError(base::GoJSONKind(j), "a checkpoint"));
  Checkpoint c;
  std::string stamp;
  // The braced list is built in full before the loop looks at it, so each read runs even after one
  // has failed. The error returned is the first in this list's order, whatever the order of keys
  // in the file.
  for (auto r : {readString(j, "id", c.ID), readString(j, "commit_hash", c.CommitHash),
                 readString(j, "patch_file", c.PatchFile), readStrings(j, "files", c.Files),
                 readString(j, "timestamp", stamp), readInt(j, "turn", c.Turn),
                 readString(j, "message", c.Message), readInt(j, "lines_added", c.LinesAdded),
                 readInt(j, "lines_removed", c.LinesRemoved),
                 readStrings(j, "untracked_before", c.UncommittedBefore),
                 readStrings(j, "absent_before", c.AbsentBefore), readModes(j, "modes_before", c.ModesBefore),
                 readModes(j, "modes_after", c.ModesAfter), readStrings(j, "absent_after", c.AbsentAfter),
                 readStrings(j, "not_kept", c.NotKept), readString(j, "kept_aside", c.KeptAside)}) {
    if (!r) return base::Fail(r.error());
  }
  // This map holds text rather than mode bits, so readModes cannot serve it; the rule for missing
  // and null is the same.
  if (auto it = j.find("kept_outside"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(fieldError(*it, "kept_outside"));
    for (const auto& [path, why] : it->items()) {
      if (!why.is_string()) return base::Fail(fieldError(why, "kept_outside"));
      c.KeptOutside[path] = why.get<std::string>();
    }
  }
  for (auto [key, flag] : {std::pair{"reverted", &c.Reverted}, std::pair{"interrupted", &c.Interrupted}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_boolean()) return base::Fail(fieldError(*it, key));
    *flag = it->get<bool>();
  }
  // The stamp was read as plain text above and is parsed only now. A missing or empty one leaves
  // Timestamp at its default, but text that does not parse fails the entry.
  if (!stamp.empty()) {
    auto t = base::ParseRFC3339(stamp);
    if (!t) return base::Fail(t.error());
    c.Timestamp = *t;
  }
  return c;
}

}  // namespace

// Writes in place, unlike saveToDisk: an existing file is emptied on opening, so a failure part
// way leaves it short.
base::Result<void> writeFile(const std::string& path, std::string_view data, uint32_t perm) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  // The mode given to open counts only for a new file and is cut by the umask, so fchmod sets it
  // outright. With umask 077, 0644 would otherwise become 0600.
  base::Result<void> wrote = ::fchmod(fd, perm) == 0 ? base::WriteAll(fd, data, path)
                                                     : base::Fail(base::Error::FromErrno(errno, "write", path));
  // close can report a write error that came late, so its result counts too, but it must not
  // replace an earlier error. It runs on the failure path as well, so the descriptor does not
  // leak.
  if (::close(fd) != 0 && wrote) wrote = base::Fail(base::Error::FromErrno(errno, "write", path));
  return wrote;
}

std::string MarshalManifest(const std::vector<Checkpoint>& history) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& c : history) list.push_back(entryJSON(c));
  base::OrderedJson doc = base::OrderedJson::object();
  doc["checkpoints"] = std::move(list);
  base::GoJSONOptions opts;
  opts.indent = "  ";
  // Only NaN fails, and no field here holds a float.
  return base::MarshalGo(doc, opts).value_or("{}");
}

base::Result<std::vector<Checkpoint>> UnmarshalManifest(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object())
    return base::Fail(base::UnmarshalError(base::GoJSONKind(*doc), "a manifest"));
  std::vector<Checkpoint> out;
  auto it = doc->find("checkpoints");
  // A manifest without the key, such as {}, is an empty history and not an error.
  if (it == doc->end() || it->is_null()) return out;
  if (!it->is_array())
    return base::Fail(fieldError(*it, "checkpoints"));
  // Order in the file becomes order in the history. One bad entry fails the whole read, and the
  // entries decoded before it are thrown away.
  for (const auto& e : *it) {
    auto c = decodeEntry(e);
    if (!c) return base::Fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

// ReadSessionManifest spells out this same folder for itself, so the two must change together.
std::string Manager::CheckpointsDir() const { return sessionDir + "/checkpoints"; }

// The manifest is replaced whole through a temporary file, so a crash while
// saving leaves the previous history rather than a torn file.
base::Result<void> Manager::saveToDisk() const {
  const std::string dir = CheckpointsDir();
  if (auto r = base::MkdirAll(dir, 0755); !r) return r;
  return base::WriteFileAtomic(dir + "/checkpoints.json", MarshalManifest(history), 0644);
}

// Needs only the session folder, so a history can be read without a Manager. A failed read comes
// back as an error and is not taken for an empty history.
base::Result<std::vector<Checkpoint>> ReadSessionManifest(const std::string& sessionDir) {
  const std::string path = sessionDir + "/checkpoints/checkpoints.json";
  auto text = base::ReadWholeFile(path);
  if (!text) return base::Fail(text.error());
  return UnmarshalManifest(*text);
}

base::Result<void> Manager::loadFromDisk() {
  // The list is decoded into a local first, so a failed load leaves the current history as it was.
  auto list = ReadSessionManifest(sessionDir);
  if (!list) return base::Fail(list.error());
  history = std::move(*list);
  return base::Ok();
}

}  // namespace vorlan::checkpoint
