// read_file: a window of a text file's lines, an image as a data URI, or for
// a binary file a note of its kind and size, with a hex dump of a byte range
// when the query names one.

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/base64.h"
#include "base/gostr.h"
#include "base/utf8.h"
#include "pathpolicy/pathpolicy.h"
#include "tools/args.h"
#include "tools/error_text.h"
#include "tools/filesystem/binary_file.h"
#include "tools/filesystem/filesystem.h"

namespace vorlan::tools::filesystem {
namespace {

constexpr int64_t kDefaultWindowLines = 1500;
constexpr size_t kMaxContentBytes = 60000;
// A little under the 5MB that the refusal names.
constexpr int64_t kMaxImageBytes = 4980000;
constexpr size_t kReadChunk = 64 * 1024;
// A binary file's range is a byte range: at most this much a read, and this
// much when the range gives no usable end.
constexpr int64_t kMaxHexBytes = 4096;
constexpr int64_t kDefaultHexBytes = 256;

struct ReadFileArgs {
  std::string query;
  static constexpr auto kArgFields = std::make_tuple(Arg("query", &ReadFileArgs::query));
};

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Saturates instead of failing: a line number beyond the file is only an
// empty window.
int64_t Decimal(std::string_view digits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  for (char c : digits) {
    int d = c - '0';
    if (v > (kMax - d) / 10) return kMax;
    v = v * 10 + d;
  }
  return v;
}

std::string normalizeReadFilePath(std::string_view raw) {
  std::string s = base::TrimSpace(raw);
  constexpr std::string_view kQuotes = "`\"'";
  size_t b = s.find_first_not_of(kQuotes);
  if (b == std::string::npos) {
    s.clear();
  } else {
    s = s.substr(b, s.find_last_not_of(kQuotes) - b + 1);
  }
  if (s.starts_with('@')) s.erase(0, 1);
  return base::TrimSpace(s);
}

bool IsImageExtension(std::string_view ext) {
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".webp";
}

// From the last dot of the last path element, ASCII-lowered; "" without one.
std::string LowerExtension(const std::string& path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') {
      std::string ext = path.substr(i - 1);
      for (char& e : ext) {
        if (e >= 'A' && e <= 'Z') e = static_cast<char>(e - 'A' + 'a');
      }
      return ext;
    }
  }
  return "";
}

std::string MimeType(std::string_view ext) {
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  return "image/png";
}

base::Error NotFound(const std::string& path) {
  return base::Error(fmt::format("file not found: {}", QuoteArg(path)));
}

// A pipe, a device or a socket has no lines to count: a pipe would hold the
// read until a writer comes, a device like /dev/zero never ends. A folder
// is left to the read, which reports it as a folder.
bool NotReadableAsText(const base::FileInfo& info) { return !info.IsRegular() && !info.IsDir(); }

base::Error NotRegularFile(const std::string& path) {
  return base::Error(fmt::format("not a regular file: {}", QuoteArg(path)));
}

// Reads the file to its end in chunks, stopping when the call is cancelled.
template <class Sink>
Result<void> ReadFileChunks(const base::Context& ctx, base::File& file, std::string_view what, Sink&& sink) {
  std::string buf(kReadChunk, '\0');
  for (;;) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto n = file.Read(buf.data(), buf.size());
    if (!n) return base::Fail(base::Error(what, n.error()));
    if (*n == 0) return base::Ok();
    sink(std::string_view(buf.data(), *n));
  }
}

// Collects the window of a stream of bytes, counting every line.
//
// The file is the list of pieces between newlines, so it always has
// newlines + 1 lines and a trailing newline ends in an empty last line.
// Content takes whole lines while they fit under the byte cap; the first
// line that does not fit ends it, except that a first line longer than the
// whole cap is cut at a character boundary, so the model is never handed a
// window it was told about but not given.
class LineWindow {
 public:
  LineWindow(int64_t first, int64_t last) : first_(first), last_(last) {}

  void Feed(std::string_view chunk) {
    size_t pos = 0;
    while (pos < chunk.size()) {
      const char* nl =
          static_cast<const char*>(std::memchr(chunk.data() + pos, '\n', chunk.size() - pos));
      size_t end = nl ? static_cast<size_t>(nl - chunk.data()) + 1 : chunk.size();
      if (collecting()) Keep(chunk.substr(pos, end - pos));
      endsAtNewline_ = nl != nullptr;
      pos = end;
      if (nl) {
        ++newlines_;
        EndLine();
      }
    }
  }

  // The last piece, empty when the file ends with a newline.
  void Finish() { EndLine(); }

  std::string& content() { return content_; }
  int64_t returned() const { return returned_; }
  int64_t total() const { return newlines_ + 1; }
  // The lines that hold something: the empty piece after a final newline
  // is no line a reader misses.
  int64_t written() const { return endsAtNewline_ ? newlines_ : newlines_ + 1; }
  bool cut() const { return cut_; }

 private:
  bool collecting() const { return !cut_ && line_ >= first_ && line_ <= last_; }

