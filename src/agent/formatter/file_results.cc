// Renderers of the file and search tools, with the diagnostics block.
#include <algorithm>

#include "agent/formatter/renderers.h"
#include "base/gostr.h"

namespace vorlan::agent::formatter {

// Builds a fence whose header reads path:start-end/total, filling in absent or zero numbers in
// order: start becomes 1, end comes from the content, and total copies end. Total must come last
// because it depends on the end already being settled.
std::string fencedFileBlock(const Json& result, std::string_view pathKey) {
  const std::string content = getString(result, "content");
  int64_t start = getInt(result, "start_line");
  if (start == 0) start = 1;
  int64_t end = getInt(result, "end_line");
  // The last line need not end in a line feed, so the count is the feeds plus one: "one\ntwo"
  // holds one feed and ends at 2. Empty content gives 0, which makes the header 1-0/0.
  if (end == 0) end = content.empty() ? 0 : int64_t(std::count(content.begin(), content.end(), '\n')) + 1;
  int64_t total = getInt(result, "total_lines");
  if (total == 0) total = end;
  std::string out = fmt::format("```{}:{}-{}/{}\n{}\n```", getString(result, pathKey), start, end, total, content);
  if (getBool(result, "was_truncated")) {
    // read_file takes its range in the query; it has no offset or limit.
    out += fmt::format("\n\n[Truncated: showing lines {}-{} of {} total. To read on, call read_file with the query "
                       "{}:{}.]",
                       start, end, total, getString(result, pathKey), end + 1);
  }
  return out;
}

namespace {

// The file read, and which name was read when it is not the one written.
std::string formatReadFileBody(const Json& result) {
  // Tested first, so any content in an image's result is ignored and neither a fence nor
  // diagnostics are written.
  if (getBool(result, "is_image")) {
    return fmt::format("[Image file: {} ({}, {} bytes) — image content attached below]", getString(result, "path"),
                       getString(result, "mime_type"), getInt(result, "file_size"));
  }
  if (getBool(result, "is_binary")) {
    std::string out = getString(result, "note");
    // Nothing is put between the dump and the closing fence, so the dump has to bring its own
    // final line feed for the fence to stand on a line alone.
    if (std::string dump = getString(result, "hex_dump"); !dump.empty()) out += "\n```\n" + dump + "```";
    return out;
  }
  std::string out = fencedFileBlock(result, "path");
  // An empty block means there is nothing to report, and then no diagnostics tag is written at
  // all.
  if (std::string block = formatReadFileDiagnostics(result); !block.empty()) {
    out += "\n\n";
    out += buildTag("diagnostics", block);
  }
  return out;
}

}  // namespace

std::string formatReadFile(const Json& result) {
  if (!IsMap(result)) return formatJSON(result);
  std::string out = formatReadFileBody(result);
  // Added outside the body so that the note follows text, image and binary results alike, after
  // any diagnostics.
  if (std::string note = getString(result, "path_note"); !note.empty()) out += "\n\n[" + note + "]";
  return out;
}

// An empty string means there is no usable position, which formatDiagnosticLine takes as no range.
// Lines count from 1, so a start_line of 0 is the same as a missing one.
std::string formatDiagnosticRange(const Json& range) {
  if (!IsMap(range)) return "";
  const int64_t line = getInt(range, "start_line");
  if (line == 0) return "";
  const int64_t sc = getInt(range, "start_char");
  const int64_t ec = getInt(range, "end_char");
  int64_t end = getInt(range, "end_line");
  if (end == 0) end = line;
  const bool chars = sc > 0 && ec > 0;
  if (end == line) return chars ? fmt::format("line {}:{}-{}", line, sc, ec) : fmt::format("line {}", line);
  return chars ? fmt::format("line {}:{}-{}:{}", line, sc, end, ec) : fmt::format("line {}-{}", line, end);
}

namespace {

// The text carries its own leading space, so the caller can append it directly whether or not it
// is empty.
std::string diagnosticMeta(const Json& entry) {
  std::vector<std::string> parts;
  if (std::string s = getString(entry, "source"); !s.empty()) parts.push_back("source: " + s);
  // Presence of the key decides, not its value: a code may be a number such as 6133 or a string,
  // and a null one is still shown, as <nil>.
  if (auto it = entry.find("code"); it != entry.end()) parts.push_back("code: " + formatValue(*it));
  if (std::string s = getString(entry, "code_description"); !s.empty()) parts.push_back("code_description: " + s);
  if (parts.empty()) return "";
  return " (" + fmt::format("{}", fmt::join(parts, ", ")) + ")";
}

// Gives the lines that go below a diagnostic, without indentation, which the caller adds. Tags
// share one line; each related entry gets its own.
std::vector<std::string> formatDiagnosticDetails(const Json& entry) {
  std::vector<std::string> details;
  std::vector<std::string> tags;
  for (const Json* t : getMapList(entry, "tags")) {
    std::string label = getString(*t, "label");
    // The fallback works only for a tag that is text; a numeric tag without a label reads as empty
    // and is left out.
    if (label.empty()) label = getString(*t, "tag");
    if (!label.empty()) tags.push_back(std::move(label));
  }
  if (!tags.empty()) details.push_back("tags: " + fmt::format("{}", fmt::join(tags, ", ")));
  for (const Json* rel : getMapList(entry, "related_information")) {
    const std::string message = getString(*rel, "message");
    std::string location;
    if (auto it = rel->find("location"); it != rel->end() && IsMap(*it)) {
      const std::string path = getString(*it, "path");
      const int64_t line = getInt(*it, "start_line");
      const int64_t ch = getInt(*it, "start_char");
      // A location needs both a path and a nonzero line. A column of 0 is dropped, giving c.ts:8
      // rather than c.ts:8:0.
      if (!path.empty() && line != 0)
        location = ch != 0 ? fmt::format("{}:{}:{}", path, line, ch) : fmt::format("{}:{}", path, line);
    }
    std::string d = "related";
    if (!location.empty()) d += ": " + location;
    // The separator depends on what precedes it: "related: b.ts:1:4 - declared here" with a
    // location, "related: no place" without. An entry with neither part still yields a bare
    // "related".
    if (!message.empty()) d += (location.empty() ? ": " : " - ") + message;
    details.push_back(std::move(d));
  }
  return details;
}

}  // namespace

std::string formatDiagnosticLine(const Json& entry) {
  std::string severity = getString(entry, "severity_label");
  if (severity.empty()) severity = "diagnostic";
  const std::string message = getString(entry, "message");
  auto it = entry.find("range");
  const std::string range = it == entry.end() ? "" : formatDiagnosticRange(*it);
  // Severity and meta alone are not worth a line; the empty result tells the caller to skip the
  // entry.
  if (message.empty() && range.empty()) return "";
  const std::string meta = diagnosticMeta(entry);
  if (!range.empty() && !message.empty()) return fmt::format("[{}] {}: {}{}", severity, range, message, meta);
  // Exactly one of range and message is non-empty by now, so this picks whichever exists.
  return fmt::format("[{}] {}{}", severity, range.empty() ? message : range, meta);
}

std::string formatReadFileDiagnostics(const Json& result) {
  // The order of these three checks matters: a missing server silences even an error text, while
  // an error is reported even when diagnostics are flagged unavailable.
  if (getBool(result, "diagnostics_no_server")) return "";
  if (std::string err = getString(result, "diagnostics_error"); !err.empty()) return "error: " + err;
  if (!getBool(result, "diagnostics_available")) return "";
  std::string block;
  if (int64_t version = getInt(result, "diagnostics_version"); version != 0)
    block += fmt::format("version: {}\n", version);
  // Not answered yet is no clean bill of health: say who owes an answer.
  const bool pending = getBool(result, "diagnostics_pending");
  if (pending) {
    auto servers = getStringList(result, "diagnostics_pending_servers");
    block += fmt::format("pending: not answered for this text yet by {}\n",
                         servers.empty() ? std::string("a language server") : fmt::format("{}", fmt::join(servers, ", ")));
  }
  auto entries = getMapList(result, "diagnostics");
  // "none" is claimed only when no server still owes an answer; a pending result with no entries
  // shows just the pending line.
  if (entries.empty() && !pending) block += "diagnostics: none";
  int position = 0;
  for (const Json* entry : entries) {
    // Advanced before the skip below, so an entry without text still uses up its number: if the
    // second of three is empty, the list shows 1 and 3. Items that are not maps were dropped by
    // getMapList and take no number.
    ++position;
    std::string line = formatDiagnosticLine(*entry);
    if (line.empty()) continue;
    block += fmt::format("{}. {}\n", position, line);
    for (const auto& d : formatDiagnosticDetails(*entry)) block += "   " + d + "\n";
  }
  // Removes the line feed left by the last line, and leaves an empty string when every entry was
  // skipped.
  return base::TrimSpace(block);
}

// Writes one tag per file, each preceded by a blank line so the result can be appended to other
// text. Files with an empty block are left out, but one whose block says "diagnostics: none" is
// kept.
std::string formatWriteDiagnostics(const Json& result) {
  std::string out;
  for (const Json* entry : getMapList(result, "lsp_diagnostics")) {
    std::string block = formatReadFileDiagnostics(*entry);
    if (block.empty()) continue;
    out += "\n\n";
    out += buildTag("diagnostics", "file: " + getString(*entry, "file") + "\n" + block);
  }
  return out;
}

std::string formatDirectoryTree(const Json& result) {
  if (!IsMap(result)) return formatJSON(result);
  std::string tree = getString(result, "tree");
  return tree.empty() ? "Nothing in the directory" : tree;
}

std::string formatFilenameSearch(const Json& result) {
  if (!IsMap(result)) return formatJSON(result);
  // Elements that are not strings are dropped, so a list of only numbers counts as no results.
  auto matches = getStringList(result, "matches");
  const std::string note = getString(result, "note");
  if (matches.empty())
    return note.empty() ? "The search returned no results"
                        : "The search returned no results\n\n[" + note + "]";
  std::string out = fmt::format("{}", fmt::join(matches, "\n"));
  // Without a positive total the sentence would have no number to give, so the truncation flag
  // alone adds nothing.
  if (const int64_t total = getInt(result, "total_matches"); getBool(result, "was_truncated") && total > 0) {
    out += fmt::format("\n\n[Showing the best {} of {} matching files. Refine the query to narrow them.]",
                       matches.size(), total);
  }
  if (!note.empty()) out += "\n\n[" + note + "]";
  return out;
}

std::string formatGrep(const Json& result) {
  if (!IsMap(result)) return formatJSON(result);
  auto matches = getMapList(result, "matches");
  const std::string note = getString(result, "note");
  if (matches.empty()) return note.empty() ? "No matches found" : "No matches found\n\n[" + note + "]";
  std::string out;
  for (size_t i = 0; i < matches.size(); ++i) {
    if (i) out.push_back('\n');
    // The line is read as a string; a JSON number here reads as empty and leaves "b.go::y".
    out += fmt::format("{}:{}:{}", getString(*matches[i], "file"), getString(*matches[i], "line"),
                       getString(*matches[i], "content"));
  }
  // The number shown comes from matches_returned, not from the length of the list, so the tool
  // must supply it with the flag and the total.
  const int64_t total = getInt(result, "total_matches");
  if (getBool(result, "was_truncated") && total > 0) {
    // A search that stopped counting knows only a lower bound.
    out += fmt::format("\n\n[Truncated: showing {} of {}{} matches. Refine your query for more specific results.]",
                       getInt(result, "matches_returned"), getBool(result, "total_is_lower_bound") ? "at least " : "",
                       total);
  }
  if (!note.empty()) out += "\n\n[" + note + "]";
  return out;
}

std::string formatMoveFile(const Json& result) {
  if (!IsMap(result)) return formatJSON(result);
  std::string body = getBool(result, "dry_run") ? fmt::format("Would move file from {} to {} (dry run)",
                                                              getString(result, "from"), getString(result, "to"))
                                                : "File moved successfully.";
  return buildTag("move_file", body, Json{{"successful", "true"}});
}

// The result as JSON without the file's old and new content: those are for
// the session's records, and the model has the file already.
std::string formatFindReplace(const Json& result) {
  if (!IsMap(result) || (!result.contains("before_content") && !result.contains("after_content")))
    return formatJSON(result);
  // The input is const, so the two keys are erased from a copy and the caller's result keeps its
  // contents.
  Json shown = result;
  shown.erase("before_content");
  shown.erase("after_content");
  return formatJSON(shown);
}

std::string formatDeleteFile(const Json& result) {
  if (!IsMap(result)) return formatJSON(result);
  std::string body;
  bool ok;
  // Tested before "deleted", because a dry run reports deleted as false and would otherwise be
  // shown as a failure.
  if (getBool(result, "dry_run")) {
    body = fmt::format("Would delete file {} (dry run)", getString(result, "path"));
    ok = true;
  } else if (getBool(result, "deleted")) {
    body = "File deleted successfully.";
    ok = true;
  } else {
    body = "Failed to delete file.";
    ok = false;
  }
  return buildTag("delete_file", body, Json{{"successful", ok ? "true" : "false"}});
}

// notebook_read answers with its display text, which the model reads as it
// is, not as a JSON string.
std::string formatNotebookRead(const Json& result) {
  // Dumping a string as JSON would quote it and escape its line feeds; any other type still goes
  // out as JSON.
  return result.is_string() ? result.get<std::string>() : formatJSON(result);
}

}  // namespace vorlan::agent::formatter
