// The snapshot file: a private cache, rebuilt whenever it does not decode.
//
// Layout (integers little-endian; a text is a u32 length and its bytes):
//   magic "vorlan-dupindex\n", u32 layout 1
//   u32 Version, i32 MinTokens, text Mode
//   u32 file count, then per file: text path, text content hash, i64 mtime, text format
//   u32 source count, then the source ids as texts (frames refer to them by index)
//   u32 format count, then per format: text format, u32 id count, then per id:
//     10 raw id bytes, u32 frame count, then per frame: u32 source index,
//     i32 start line, i32 start column, i32 end line, i32 end column
// and nothing after that.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/file_io.h"
#include "tools/duplicate/dupengine/internal.h"

namespace vorlan::tools::duplicate::dupengine {
namespace {

// A string_view made from a literal leaves out the closing zero byte, so exactly 16 bytes go into
// the file.
constexpr std::string_view kMagic = "vorlan-dupindex\n";
// The decoder accepts just this number. Change it together with the byte layout, or files in the
// older layout would be misread instead of rebuilt.
constexpr uint32_t kLayout = 1;

// Appends fields to one string. Integers are taken apart by shifts, so the bytes do not depend on
// the host: U32(258) gives 02 01 00 00.
class Writer {
 public:
  void U32(uint32_t v) {
    for (int i = 0; i < 4; i++) out_.push_back(static_cast<char>(v >> (8 * i)));
  }
  // The cast keeps the bit pattern, so -1 becomes four FF bytes and Reader::I32 turns them back
  // into -1.
  void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
  void I64(int64_t v) {
    const auto u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; i++) out_.push_back(static_cast<char>(u >> (8 * i)));
  }
  void Bytes(std::string_view b) { out_.append(b); }
  // The length in front lets a text hold any byte, including line breaks and zeros.
  void Text(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    out_.append(s);
  }
  // Moves the buffer out, so this is the last call on a Writer.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Takes fields off the front of a view and returns false when too few bytes are left. It owns
// nothing: the input must outlive the Reader and the views that Bytes hands out. After a false
// result the position may lie inside a field, so callers give up rather than read on.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool U32(uint32_t* v) {
    if (in_.size() < 4) return false;
    *v = 0;
    // The inner cast to uint8_t matters where char is signed: byte 0x80 would otherwise widen to
    // 0xFFFFFF80 and set the higher bytes as well.
    for (int i = 0; i < 4; i++)
      *v |= static_cast<uint32_t>(static_cast<uint8_t>(in_[i])) << (8 * i);
    in_.remove_prefix(4);
    return true;
  }
  bool I32(int32_t* v) {
    uint32_t u;
    if (!U32(&u)) return false;
    *v = static_cast<int32_t>(u);
    return true;
  }
  bool I64(int64_t* v) {
    if (in_.size() < 8) return false;
    uint64_t u = 0;
    for (int i = 0; i < 8; i++) u |= static_cast<uint64_t>(static_cast<uint8_t>(in_[i])) << (8 * i);
    in_.remove_prefix(8);
    *v = static_cast<int64_t>(u);
    return true;
  }
  bool Bytes(size_t n, std::string_view* out) {
    if (in_.size() < n) return false;
    *out = in_.substr(0, n);
    in_.remove_prefix(n);
    return true;
  }
  bool Text(std::string* s) {
    uint32_t n;
    std::string_view b;
    // When the length reads but the bytes fall short, the length is already consumed.
    if (!U32(&n) || !Bytes(n, &b)) return false;
    s->assign(b);
    return true;
  }
  // A count of records of at least min_size bytes each that can still fit.
  bool Count(size_t min_size, uint32_t* n) {
    // Keeps a corrupt count from causing a huge allocation or a long loop. With 100 bytes left and
    // min_size 20, a count of 5 passes and 6 fails.
    return U32(n) && static_cast<uint64_t>(*n) * min_size <= in_.size();
  }
  bool AtEnd() const { return in_.empty(); }

 private:
  std::string_view in_;
};

