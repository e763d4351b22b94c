/*
 * Renders a saved conversation window as Markdown, one numbered section per item. writeItem parses
 * an item's JSON and picks a section writer by its "type"; that writer appends to the caller's
 * string. writeTranscriptFrom joins the sections with rules and hands them out in pieces. The
 * in-memory, streamed and on-disk entry points all run through it, so their texts agree. The
 * on-disk one also keeps a TranscriptFile between calls, whose items and end offsets must match
 * the file's bytes, as they decide where the next write begins.
 */
#include "telemetry/sessionpersist/debug_transcript.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/gostr.h"
#include "base/unicode.h"
#include "base/json.h"
#include "base/utf8.h"

namespace vorlan::telemetry::sessionpersist {
namespace {

using base::Json;

// A missing key and a value that is not a string both come back empty. writeWindowSaveToolOutput
// leans on this: an "output" that is an array reads as empty there, and the whole item is printed
// as JSON instead.
std::string textOf(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string trimmedTextOf(const Json& object, std::string_view key) { return base::TrimSpace(textOf(object, key)); }

std::string trimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Sorted keys (Json is map-backed), two-space indent, nothing escaped beyond
// what JSON needs.
std::string prettyJSON(const Json& value) {
  base::GoJSONOptions opts;
  opts.escape_html = false;
  opts.indent = "  ";
  auto out = base::MarshalGo(value, opts);
  return out ? *out : base::DumpJSON(value, 2);
}

// A word starts after anything but a letter, a digit or "_"; outside ASCII
// only white space separates.
bool separatesWords(char32_t r) {
  if (r <= 0x7F) {
    if ((r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || r == '_') return false;
    return true;
  }
  if (base::IsLetterOrDigitRune(r)) return false;
  return base::IsSpaceRune(r);
}

std::string titleCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Starting from a space makes the first rune a word start. Just the word starts change; the rest
  // is copied byte for byte, so "runSQL" gives "RunSQL".
  char32_t prev = U' ';
  for (size_t i = 0; i < s.size();) {
    size_t size = 0;
    char32_t r = base::DecodeRuneUTF8(s, i, &size);
    if (size == 0) size = 1;
    if (separatesWords(prev)) {
      base::AppendRuneUTF8(out, static_cast<char32_t>(utf8proc_totitle(static_cast<utf8proc_int32_t>(r))));
    } else {
      out.append(s.substr(i, size));
    }
    prev = r;
    i += size;
  }
  return out;
}

// "content" of a message: a string as it is, or the non-empty texts of its
// text parts joined by newlines.
std::string messageContentFromPayload(const Json* content) {
  if (content == nullptr) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return {};
  std::string out;
  bool first = true;
  for (const Json& part : *content) {
    if (!part.is_object()) continue;
    const std::string type = trimmedTextOf(part, "type");
    // Parts of other types, such as an image, leave no trace, so a message made up of them alone
    // comes back empty and writeMessage shows its placeholder.
    if (type != "text" && type != "input_text" && type != "output_text" && type != "reasoning_text") continue;
    std::string piece = textOf(part, "text");
    if (piece.empty()) piece = textOf(part, "content");
    if (piece.empty()) continue;
    if (!first) out += '\n';
    out += piece;
    first = false;
  }
  return out;
}

const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The summary wins when one of its parts has text. Otherwise the item's "content" is read the way
// a message's is.
std::string reasoningContentFromPayload(const Json& item) {
  if (const Json* summary = member(item, "summary"); summary != nullptr && summary->is_array()) {
    std::string joined;
    bool first = true;
    for (const Json& part : *summary) {
      if (!part.is_object()) continue;
      std::string text = trimmedTextOf(part, "text");
      if (text.empty()) continue;
      if (!first) joined += '\n';
      joined += text;
      first = false;
    }
    joined = base::TrimSpace(joined);
    if (!joined.empty()) return joined;
  }
  return base::TrimSpace(messageContentFromPayload(member(item, "content")));
}

// The blank line after the fence comes on top of the one that opens the rule between items, so two
// follow a fenced section; at the transcript's end they are trimmed.
void writeFencedBlock(std::string& out, std::string_view language, std::string text) {
  text = trimTrailingNewlines(std::move(text));
  if (text.empty()) text = "(empty)";
  out += "```";
  out += language;
  out += '\n';
  out += text;
  out += "\n```\n\n";
}

// A JSON text re-encoded pretty; anything else trimmed.
void writeStructuredBlock(std::string& out, std::string_view raw) {
  // Arguments {"b":1,"a":2} come out as a json block with "a" first, while ls -la does not parse
  // and goes into a text block unchanged.
  const std::string trimmed = base::TrimSpace(raw);
  if (auto parsed = base::ParseJSON(trimmed); parsed) {
    writeFencedBlock(out, "json", prettyJSON(*parsed));
    return;
  }
  writeFencedBlock(out, "text", trimmed);
}

void writeCallIDLine(std::string& out, const Json& item) {
  const std::string id = trimmedTextOf(item, "call_id");
  if (id.empty()) return;
  out += "- Call ID: `";
  out += id;
  out += "`\n\n";
}

void writeMessage(std::string& out, size_t n, const Json& item) {
  const std::string role = trimmedTextOf(item, "role");
  out += fmt::format("## {}. {} message\n\n", n, role.empty() ? std::string("Message") : titleCase(role));
  const std::string text = base::TrimSpace(messageContentFromPayload(member(item, "content")));
  out += text.empty() ? std::string("_Empty message._") : text;
  out += '\n';
}

void writeReasoning(std::string& out, size_t n, const Json& item) {
  out += fmt::format("## {}. Reasoning\n\n", n);
  const std::string text = reasoningContentFromPayload(item);
  out += text.empty() ? std::string("_No reasoning content captured._") : text;
  out += '\n';
}

void writeWindowSaveToolCall(std::string& out, size_t n, const Json& item, const std::string& type) {
  std::string name = trimmedTextOf(item, "name");
  // The item type stands in for a blank name: "custom_tool_call" gives "Custom Tool Call".
  if (name.empty()) name = fallbackTranscriptTitle(type, "tool");
  out += fmt::format("## {}. Tool call · {}\n\n", n, name);
  writeCallIDLine(out, item);
  std::string args = trimmedTextOf(item, "arguments");
  if (args.empty()) args = trimmedTextOf(item, "input");
  if (args.empty()) {
    out += "_No tool arguments captured._\n";
    return;
  }
  writeStructuredBlock(out, args);
}

void writeWindowSaveToolOutput(std::string& out, size_t n, const Json& item) {
  out += fmt::format("## {}. Tool output\n\n", n);
  writeCallIDLine(out, item);
  const std::string output = trimmedTextOf(item, "output");
  if (!output.empty()) {
    writeStructuredBlock(out, output);
    return;
  }
  writeFencedBlock(out, "json", prettyJSON(item));
}

void writeItem(std::string& out, size_t n, const agent::WindowItem& item) {
  const std::string& raw = item.JSON();
  if (base::TrimSpace(raw).empty()) {
    out += fmt::format("## {}. Context item\n\n_Unserializable context item._\n", n);
    return;
  }
  auto parsed = base::ParseJSON(raw);
  if (!parsed || !parsed->is_object()) {
    out += fmt::format("## {}. Context item\n\n_Unreadable context item._\n", n);
    return;
  }
  const Json& object = *parsed;
  const std::string type = trimmedTextOf(object, "type");
  // An item without a "type" is taken for a message, so {"role":"user","content":"hi"} gets the
  // heading "User message".
  if (type.empty() || type == "message") {
    writeMessage(out, n, object);
  } else if (type == "reasoning") {
    writeReasoning(out, n, object);
  } else if (type == "function_call" || type == "custom_tool_call") {
    writeWindowSaveToolCall(out, n, object, type);
  } else if (type == "function_call_output" || type == "custom_tool_call_output") {
    writeWindowSaveToolOutput(out, n, object);
  } else {
    out += fmt::format("## {}. {}\n\n", n, fallbackTranscriptTitle(type, "Context item"));
    writeFencedBlock(out, "json", prettyJSON(object));
  }
}

}  // namespace

std::string bestCodeLanguage(std::string_view text) {
  return base::ParseJSON(base::TrimSpace(text)) ? "json" : "text";
}

std::string fallbackTranscriptTitle(std::string_view type, std::string_view fallback) {
  std::string spaced = base::TrimSpace(type);
  for (char& c : spaced) {
    if (c == '_') c = ' ';
  }
  // Underscores at the ends have just become spaces, so a type of "_" is blank only after this
  // second trim, and gives fallback.
  spaced = base::TrimSpace(spaced);
  if (spaced.empty()) return std::string(fallback);
  return titleCase(spaced);
}

namespace {

// The transcript from item from on (the heading too when from is 0), an
// item a piece: each goes out once the next one begins, so only the last
// loses its trailing newlines to the file's one final newline. written is
// told where each item but the last ends, counted from the first piece.
base::Result<void> writeTranscriptFrom(const agent::Window& window, size_t from, const agentfs::PieceWriter& write,
                                       const std::function<void(int64_t)>& written) {
  // from must be below the window's size unless the window is empty; otherwise the loop is skipped
  // and a lone newline is written.
  std::string piece = from == 0 ? "# Context Transcript\n\n" : "";
  if (window.empty()) return write(piece + "_No context window items yet._\n");
  int64_t at = 0;
  for (size_t i = from; i < window.size(); ++i) {
    if (i > from) {
      if (auto w = write(piece); !w) return w;
      // A first item with role "user" and content "hi" ends at 45: 22 bytes of transcript heading,
      // 20 of section heading and 3 of text, newlines included.
      at += static_cast<int64_t>(piece.size());
      if (written) written(at);
      piece.clear();
    }
    // The rule opens the next item's piece rather than closing the one before, so a file cut at an
    // item's end can take a new rule and item directly.
    if (i > 0) piece += "\n---\n\n";
    writeItem(piece, i + 1, window[i]);
  }
  piece = trimTrailingNewlines(std::move(piece));
  piece += '\n';
  return write(piece);
}

}  // namespace

base::Result<void> writeDebugTranscriptForWindowSave(const agent::WindowSavePayload& payload,
                                                     const agentfs::PieceWriter& write) {
  return writeTranscriptFrom(payload.Window, 0, write, nullptr);
}

base::Result<void> writeDebugTranscriptFile(TranscriptFile& f, const std::string& path, uint32_t mode,
                                            const agent::WindowSavePayload& payload) {
  // Items and offsets describe one file, so a change of path drops them along with the old file
  // object.
  if (!f.file || f.file->Path() != path) f = TranscriptFile{}, f.file = std::make_unique<base::TwinFile>(path, mode);
  const agent::Window& window = payload.Window;
  // The file's last item is written again: it lost its trailing newlines.
  size_t same = 0;
  // same stays below both lengths. That keeps ends[same - 1] in range, as ends has no entry for
  // the last item, and leaves the window's last item to be written with its newlines trimmed. With
  // 12 items in the file and a window of the first 5, same stops at 4.
  while (same + 1 < f.items.size() && same + 1 < window.size() &&
         (window[same].SameAs(f.items[same]) || window[same].JSON() == f.items[same].JSON())) {
    ++same;
  }
  // If less of the file is intact than the kept items need, nothing is kept and the text is
  // written from its heading.
  if (same > 0 && f.file->Intact() < f.ends[same - 1]) same = 0;
  const int64_t keep = same == 0 ? 0 : f.ends[same - 1];
  auto produce = [&](const base::TwinFile::PieceWriter& write) -> base::Result<void> {
    // Offsets past the kept items are cut before new ones are added. writeTranscriptFrom counts
    // from its first piece, so adding keep turns its numbers into file offsets.
    f.items.assign(window.begin(), window.end());
    f.ends.resize(same);
    return writeTranscriptFrom(window, same, write, [&](int64_t end) { f.ends.push_back(keep + end); });
  };
  auto w = f.file->WriteFrom(keep, produce);
  // After a failure f no longer knows what the file holds. With items empty, the next call finds
  // same at 0 and writes everything again.
  if (!w) f.items.clear(), f.ends.clear();
  return w;
}

std::string debugTranscriptForWindowSave(const agent::WindowSavePayload& payload) {
  std::string out;
  (void)writeDebugTranscriptForWindowSave(payload, [&out](std::string_view piece) -> base::Result<void> {
    out += piece;
    return base::Ok();
  });
  return out;
}

}  // namespace vorlan::telemetry::sessionpersist
