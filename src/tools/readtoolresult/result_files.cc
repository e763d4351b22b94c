// The whole results of cut tool calls, one file each in the session folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/hex.h"
#include "base/vfs.h"
#include "tools/readtoolresult/readtoolresult.h"

namespace vorlan::tools::readtoolresult {
namespace {

// The file name of a call id: its SHA-256 in hex, so no id can name a path.
std::string resultFileName(const std::string& callID) {
  // 32 bytes, so the name has 64 hex digits whatever the length of the id, an empty one included.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(callID.data()), callID.size(), digest);
  return base::HexEncode(digest, sizeof digest);
}

// A result is kept compressed, in pieces of kPiece bytes each compressed on
// its own, so a page is read by inflating the pieces it spans:
//   "vtrz" 0 0 0 1 | u64 length | u32 piece size | u32 pieces |
//   u64 end of each compressed piece, from the first's start | the pieces
// (little-endian). Sessions of older versions keep the text as it is, in
// a file of the bare name; those are read as they are.
constexpr std::string_view kCompressedSuffix = ".zlib";
// The explicit length keeps the zero bytes; built from the bare literal, the view would end after
// "vtrz".
constexpr std::string_view kMagic{"vtrz\0\0\0\1", 8};
// Used for writing alone: the reader takes the piece size from the header, so files written with
// another value stay readable after a change here.
constexpr uint32_t kPiece = 256 * 1024;
constexpr size_t kHeader = 8 + 8 + 4 + 4;

// Writes the lowest byte first and drops whatever doesn't fit: 0x0102 in 4 bytes comes out as 02
// 01 00 00.
void putLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

uint64_t getLE(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  // Going through unsigned char matters: where char is signed, a byte of 0x80 or more would be
  // sign-extended and set all the higher bits of v. The caller sees to it that at + bytes lies
  // within in.
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return v;
}

base::Result<std::string> compressResult(std::string_view text) {
  // Rounds up: 262 144 bytes make one piece, 262 145 make two. An empty text makes none, and its
  // file is the 24-byte header alone.
  const size_t pieces = (text.size() + kPiece - 1) / kPiece;
  std::string head(kMagic);
  putLE(head, text.size(), 8);
  putLE(head, kPiece, 4);
  putLE(head, pieces, 4);
  std::string body;
  for (size_t i = 0; i < pieces; ++i) {
    const std::string_view piece = text.substr(i * kPiece, kPiece);
    // The worst case for this piece, so compress2 can't run out of room. The call then overwrites
    // size with the bytes really used, and body is cut back to that.
    uLongf size = compressBound(static_cast<uLong>(piece.size()));
    const size_t at = body.size();
    body.resize(at + size);
    if (compress2(reinterpret_cast<Bytef*>(body.data() + at), &size, reinterpret_cast<const Bytef*>(piece.data()),
                  static_cast<uLong>(piece.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
      return base::Fail("compress the tool result");
    }
    body.resize(at + size);
    // Stores where the piece ends within body. A piece starts where the one before it ends, so
    // with ends 900 and 1700 the second piece is bytes 900 to 1699.
    putLE(head, body.size(), 8);
  }
  return head + body;
}

// Fills out with exactly n bytes or fails. pread may deliver less than asked, so it is repeated
// from where it stopped; a return of 0 means the file ended too early.
base::Result<void> preadExactly(int fd, std::string& out, size_t n, int64_t at, const std::string& path) {
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(at + static_cast<int64_t>(got)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Fail(base::Error::FromErrno(errno, "read", path));
    if (r == 0) return base::Fail("read {}: the file is cut short", path);
    got += static_cast<size_t>(r);
  }
  return base::Ok();
}

base::Result<StoredRange> readCompressed(int fd, const std::string& path, int64_t offset, int64_t length) {
  std::string head;
  if (auto r = preadExactly(fd, head, kHeader, 0, path); !r) return base::Fail(r.error());
  if (std::string_view(head).substr(0, kMagic.size()) != kMagic) return base::Fail("read {}: not a kept result", path);
  StoredRange out;
  const uint64_t total = getLE(head, 8, 8), piece = getLE(head, 16, 4), pieces = getLE(head, 20, 4);
  // The zero test has to come first, as the next one divides by piece. The limit of 2^40 bytes
  // keeps the later conversions to int64_t in range.
  if (piece == 0 || pieces != (total + piece - 1) / piece || total > (uint64_t{1} << 40)) {
    return base::Fail("read {}: a damaged kept result", path);
  }
  out.total = static_cast<int64_t>(total);
  if (offset < 0) offset = 0;
  // total is already set, so a caller asking past the end gets no bytes but still learns the
  // length.
  if (offset >= out.total || length <= 0) return out;
  // The length is capped at total before the addition; ReadResultFile passes the largest int64_t,
  // which would overflow if added to an offset above 0.
  const int64_t end = std::min(out.total, offset + std::min(length, out.total));
  std::string ends;
  if (auto r = preadExactly(fd, ends, pieces * 8, kHeader, path); !r) return base::Fail(r.error());
  const int64_t dataAt = static_cast<int64_t>(kHeader + pieces * 8);
  std::string packed, plain;
  // Starts at the piece holding offset and goes on while a piece begins before end. Offset 262 141
  // with 6 bytes has end 262 147 and so visits pieces 0 and 1.
  for (uint64_t i = static_cast<uint64_t>(offset) / piece; i * piece < static_cast<uint64_t>(end); ++i) {
    const uint64_t from = i == 0 ? 0 : getLE(ends, (i - 1) * 8, 8), to = getLE(ends, i * 8, 8);
    // The last piece may be shorter: of a text of 262 145 bytes, piece 1 holds a single byte.
    const uint64_t size = std::min<uint64_t>(piece, total - i * piece);
    // Checked before reading, because to - from sets how much memory packed takes; ends that run
    // backwards would wrap round to a huge size.
    if (to < from || to - from > compressBound(static_cast<uLong>(size))) {
      return base::Fail("read {}: a damaged kept result", path);
    }
    if (auto r = preadExactly(fd, packed, to - from, dataAt + static_cast<int64_t>(from), path); !r) {
      return base::Fail(r.error());
    }
    plain.resize(size);
    uLongf got = static_cast<uLongf>(size);
    if (uncompress(reinterpret_cast<Bytef*>(plain.data()), &got, reinterpret_cast<const Bytef*>(packed.data()),
                   static_cast<uLong>(packed.size())) != Z_OK ||
        got != size) {
      return base::Fail("read {}: a damaged kept result", path);
    }
    const int64_t start = static_cast<int64_t>(i * piece);
    // The part of this piece inside the range. For offset 262 141 and 6 bytes, piece 0 gives its
    // last three bytes and piece 1 its first three.
    const int64_t a = std::max(offset, start), b = std::min(end, start + static_cast<int64_t>(size));
    out.bytes.append(plain, static_cast<size_t>(a - start), static_cast<size_t>(b - a));
  }
  return out;
}

}  // namespace

std::string ResultsFolder(const std::string& sessionDir) {
  if (sessionDir.empty()) return "";
  return sessionDir + "/tool_results";
}

base::Result<void> SaveResult(const std::string& folder, const std::string& callID, std::string_view text) {
  if (folder.empty()) return base::Fail("no session folder for tool results");
  // Folders made here (the session folder too, when this comes first) are
  // 0700, as the session store makes them.
  if (auto made = base::NewOsFs()->MkdirAll(folder, 0700); !made) {
    return base::Fail(base::Error("keep the tool result", made.error()));
  }
  auto packed = compressResult(text);
  if (!packed) return base::Fail(base::Error("keep the tool result", packed.error()));
  const std::string path = folder + "/" + resultFileName(callID);
  // Written before the bare file is removed, so a failed write leaves the earlier result in place;
  // until the removal, readers find the compressed name first.
  if (auto w = base::WriteFileAtomic(path + std::string(kCompressedSuffix), *packed, 0600); !w) {
    return base::Fail(base::Error("keep the tool result", w.error()));
  }
  // An earlier result of the id kept as it was (an older version's) goes.
  ::unlink(path.c_str());
  return base::Ok();
}

bool HasResult(const std::string& folder, const std::string& callID) {
  if (folder.empty()) return false;
  const std::string path = folder + "/" + resultFileName(callID);
  struct stat st {};
  for (const std::string& p : {path + std::string(kCompressedSuffix), path}) {
    // lstat doesn't follow links, so a symbolic link under either name doesn't count as a result.
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

base::Result<StoredRange> ReadResult(const std::string& folder, const std::string& callID, int64_t offset,
                                     int64_t length) {
  if (folder.empty()) return base::Fail(base::kNotExist);
  const std::string path = folder + "/" + resultFileName(callID);
  const std::string compressed = path + std::string(kCompressedSuffix);
  // Opened without a check beforehand, and the open file is used for the complete read, so a
  // rename that replaces the result meanwhile can't mix two texts.
  if (const int fd = ::open(compressed.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); fd >= 0) {
    auto out = readCompressed(fd, compressed, offset, length);
    ::close(fd);
    return out;
  } else if (errno != ENOENT) {
    // Only a missing compressed file leads on to the bare name. Any other failure is reported,
    // since falling through could turn it into "not found".
    return base::Fail(base::Error::FromErrno(errno, "open", compressed));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return base::Fail(base::kNotExist);
    return base::Fail(base::Error::FromErrno(errno, "open", path));
  }
  auto file = base::FileFromFd(fd, path);
  auto info = file->Stat();
  if (!info) return base::Fail(info.error());
  StoredRange out;
  out.total = info->size;
  if (offset < 0) offset = 0;
  if (offset >= out.total || length <= 0) return out;
  // Here offset is below total and not negative, so the subtraction can't overflow and the size is
  // at least 1.
  out.bytes.resize(static_cast<size_t>(std::min(length, out.total - offset)));
  // Short only when a rename replaced the file meanwhile.
  auto got = file->ReadAt(out.bytes.data(), out.bytes.size(), offset);
  if (!got) return base::Fail(got.error());
  out.bytes.resize(*got);
  return out;
}

base::Result<std::string> ReadResultFile(const std::string& path) {
  // The suffix alone decides the form; any other name is returned just as the file holds it, with
  // no look at its content.
  if (!path.ends_with(kCompressedSuffix)) return base::ReadWholeFile(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  // The largest length stands for "to the end"; readCompressed cuts it down to the text's own.
  auto out = readCompressed(fd, path, 0, std::numeric_limits<int64_t>::max());
  ::close(fd);
  if (!out) return base::Fail(out.error());
  // Moves the text out of the local result, which saves a second copy of what may be a large
  // string.
  return std::move(out->bytes);
}

}  // namespace vorlan::tools::readtoolresult
