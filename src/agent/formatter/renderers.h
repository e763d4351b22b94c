// The per-tool renderers behind FormatToolResult. Each takes the whole
// result and falls back to formatJSON when it is not a map. Private to the
// package.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "agent/formatter/formatter.h"

namespace vorlan::agent::formatter {

// Changes formatJSON makes while it writes, so that a renderer leaving out
// or shortening a few values of a large result need not copy it: nodes of
// the written value (by address) whose string is written as another, and
// map members left out.
struct Rewrites {
  std::unordered_map<const Json*, std::string> replace;
  std::unordered_set<const Json*> omit;
};
std::string formatJSONRewritten(const Json& v, const Rewrites* rewrites);
base::Result<std::string> marshalRewritten(const Json& v, const Rewrites* rewrites);

std::string formatReadFile(const Json& result);
std::string formatReadFileDiagnostics(const Json& result);
// The diagnostics blocks of an edit's written files ("lsp_diagnostics"),
// each led by a blank line; empty when there are none.
std::string formatWriteDiagnostics(const Json& result);
std::string formatDiagnosticLine(const Json& entry);
std::string formatDiagnosticRange(const Json& range);
std::string formatDirectoryTree(const Json& result);
std::string formatFilenameSearch(const Json& result);
std::string formatGrep(const Json& result);
std::string formatMoveFile(const Json& result);
std::string formatDeleteFile(const Json& result);
std::string formatFindReplace(const Json& result);
std::string formatNotebookRead(const Json& result);

std::string mergeTerminalToolContent(std::string_view first, std::string_view second);
std::string formatStartTerminal(const Json& result);
std::string formatSendTerminalInput(const Json& result);
std::string formatReadTerminal(const Json& result);
std::string formatKillTerminal(const Json& result);
std::string formatWait(const Json& result);

std::string formatCodeEdit(const Json& result);
std::string formatApplyPatch(const Json& result);
std::string formatPlanningResult(const Json& result);
std::string formatQuestionnaire(const Json& result);
std::string formatTodoResult(const Json& result);
std::string formatReadURLContents(const Json& result);
std::string formatSearchWeb(const Json& result);
std::string formatScriptResult(const Json& result);

// The fenced "path:start-end/total" block shared by read_file and failed
// edits, with its truncation note.
std::string fencedFileBlock(const Json& result, std::string_view pathKey);

}  // namespace vorlan::agent::formatter