  void Keep(std::string_view part) {
    // Enough to know that the line does not fit, and to cut it at a
    // character boundary when it is the first.
    size_t limit = kMaxContentBytes - content_.size() + 4;
    size_t room = limit > cur_.size() ? limit - cur_.size() : 0;
    if (part.size() > room) over_ = true;
    cur_.append(part.substr(0, room));
  }

  void EndLine() {
    if (collecting()) {
      if (!over_ && content_.size() + cur_.size() <= kMaxContentBytes) {
        content_ += cur_;
        ++returned_;
      } else {
        if (content_.empty()) {
          content_.assign(cur_, 0, base::CutIndexUTF8(cur_, kMaxContentBytes));
          ++returned_;
        }
        cut_ = true;
      }
    }
    cur_.clear();
    over_ = false;
    ++line_;
  }

  const int64_t first_;
  const int64_t last_;
  int64_t line_ = 1;
  int64_t newlines_ = 0;
  int64_t returned_ = 0;
  bool cut_ = false;
  std::string content_;
  std::string cur_;  // the current window line, at most the room left + 4
  bool over_ = false;
  bool endsAtNewline_ = false;
};

// Watches the bytes for what makes a file binary and keeps the byte range
// the query may ask of a binary file.
class BinaryProbe {
 public:
  // A range [first, last] of byte offsets; none when first > last.
  BinaryProbe(int64_t first, int64_t last) : first_(first), last_(last) {}

  void Feed(std::string_view chunk) {
    if (!nul_ && std::memchr(chunk.data(), '\0', chunk.size()) != nullptr) nul_ = true;
    if (head_.size() < kBinarySniffBytes) {
      head_.append(chunk.substr(0, kBinarySniffBytes - head_.size()));
    }
    const int64_t begin = seen_;
    const int64_t end = seen_ + static_cast<int64_t>(chunk.size());  // exclusive
    seen_ = end;
    const int64_t from = std::max(begin, first_);
    const int64_t to = last_ < end ? last_ + 1 : end;  // last_ may be the largest offset
    if (from < to) excerpt_.append(chunk.substr(static_cast<size_t>(from - begin), static_cast<size_t>(to - from)));
  }

  bool nul() const { return nul_; }
  const std::string& head() const { return head_; }
  const std::string& excerpt() const { return excerpt_; }
  int64_t size() const { return seen_; }

 private:
  const int64_t first_;
  const int64_t last_;
  bool nul_ = false;
  std::string head_;
  std::string excerpt_;
  int64_t seen_ = 0;
};

Json BinaryResult(const std::string& path, const BinaryKind& kind, const BinaryProbe& probe,
                  bool ranged, int64_t first) {
  const int64_t size = probe.size();
  Json out{{"path", path}, {"is_binary", true}, {"file_type", kind.name}, {"file_size", size}};
  if (!ranged) {
    out["note"] = fmt::format(
        "{} is a binary file ({}, {} bytes), not shown as text. For a hex dump of part of it, add a byte "
        "range to the query, for example {}:0-255 (offsets count bytes from 0; at most {} bytes a read).",
        path, kind.name, size, path, kMaxHexBytes);
    return out;
  }
  const std::string& bytes = probe.excerpt();
  if (bytes.empty()) {
    out["note"] = fmt::format("{} is a binary file ({}, {} bytes); the range starts at byte {}, past its end.",
                              path, kind.name, size, first);
    return out;
  }
  const int64_t last = first + static_cast<int64_t>(bytes.size()) - 1;
  out["note"] = fmt::format("{} is a binary file ({}, {} bytes). Bytes {}-{} in hex, printable ones on the right:",
                            path, kind.name, size, first, last);
  out["excerpt_start"] = first;
  out["excerpt_end"] = last;
  out["hex_dump"] = HexDump(bytes, first);
  return out;
}

}  // namespace

ReadFileQuery ParseReadFileQuery(std::string_view query) {
  ReadFileQuery out{std::string(query), 0, 0};
  // The path part is any run of characters but a newline, and the range
  // has no colon, so only the last colon can split.
  if (query.find('\n') != std::string_view::npos) return out;
  size_t colon = query.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return out;
  std::string_view range = query.substr(colon + 1);
  size_t dash = range.find('-');
  std::string_view start = range.substr(0, dash);
  std::string_view end = dash == std::string_view::npos ? "" : range.substr(dash + 1);
  if (!AllDigits(start) || (dash != std::string_view::npos && !AllDigits(end))) return out;
  out.path = std::string(query.substr(0, colon));
  out.start = Decimal(start);
  out.end = end.empty() ? 0 : Decimal(end);
  return out;
}

Result<Json> Tool::execReadFile(const base::Context& ctx, const Json& args) {
  ReadFileArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  ReadFileQuery query = ParseReadFileQuery(a.query);
  // A name is read as written; blanks, quotes or an "@" around it are
  // dropped only when it names nothing and the name without them does.
  pathpolicy::WrittenPath chosen = pathpolicy::ChooseWrittenPath(query.path, normalizeReadFilePath(query.path),
                                         [this](const std::string& p) { return names(p); });
  auto out = readFileAt(ctx, a.query, query, chosen.path);
  if (out && !chosen.note.empty() && out->is_object()) (*out)["path_note"] = chosen.note;
  return out;
}

