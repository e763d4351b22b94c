/*
 * Turns a language server's workspace edit from JSON into typed changes and carries them out on
 * files. Parsing runs first and touches no file; applying then resolves each URI to a path, asks
 * the caller's check about the collected paths, and runs the changes one by one. A text change
 * reads the whole file, splices the edits in memory and writes the result back, while create,
 * rename and delete go straight to system calls. The only state between steps is the edit itself
 * and the files on disk, so a later change sees what earlier ones did.
 */
#include "lsp/workspace_edit.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <numeric>
#include <set>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/file_io.h"
#include "base/gostr.h"

namespace vorlan::lsp {

namespace {

// Contexts stack up as an error passes outwards, so a caller can read "failed to apply document
// change: failed to delete file: ..." with the innermost message last. The cause is handed on too,
// not just its text.
base::Error Wrap(std::string_view context, const base::Error& cause) {
  return base::Error::Wrapped(fmt::format("{}: {}", context, cause.Message()), cause);
}

// The -1 for a character that is not a hex digit lets the caller test both halves of an escape
// with a plain sign check.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts 0 to 4294967295 and refuses 4294967296, a negative number, a fraction such as 1.0, or a
// missing key. The stored sign decides how the value is read, so that a huge unsigned number is
// compared as unsigned and does not turn negative first.
base::Result<uint32_t> ParseUint32(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer())
    return base::Fail("position has no integer {}", key);
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > std::numeric_limits<uint32_t>::max())
      return base::Fail("position {} {} is out of range", key, v);
    return static_cast<uint32_t>(v);
  }
  // Reached for integers held as signed, which is how a negative number arrives; the comparison is
  // done in 64 bits, before the cast could wrap -1 to 4294967295.
  auto v = it->get<int64_t>();
  if (v < 0 || v > std::numeric_limits<uint32_t>::max())
    return base::Fail("position {} {} is out of range", key, v);
  return static_cast<uint32_t>(v);
}

base::Result<Position> ParsePosition(const base::Json& json) {
  if (!json.is_object()) return base::Fail("position is not an object");
  auto line = ParseUint32(json, "line");
  if (!line) return base::Fail(line.error());
  auto character = ParseUint32(json, "character");
  if (!character) return base::Fail(character.error());
  return Position{*line, *character};
}

// Options are lenient: a missing options object, a missing key or a value that is not a boolean
// all read as false, and none of them fails the parse.
bool BoolOption(const base::Json& change, const char* key) {
  auto opts = change.find("options");
  if (opts == change.end() || !opts->is_object()) return false;
  auto it = opts->find(key);
  return it != opts->end() && it->is_boolean() && it->get<bool>();
}

base::Result<std::string> StringMember(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return base::Fail("document change has no {}", key);
  return it->get<std::string>();
}

// The kind member selects the alternative; without one, or with one that is not a string, the
// change is taken as a text edit and must have a textDocument. An unknown kind fails rather than
// being skipped, since later changes may depend on it.
base::Result<DocumentChange> ParseDocumentChange(const base::Json& json) {
  if (!json.is_object()) return base::Fail("document change is not an object");
  std::string kind =
      json.contains("kind") && json["kind"].is_string() ? json["kind"].get<std::string>() : "";
  if (kind == "create") {
    auto uri = StringMember(json, "uri");
    if (!uri) return base::Fail(uri.error());
    return DocumentChange(
        CreateFile{*uri, BoolOption(json, "overwrite"), BoolOption(json, "ignoreIfExists")});
  }
  if (kind == "rename") {
    auto old_uri = StringMember(json, "oldUri");
    if (!old_uri) return base::Fail(old_uri.error());
    auto new_uri = StringMember(json, "newUri");
    if (!new_uri) return base::Fail(new_uri.error());
    return DocumentChange(RenameFile{*old_uri, *new_uri, BoolOption(json, "overwrite"),
                                     BoolOption(json, "ignoreIfExists")});
  }
  if (kind == "delete") {
    auto uri = StringMember(json, "uri");
    if (!uri) return base::Fail(uri.error());
    return DocumentChange(
        DeleteFile{*uri, BoolOption(json, "recursive"), BoolOption(json, "ignoreIfNotExists")});
  }
  if (!kind.empty()) return base::Fail("unknown document change kind {}", base::GoQuote(kind));
  auto doc = json.find("textDocument");
  if (doc == json.end() || !doc->is_object())
    return base::Fail("document change has no textDocument");
  auto uri = StringMember(*doc, "uri");
  if (!uri) return base::Fail(uri.error());
  TextDocumentEdit edit{*uri, {}};
  auto edits = json.find("edits");
  // A missing or null edit list gives a change with no edits, while any other value that is not an
  // array fails.
  if (edits != json.end() && !edits->is_null()) {
    if (!edits->is_array()) return base::Fail("text document edit has no edit list");
    // The entries are kept as raw JSON here; ApplyDocumentChange runs ParseTextEdit on them, so a
    // malformed entry is reported at that point and not by the parse.
    edit.edits.assign(edits->begin(), edits->end());
  }
  return DocumentChange(std::move(edit));
}