// Closes and removes the temporary file unless released.
class TempFile {
 public:
  // Takes over both the descriptor and the name on disk; the destructor handles each of them
  // separately.
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the descriptor; the file stays until Release.
  int Close() {
    const int rc = ::close(fd_);
    // Reset even when close fails, so the destructor does not close a number that another open may
    // have been given since.
    fd_ = -1;
    return rc;
  }
  // An empty path turns off the unlink in the destructor.
  void Release() { path_.clear(); }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

// Walks the frames twice, because the source table stands before the frames in the file: the first
// walk numbers the distinct source ids, the second writes those numbers.
std::string encodeSnapshot(const IndexSnapshot& snap) {
  Writer w;
  w.Bytes(kMagic);
  w.U32(kLayout);
  w.U32(static_cast<uint32_t>(snap.Version));
  w.I32(snap.MinTokens);
  w.Text(snap.Mode);
  w.U32(static_cast<uint32_t>(snap.FileEntries.size()));
  for (const auto& [path, e] : snap.FileEntries) {
    w.Text(path);
    w.Text(e.ContentHash);
    w.I64(e.ModTimeUnix);
    w.Text(e.Format);
  }
  // The views point into snap, which must stay unchanged until the encoding is done. Sources a, b,
  // a in walking order are written as 0, 1, 0.
  std::unordered_map<std::string_view, uint32_t> source_index;
  std::vector<std::string_view> sources;
  for (const auto& [format, ids] : snap.Frames) {
    for (const auto& [id, list] : ids) {
      for (const SerializedFrame& f : list) {
        // The table size before the push is the index of the new id. For an id already known,
        // emplace changes nothing and returns false.
        if (source_index.emplace(f.SourceID, static_cast<uint32_t>(sources.size())).second)
          sources.push_back(f.SourceID);
      }
    }
  }
  w.U32(static_cast<uint32_t>(sources.size()));
  for (std::string_view s : sources) w.Text(s);
  w.U32(static_cast<uint32_t>(snap.Frames.size()));
  for (const auto& [format, ids] : snap.Frames) {
    w.Text(format);
    w.U32(static_cast<uint32_t>(ids.size()));
    for (const auto& [id, list] : ids) {
      // The id is written without a length, since its size is fixed; the decoder reads exactly 10
      // bytes.
      w.Bytes(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
      w.U32(static_cast<uint32_t>(list.size()));
      for (const SerializedFrame& f : list) {
        // The first walk has entered each source id, so at finds it.
        w.U32(source_index.at(f.SourceID));
        w.I32(f.StartLine);
        w.I32(f.StartCol);
        w.I32(f.EndLine);
        w.I32(f.EndCol);
      }
    }
  }
  return w.Take();
}

// Gives either a complete snapshot or an error, never a part of one. Texts and ids are copied out,
// so the result does not depend on bytes afterwards.
base::Result<IndexSnapshot> decodeSnapshot(std::string_view bytes) {
  Reader r(bytes);
  std::string_view magic;
  uint32_t layout = 0;
  // Magic and layout come first, because the position of each later field depends on the layout.
  if (!r.Bytes(kMagic.size(), &magic) || magic != kMagic) return base::Fail("not a snapshot file");
  if (!r.U32(&layout) || layout != kLayout)
    return base::Fail("snapshot layout {} is not {}", layout, kLayout);
  const base::Error truncated("snapshot file is truncated or corrupt");
  IndexSnapshot snap;
  uint32_t version = 0;
  int32_t min_tokens = 0;
  if (!r.U32(&version) || !r.I32(&min_tokens) || !r.Text(&snap.Mode)) return base::Fail(truncated);
  snap.Version = static_cast<int>(version);
  snap.MinTokens = min_tokens;
  uint32_t files = 0;
  // The smallest file entry takes 20 bytes: three empty texts of 4 bytes each and the 8-byte time.
  if (!r.Count(20, &files)) return base::Fail(truncated);
  for (uint32_t i = 0; i < files; i++) {
    std::string path;
    FileEntry e;
    if (!r.Text(&path) || !r.Text(&e.ContentHash) || !r.I64(&e.ModTimeUnix) || !r.Text(&e.Format)) {
      return base::Fail(truncated);
    }
    // If a path occurs twice, the later entry wins.
    snap.FileEntries.insert_or_assign(std::move(path), std::move(e));
  }
  uint32_t source_count = 0;
  if (!r.Count(4, &source_count)) return base::Fail(truncated);
  // Each source needs at least its 4-byte length, so this vector has at most a quarter as many
  // strings as there were bytes left.
  std::vector<std::string> sources(source_count);
  for (auto& s : sources) {
    if (!r.Text(&s)) return base::Fail(truncated);
  }
  uint32_t formats = 0;
  // An empty format name and an id count take 4 bytes each, hence 8.
  if (!r.Count(8, &formats)) return base::Fail(truncated);
  for (uint32_t i = 0; i < formats; i++) {
    std::string format;
    uint32_t ids = 0;
    // An id without frames takes 14 bytes: 10 for the id and 4 for the frame count.
    if (!r.Text(&format) || !r.Count(14, &ids)) return base::Fail(truncated);
    // Creates the entry even when the id count is 0, so a format without ids survives a round
    // trip.
    auto& by_id = snap.Frames[format];
    for (uint32_t k = 0; k < ids; k++) {
      std::string_view raw;
      uint32_t count = 0;
      // A frame is five 4-byte fields, hence 20, which also bounds the reserve below.
      if (!r.Bytes(10, &raw) || !r.Count(20, &count)) return base::Fail(truncated);
      FrameId id;
      std::memcpy(id.data(), raw.data(), id.size());
      auto& list = by_id[id];
      list.reserve(count);
      for (uint32_t m = 0; m < count; m++) {
        uint32_t src = 0;
        SerializedFrame f;
        // The bound on src must hold before it is used as an index into sources.
        if (!r.U32(&src) || src >= sources.size() || !r.I32(&f.StartLine) || !r.I32(&f.StartCol) ||
            !r.I32(&f.EndLine) || !r.I32(&f.EndCol)) {
          return base::Fail(truncated);
        }
        f.SourceID = sources[src];
        list.push_back(std::move(f));
      }
    }
  }
  // Left-over bytes mean that the counts and the content disagree, so the file is refused although
  // each record could be read.
  if (!r.AtEnd()) return base::Fail("snapshot file has bytes after its end");
  return snap;
}

// Writes a temporary file beside the target, syncs and closes it, then renames it over the target.
// A reader thus finds the old snapshot or the new one, not a half-written one. Each error return
// before the rename leaves the target as it was. The write step is a parameter, so callers can put
// another one in its place.
base::Result<void> saveSnapshotWith(const std::string& path, const IndexSnapshot& snapshot,
                                    const SnapshotWriter& write) {
  // "a/b" gives folder "a", "/b" gives "/", and "b" gives an empty folder, for which nothing is
  // created.
  const size_t slash = path.find_last_of('/');
  const std::string dir =
      slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
  if (!dir.empty()) {
    if (auto r = base::MkdirAll(dir, 0755); !r) return base::Fail(base::Error("create snapshot dir", r.error()));
  }
  // A name of its own, so that two writers never share a temporary file.
  std::string tmpl = path + ".tmp.XXXXXX";
  // mkstemp replaces the six X characters in place, so tmpl holds the real name afterwards.
  // Standing beside the target keeps the rename within one folder.
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0)
    return base::Fail(
        base::Error("create snapshot file", base::Error::FromErrno(errno, "open", tmpl)));
  // From here on an early return closes and removes the file. mkstemp creates it readable by its
  // owner alone, which the fchmod widens.
  TempFile tmp(fd, tmpl);
  ::fchmod(fd, 0644);
  if (auto r = write(tmp.fd(), encodeSnapshot(snapshot)); !r) {
    return base::Fail(base::Error("encode snapshot", r.error()));
  }
  // The content must reach the disk before the rename does, or a crash could leave the target name
  // on an incomplete file.
  if (::fsync(tmp.fd()) != 0) {
    return base::Fail(
        base::Error("close snapshot file", base::Error::FromErrno(errno, "fsync", tmp.path())));
  }
  if (tmp.Close() != 0) {
    return base::Fail(
        base::Error("close snapshot file", base::Error::FromErrno(errno, "close", tmp.path())));
  }
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) {
    return base::Fail(
        base::Error("rename snapshot", base::Error::FromErrno(errno, "rename", tmp.path())));
  }
  // Only after a successful rename, since until then the temporary file still has to be cleaned
  // up.
  tmp.Release();
  // The rename itself reaches the disk with the folder.
  const int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the new snapshot is already in place, so a failure here is not reported.
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return base::Ok();
}

base::Result<void> SaveSnapshot(const std::string& path, const IndexSnapshot& snapshot) {
  return saveSnapshotWith(path, snapshot,
                          [](int fd, std::string_view bytes) { return base::WriteAll(fd, bytes); });
}

base::Result<IndexSnapshot> LoadSnapshot(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A failed open is returned without the "decode snapshot" wrapper that read and decode errors
  // get.
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  auto bytes = base::ReadAll(fd, path);
  ::close(fd);
  if (!bytes) return base::Fail(base::Error("decode snapshot", bytes.error()));
  auto snap = decodeSnapshot(*bytes);
  if (!snap) return base::Fail(base::Error("decode snapshot", snap.error()));
  return snap;
}

}  // namespace vorlan::tools::duplicate::dupengine