Result<Json> Tool::readFileAt(const base::Context& ctx, const std::string& rawQuery, const ReadFileQuery& query,
                              const std::string& path) {
  auto resolved = resolve(path);
  if (!resolved) return base::Fail(resolved.error());
  auto info = statFileInfo(*resolved);
  if (!info) {
    if (info.error().Is(base::kNotExist)) return base::Fail(NotFound(path));
    return base::Fail(base::Error("failed to stat file", info.error()));
  }
  if (NotReadableAsText(*info)) return base::Fail(NotRegularFile(path));

  std::string ext = LowerExtension(*resolved);
  if (IsImageExtension(ext)) {
    auto file = openFile(*resolved);
    if (!file) {
      if (file.error().Is(base::kNotExist)) return base::Fail(NotFound(path));
      return base::Fail(base::Error("failed to read image file", file.error()));
    }
    if (auto st = (*file)->Stat(); st && NotReadableAsText(*st)) return base::Fail(NotRegularFile(path));
    if (info->size > kMaxImageBytes) {
      return base::Fail(
          base::Error(fmt::format("image is too large: {} exceeds 5MB limit", QuoteArg(path))));
    }
    std::string bytes;
    bytes.reserve(static_cast<size_t>(std::max<int64_t>(info->size, 0)));
    auto read = ReadFileChunks(ctx, **file, "failed to read image file", [&](std::string_view chunk) {
      // The file may have grown since the size was checked.
      if (bytes.size() <= static_cast<size_t>(kMaxImageBytes)) bytes.append(chunk);
    });
    if (!read) return base::Fail(read.error());
    if (bytes.size() > static_cast<size_t>(kMaxImageBytes)) {
      return base::Fail(
          base::Error(fmt::format("image is too large: {} exceeds 5MB limit", QuoteArg(path))));
    }
    std::string mime = MimeType(ext);
    filestate::Record(fileState_.get(), *resolved, info->mod_time);
    return Json{{"path", path},
                {"is_image", true},
                {"image_data_uri", fmt::format("data:{};base64,{}", mime, base::EncodeBase64(bytes))},
                {"mime_type", mime},
                {"file_size", static_cast<int64_t>(bytes.size())}};
  }

  auto file = openFile(*resolved);
  if (!file) {
    if (file.error().Is(base::kNotExist)) return base::Fail(NotFound(path));
    return base::Fail(base::Error("failed to read file", file.error()));
  }
  // The checked path may have been replaced by something else since.
  if (auto st = (*file)->Stat(); st && NotReadableAsText(*st)) return base::Fail(NotRegularFile(path));

  // The length counts from the start as asked, before a start below 1 is
  // raised to 1: "0-10" is eleven lines.
  __int128 length = kDefaultWindowLines;
  if (query.end >= 1 && query.end >= query.start) {
    length = static_cast<__int128>(query.end) - query.start + 1;
  }
  int64_t start = query.start < 1 ? 1 : query.start;
  __int128 last_wide = start + length - 1;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t last = last_wide > kMax ? kMax : static_cast<int64_t>(last_wide);

  // Read as a binary file, the range counts bytes from 0.
  const bool ranged = query.path.size() != rawQuery.size();
  // "path:0" names no end (a range end of 0 reads as none), "path:0-0" one byte.
  const bool has_end = ranged && rawQuery.find('-', query.path.size()) != std::string::npos;
  const int64_t byte_first = query.start;
  int64_t byte_count = kDefaultHexBytes;
  if (has_end && query.end >= byte_first) byte_count = std::min(query.end - byte_first + 1, kMaxHexBytes);
  const int64_t byte_last =
      byte_first > std::numeric_limits<int64_t>::max() - byte_count ? std::numeric_limits<int64_t>::max()
                                                                    : byte_first + byte_count - 1;
  BinaryProbe probe(ranged ? byte_first : 1, ranged ? byte_last : 0);

  LineWindow window(start, last);
  auto read = ReadFileChunks(ctx, **file, "failed to read file", [&](std::string_view chunk) {
    window.Feed(chunk);
    probe.Feed(chunk);
  });
  if (!read) return base::Fail(read.error());
  window.Finish();

  filestate::Record(fileState_.get(), *resolved, info->mod_time);
  if (BinaryKind kind = SniffBinaryKind(probe.head(), ext); probe.nul() || kind.binary_only) {
    return BinaryResult(path, kind, probe, ranged, byte_first);
  }
  bool truncated = window.cut() || last < window.written();
  Json result{{"path", path},
              {"content", std::move(window.content())},
              {"start_line", start},
              {"end_line", start + window.returned() - 1},
              {"lines_returned", window.returned()},
              {"total_lines", window.total()},
              {"was_truncated", truncated}};
  appendDiagnostics(result, *resolved);
  return result;
}

}  // namespace vorlan::tools::filesystem