// The byte offset in a line's text of a character given in UTF-16 code
// units, clamped to the line; a position inside a character's pair of
// units lands before that character. A byte that is not valid UTF-8 counts
// as one unit, as a decoder reads it as U+FFFD.
size_t Utf16ToByteOffset(std::string_view line, uint32_t character) {
  size_t i = 0;
  // Wider than the character argument, so that adding 2 near the top of the 32-bit range cannot
  // wrap.
  uint64_t units = 0;
  while (i < line.size() && units < character) {
    const auto c = static_cast<unsigned char>(line[i]);
    size_t len = 1;
    uint32_t w = 1;
    // Four-byte sequences encode characters above U+FFFF, which take two UTF-16 units; shorter
    // sequences take one. Lead bytes outside the ranges tested here keep the length and width of
    // 1.
    if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      w = 2;
    } else if (c >= 0xE0) {
      len = c <= 0xEF ? 3 : 1;
    } else if (c >= 0xC2) {
      len = 2;
    }
    // A sequence cut off by the end of the line, or lacking its continuation bytes, falls back to
    // one byte and one unit, so the scan resumes at the very next byte and never reads past the
    // line.
    if (len > 1) {
      bool ok = i + len <= line.size();
      for (size_t k = 1; ok && k < len; ++k)
        ok = (static_cast<unsigned char>(line[i + k]) & 0xC0) == 0x80;
      if (!ok) {
        len = 1;
        w = 1;
      }
    }
    // Stops before a character that the position would split. For an "a", a four-byte character
    // and a "b", character 2 gives offset 1, since 1 + 2 is more than 2, and character 3 gives
    // offset 5.
    if (units + w > character) break;
    units += w;
    i += len;
  }
  return i;
}

// Where each line starts and where its text ends (before its ending).
struct LineIndex {
  // Both vectors have one entry for each line and are indexed by the 0-based line number. Text
  // "a\r\nb" gives starts 0, 3 and text ends 1, 4.
  std::vector<size_t> starts;
  std::vector<size_t> text_ends;

  explicit LineIndex(std::string_view text) {
    size_t start = 0;
    for (;;) {
      size_t nl = text.find('\n', start);
      starts.push_back(start);
      // The text after the last newline is a line too, even when empty: "a\n" has two lines, the
      // second starting and ending at 2, and empty text has one. Edits can therefore start just
      // after a final newline.
      if (nl == std::string_view::npos) {
        text_ends.push_back(text.size());
        return;
      }
      // A '\r' is left out of the line's text only directly before the '\n'; elsewhere it is
      // ordinary text. The nl > start test keeps the look back inside this line and, for a newline
      // at offset 0, inside the text.
      text_ends.push_back(nl > start && text[nl - 1] == '\r' ? nl - 1 : nl);
      start = nl + 1;
    }
  }
  size_t Lines() const { return starts.size(); }
};

// Two edits are apart only when one ends before the other starts; touching
// edits count as overlapping.
bool Apart(const Range& a, const Range& b) { return b.end < a.start || a.end < b.start; }

// The first pair j < k (in the given order) that is not apart, when any.
std::optional<std::pair<size_t, size_t>> FirstOverlap(const std::vector<TextEdit>& edits) {
  // Sorted by start, an overlap exists exactly when some edit starts at or
  // before the furthest end of those sorted before it.
  std::vector<size_t> order(edits.size());
  // Indices are sorted instead of the edits, so the caller's numbering survives for the error
  // message.
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return edits[a].range.start < edits[b].range.start; });
  bool any = false;
  Position max_end{};
  for (size_t i = 0; i < order.size(); ++i) {
    const Range& r = edits[order[i]].range;
    // The <= makes touching edits overlap: 0:0-0:3 and 0:3-0:5 are refused, as are two insertions
    // at one position. The first edit is exempt because max_end is still 0:0 then, which an edit
    // at the start of the file would match.
    if (i > 0 && r.start <= max_end) {
      any = true;
      break;
    }
    if (i == 0 || max_end < r.end) max_end = r.end;
  }
  if (!any) return std::nullopt;
  // Name the pair the pairwise order meets first; this runs only on a
  // failure.
  for (size_t j = 0; j < edits.size(); ++j) {
    for (size_t k = j + 1; k < edits.size(); ++k) {
      if (!Apart(edits[j].range, edits[k].range)) return std::make_pair(j, k);
    }
  }
  return std::nullopt;
}

// Fits inserted text to a file that uses "\r\n"; for a "\n" file the text goes in unchanged,
// including any '\r' it holds.
std::string NewTextFor(const std::string& text, std::string_view eol) {
  if (eol != "\r\n" || text.find('\n') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops the '\r' of an existing pair, as the '\n' that follows writes both characters.
    // "a\nb\r\nc" becomes "a\r\nb\r\nc", with no doubled '\r'; a '\r' on its own is kept.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n') {
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

// Writes data over the file's contents, keeping the file (and its mode).
base::Result<void> WriteInPlace(const std::string& path, std::string_view data, int flags) {
  // The mode matters only when flags include O_CREAT and the file is new. Without O_CREAT a
  // missing file is an error, which is what ApplyTextEdits relies on.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  if (auto w = base::WriteAll(fd, data, path); !w) {
    ::close(fd);
    return w;
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return base::Fail(base::Error::FromErrno(errno, "close", path));
  return base::Ok();
}

// Uses lstat so that a symbolic link counts as existing even when its target is missing. Any
// failure of the call reads as absent.
bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

base::Result<void> ApplyCreate(const CreateFile& c) {
  auto path = FileURIToPath(c.uri);
  if (!path) return base::Fail(Wrap("invalid URI", path.error()));
  const bool exists = PathExists(*path);
  if (c.ignoreIfExists && exists) return base::Ok();
  // Neither option: an existing file is kept and the change fails.
  int flags = O_CREAT | (exists && !c.overwrite ? O_EXCL : O_TRUNC);
  // There are no bytes to write; the open does the work. O_EXCL with O_CREAT makes it fail on an
  // existing file, and O_TRUNC empties one that may be overwritten. Parent directories are not
  // created, so a missing one fails here.
  if (auto w = WriteInPlace(*path, "", flags); !w)
    return base::Fail(Wrap("failed to create file", w.error()));
  return base::Ok();
}

base::Result<void> ApplyDelete(const DeleteFile& d) {
  auto path = FileURIToPath(d.uri);
  if (!path) return base::Fail(Wrap("invalid URI", path.error()));
  if (d.recursive) {
    std::error_code ec;
    // The error_code overload reports failure through ec instead of throwing, which lets it become
    // a Result. Symbolic links are removed themselves and not followed.
    std::filesystem::remove_all(*path, ec);
    if (ec) {
      return base::Fail(Wrap("failed to delete directory recursively",
                             base::Error::FromErrno(ec.value(), "unlinkat", *path)));
    }
    return base::Ok();
  }
  // Removes a file or an empty directory; a directory with entries fails here, as only the
  // recursive option may take its contents.
  if (::remove(path->c_str()) != 0) {
    return base::Fail(
        Wrap("failed to delete file", base::Error::FromErrno(errno, "remove", *path)));
  }
  return base::Ok();
}

base::Result<void> ApplyRename(const RenameFile& r) {
  auto old_path = FileURIToPath(r.oldUri);
  if (!old_path) return base::Fail(old_path.error());
  auto new_path = FileURIToPath(r.newUri);
  if (!new_path) return base::Fail(new_path.error());
  // Must come before the rename, because rename() replaces an existing target file without
  // complaint.
  if (!r.overwrite && PathExists(*new_path))
    return base::Fail("target file already exists: {}", *new_path);
  if (::rename(old_path->c_str(), new_path->c_str()) != 0) {
    return base::Fail(Wrap("failed to rename file",
                           base::Error::FromErrno(errno, "rename", *old_path + " " + *new_path)));
  }
  return base::Ok();
}

// Every path a document change targets, for the path check and the list.
void ChangePaths(const DocumentChange& change, std::vector<std::string>* out) {
  auto add = [&](const std::string& uri) {
    // A URI that does not parse yields no path and no error here; the apply functions resolve it
    // again and fail on it.
    if (auto p = FileURIToPath(uri)) out->push_back(std::move(*p));
  };
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, RenameFile>) {
          add(c.oldUri);
          add(c.newUri);
        } else {
          add(c.uri);
        }
      },
      change);
}

// Picks documentChanges over changes just as ApplyWorkspaceEdit does. The two must stay in step,
// or the check would cover other paths than the ones changed. Duplicates are kept.
std::vector<std::string> AppliedPaths(const WorkspaceEdit& edit) {
  std::vector<std::string> out;
  if (edit.documentChanges) {
    for (const auto& c : *edit.documentChanges) ChangePaths(c, &out);
  } else if (edit.changes) {
    for (const auto& [uri, edits] : *edit.changes) {
      if (auto p = FileURIToPath(uri)) out.push_back(std::move(*p));
    }
  }
  return out;
}

}  // namespace

// The scheme is matched without regard to case, and the host must be empty or exactly "localhost".
// The result starts with '/', since the path is taken from the first slash after the host.
base::Result<std::string> FileURIToPath(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size() ||
      !std::equal(kScheme.begin(), kScheme.end(), uri.begin(),
                  [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; })) {
    return base::Fail("not a file URI: {}", base::GoQuote(uri));
  }
  std::string_view rest = uri.substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost")
    return base::Fail("file URI with a host: {}", base::GoQuote(uri));
  if (slash == std::string_view::npos)
    return base::Fail("file URI without a path: {}", base::GoQuote(uri));
  std::string_view path = rest.substr(slash);
  // The query and fragment are cut before decoding, so an escaped %3F or %23 stays part of the
  // file name.
  if (size_t q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%') {
      // Both digits must lie inside the path, so a trailing "%4" is refused. For "%20" the halves
      // are 2 and 0, giving 2 * 16 + 0 = 32, a space.
      int hi = i + 2 < path.size() ? HexDigit(path[i + 1]) : -1;
      int lo = i + 2 < path.size() ? HexDigit(path[i + 2]) : -1;
      if (hi < 0 || lo < 0) return base::Fail("invalid escape in file URI: {}", base::GoQuote(uri));
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += path[i];
    }
  }
  // An escaped %00 decodes to a NUL, at which the system calls would end the path, so they would
  // act on a shorter name than the one checked.
  if (out.find('\0') != std::string::npos)
    return base::Fail("file URI with a NUL byte: {}", base::GoQuote(uri));
  return out;
}

// Members other than the range and the new text are ignored, except a snippet, which is refused.
// Whether the end comes before the start is left to ApplyTextEditsToText.
base::Result<TextEdit> ParseTextEdit(const base::Json& json) {
  if (!json.is_object()) return base::Fail("edit is not an object");
  if (json.contains("snippet")) return base::Fail("snippet edits are not supported");
  auto range = json.find("range");
  if (range == json.end() || !range->is_object()) return base::Fail("edit has no range");
  auto text = json.find("newText");
  if (text == json.end() || !text->is_string()) return base::Fail("edit has no newText");
  // A missing start or end is passed on as a null value, which ParsePosition refuses as not an
  // object; indexing a const object by an absent key is not allowed.
  auto start = ParsePosition(range->contains("start") ? (*range)["start"] : base::Json());
  if (!start) return base::Fail(start.error());
  auto end = ParsePosition(range->contains("end") ? (*range)["end"] : base::Json());
  if (!end) return base::Fail(end.error());
  return TextEdit{{*start, *end}, text->get<std::string>()};
}

// Parses both forms whenever they are present, so malformed changes fail the edit even if
// documentChanges would be the part applied. The first bad entry ends the parse.
base::Result<WorkspaceEdit> ParseWorkspaceEdit(const base::Json& json) {
  if (!json.is_object()) return base::Fail("invalid workspace edit: not an object");
  WorkspaceEdit out;
  if (auto changes = json.find("changes"); changes != json.end() && !changes->is_null()) {
    if (!changes->is_object())
      return base::Fail("invalid workspace edit: changes is not an object");
    out.changes.emplace();
    for (const auto& [uri, list] : changes->items()) {
      if (!list.is_array())
        return base::Fail("invalid workspace edit: the edits of {} are not a list", uri);
      // Creates the entry even for an empty list, so a URI without edits still counts among the
      // touched files.
      auto& edits = (*out.changes)[uri];
      for (const auto& e : list) {
        auto te = ParseTextEdit(e);
        if (!te) return base::Fail(Wrap("invalid workspace edit", te.error()));
        edits.push_back(std::move(*te));
      }
    }
  }
  if (auto dc = json.find("documentChanges"); dc != json.end() && !dc->is_null()) {
    if (!dc->is_array()) return base::Fail("invalid workspace edit: documentChanges is not a list");
    // An empty list still sets the optional, and that alone makes the apply step ignore changes.
    out.documentChanges.emplace();
    for (const auto& c : *dc) {
      auto change = ParseDocumentChange(c);
      if (!change) return base::Fail(Wrap("invalid workspace edit", change.error()));
      out.documentChanges->push_back(std::move(*change));
    }
  }
  return out;
}

base::Result<std::string> ApplyTextEditsToText(std::string_view text,
                                               const std::vector<TextEdit>& edits) {
  // Runs before FirstOverlap, whose test on sorted starts and furthest ends assumes that no range
  // is reversed.
  for (const auto& e : edits) {
    if (e.range.end < e.range.start)
      return base::Fail("failed to apply edit: invalid range: end before start");
  }
  if (auto pair = FirstOverlap(edits)) {
    return base::Fail("overlapping edits detected between edit {} and {}", pair->first,
                      pair->second);
  }
  // A single "\r\n" anywhere makes the inserted text use "\r\n" throughout; the file's own line
  // endings outside the edits are left as they are.
  const std::string_view eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const bool ended = !text.empty() && text.back() == '\n';
  const std::string_view final_ending =
      text.size() >= 2 && text.substr(text.size() - 2) == "\r\n" ? "\r\n" : "\n";
  const LineIndex lines(text);
  const size_t n = lines.Lines();

  struct Span {
    size_t from, to;
    const TextEdit* edit;
  };
  std::vector<Span> spans;
  spans.reserve(edits.size());
  for (const auto& e : edits) spans.push_back({0, 0, &e});
  // Last first, as the edits are spliced: an invalid start line is reported
  // for the furthest one.
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return b.edit->range.start < a.edit->range.start;
  });
  // The line must be below n. Measuring against the line's text without its ending keeps a
  // character past the end of the line from reaching into the line break.
  auto offset = [&](uint32_t line, uint32_t character) {
    const size_t start = lines.starts[line];
    std::string_view line_text = text.substr(start, lines.text_ends[line] - start);
    return start + Utf16ToByteOffset(line_text, character);
  };
  // Offsets are taken from the original text for every edit before any splicing, so one edit's
  // change of length cannot shift another.
  for (auto& s : spans) {
    const Range& r = s.edit->range;
    if (r.start.line >= n)
      return base::Fail("failed to apply edit: invalid start line: {}", r.start.line);
    s.from = offset(r.start.line, r.start.character);
    // An end line past the last one means the end of the text, so a range such as 0:0-9999:0
    // replaces the whole file. A start line gets no such leniency.
    s.to = r.end.line >= n ? text.size() : offset(r.end.line, r.end.character);
  }
  std::string out;
  out.reserve(text.size() + 64);
  size_t cursor = 0;
  // Walks the spans backwards, hence in ascending order, copying the untouched text before each
  // edit. Offsets rise with positions and overlaps are ruled out, so from is never below cursor
  // and the subtraction cannot wrap. With "a\nb\n", replacing 0:0-0:1 by "x" and 1:0-1:1 by "y"
  // copies "x", "\n", "y", and the tail "\n" follows.
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    out.append(text.substr(cursor, it->from - cursor));
    out.append(NewTextFor(it->edit->newText, eol));
    cursor = std::max(cursor, it->to);
  }
  out.append(text.substr(cursor));
  // Text that ended in a newline keeps one: replacing all of "a\n" by "b" gives "b\n". Deleting
  // all of it gives "\n", not an empty file.
  if (ended && (out.empty() || out.back() != '\n')) out.append(final_ending);
  return out;
}

// The new text is complete before the file is opened for writing, so an edit that is out of range
// or overlapping leaves the file untouched. An empty edit list still rewrites the file with the
// same text.
base::Result<void> ApplyTextEdits(const std::string& uri, const std::vector<TextEdit>& edits) {
  auto path = FileURIToPath(uri);
  if (!path) return base::Fail(Wrap("invalid URI", path.error()));
  auto text = base::ReadWholeFile(*path);
  if (!text) return base::Fail(Wrap("failed to read file", text.error()));
  auto out = ApplyTextEditsToText(*text, edits);
  if (!out) return base::Fail(out.error());
  if (auto w = WriteInPlace(*path, *out, O_TRUNC); !w)
    return base::Fail(Wrap("failed to write file", w.error()));
  return base::Ok();
}

base::Result<void> ApplyDocumentChange(const DocumentChange& change) {
  if (const auto* c = std::get_if<CreateFile>(&change)) return ApplyCreate(*c);
  if (const auto* d = std::get_if<DeleteFile>(&change)) return ApplyDelete(*d);
  if (const auto* r = std::get_if<RenameFile>(&change)) return ApplyRename(*r);
  const auto& doc = std::get<TextDocumentEdit>(change);
  // All raw entries are parsed before the file is read, so one unsupported entry stops the whole
  // change for this document.
  std::vector<TextEdit> edits;
  edits.reserve(doc.edits.size());
  for (const auto& raw : doc.edits) {
    auto e = ParseTextEdit(raw);
    if (!e) return base::Fail(Wrap("invalid edit type", e.error()));
    edits.push_back(std::move(*e));
  }
  return ApplyTextEdits(doc.uri, edits);
}

base::Result<void> ApplyWorkspaceEdit(const WorkspaceEdit& edit, const PathCheck& check) {
  if (check) {
    for (const auto& path : AppliedPaths(edit)) {
      if (!check(path)) return base::Fail("path outside workspace: {}", path);
    }
  }
  if (edit.documentChanges) {
    // The order is kept because changes build on one another, such as creating a file and then
    // filling it in. The return after the loop is what keeps changes from being applied as well.
    for (const auto& c : *edit.documentChanges) {
      if (auto r = ApplyDocumentChange(c); !r)
        return base::Fail(Wrap("failed to apply document change", r.error()));
    }
    return base::Ok();
  }
  if (edit.changes) {
    // The map is walked in the order of the URI strings, not the order in which the server sent
    // them.
    for (const auto& [uri, edits] : *edit.changes) {
      if (auto r = ApplyTextEdits(uri, edits); !r)
        return base::Fail(Wrap("failed to apply text edits", r.error()));
    }
  }
  return base::Ok();
}

std::vector<std::string> WorkspaceEditFiles(const WorkspaceEdit& edit) {
  std::vector<std::string> paths = AppliedPaths(edit);
  // std::unique removes only neighbours that are equal, so the sort has to come first. A rename
  // contributes both its old and its new path.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

size_t WorkspaceEditCount(const WorkspaceEdit& edit) {
  size_t n = 0;
  if (edit.documentChanges) {
    for (const auto& c : *edit.documentChanges) {
      // Creates, renames and deletes add nothing to the count. Raw entries are counted unparsed,
      // so one that ApplyDocumentChange would refuse is included.
      if (const auto* doc = std::get_if<TextDocumentEdit>(&c)) n += doc->edits.size();
    }
  } else if (edit.changes) {
    for (const auto& [uri, edits] : *edit.changes) n += edits.size();
  }
  return n;
}

}  // namespace vorlan::lsp
