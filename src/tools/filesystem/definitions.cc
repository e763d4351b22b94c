// The model-facing definitions of the seven file tools, built once.
#include "tools/filesystem/filesystem.h"

#include "tools/definition.h"

namespace vorlan::tools::filesystem {
namespace {

// Json reads a braced list whose entries are all pairs led by a string as an object, so
// Param("string", "Source file path") becomes {"type": "string", "description": "Source file
// path"}.
Json Param(std::string_view type, std::string_view description) {
  return Json{{"type", type}, {"description", description}};
}

// The names and argument keys written here are the ones a call has to use: Tool::Exec takes
// "read_file" with a "query" argument, so a rename here must be matched where calls are handled.
// String pieces on neighbouring lines are joined with nothing between them, which is why a piece
// that stops in mid-sentence carries its own trailing space.
std::vector<ToolDefinition> Build() {
  std::vector<ToolDefinition> defs;
  // Path and line range travel in one string, as in `path/to/file.txt:100-300`, so the schema has
  // a single query argument and no separate keys for start and end.
  defs.push_back(DefineTool(
      "read_file",
      "Read the contents of a file. By default the whole file is read; to read only part of it, "
      "add a line range to the path, for example `path/to/file.txt:100-300`. It is recommended "
      "that you only include a range if the initial reading of the file was truncated in a "
      "previous call. For Jupyter notebooks (.ipynb), use notebook_read for a cell-level view.",
      ObjectSchema({{"query", Param("string",
                              "File path to read content from, and optionally a range "
                              "of lines to read.")}},
             Json::array({"query"})),
      true));
  defs.push_back(DefineTool(
      "directory_tree",
      "List the directory structure starting from a given path, showing files and subdirectories "
      "in a tree format, four levels deep. Files that git ignores (tracked files are always shown) "
      "or that .vorlanignore lists are left out; ignored folders and .git appear collapsed to an "
      "item count, and the result notes how many tracked files .vorlanignore hid. A folder outside "
      "the workspace, or a virtual workspace, is shown without any ignore rules.",
      ObjectSchema({{"start_dir", Param("string", "Directory path to show tree for")}},
             Json::array({"start_dir"})),
      true));
  // Of the two arguments query alone is in the required list, which agrees with the directory's
  // text: left out, it means the current working directory. The depth and the hidden kinds are
  // spelled out as plain text, so a change to the search rules has to be carried over here by
  // hand.
  defs.push_back(DefineTool(
      "filename_search",
      "Search for files by name using fuzzy matching. Returns matching file paths or full file "
      "content if a single match is found. Searches 20 levels deep, leaving out what git ignores "
      "(tracked files stay), what .vorlanignore lists, and a built-in table that also hides "
      "tracked files: lock files, *.log, *.min.js, *.d.ts, .env files, and folders such as "
      "node_modules/, dist/, build/ and vendor/; the result notes how many tracked files that hid. "
      "A virtual workspace has no ignore rules: there hidden folders are skipped unless the query "
      "starts with a dot.",
      ObjectSchema({{"query", Param("string", "Fuzzy search query for filenames")},
              {"directory",
               Param("string",
                     "Optional directory to search in. Defaults to the current working directory. "
                     "Use this to search in linked project directories.")}},
             Json::array({"query"})),
      false));
  // use_regex is required next to query, so the caller states in each call whether `a|b` is three
  // literal characters or an alternation. The doubled backslash in the source reaches the model as
  // a single one, the form it is told not to write.
  defs.push_back(DefineTool(
      "grep",
      "Search file contents for text or a regular expression and return the matching lines. "
      "Regular expressions follow the search engine's own syntax: write alternation with a bare "
      "vertical bar (a|b), never a backslashed one (\\|); group with parentheses; look-around "
      "and back-references are not supported. Hidden files and folders (names starting with a "
      "dot), files that git ignores (tracked files are searched), files .vorlanignore lists, "
      "links, binary files and anything more than 20 levels below the directory are not searched; "
      "the result notes how many tracked files .vorlanignore hid, and says so when a fallback "
      "search with other rules answered. A virtual workspace has no ignore rules: there only .git, "
      ".hg, .svn, node_modules and __pycache__ folders are skipped. In a large workspace always "
      "pass a directory to limit the search.",
      ObjectSchema({{"query", Param("string",
                              "Text or regular expression to search for (a|b for alternation, "
                              "parentheses for groups, no look-around or back-references)")},
              {"use_regex", Param("boolean", "Whether to interpret the query as a regex pattern")},
              {"directory",
               Param("string",
                     "Directory path to search within. If you know the approximate location of "
                     "the code, always provide this to limit the search scope and return results "
                     "faster. Defaults to the current working directory. Use this to search in "
                     "linked project directories.")}},
             Json::array({"query", "use_regex"})),
      false));
  // The path keys differ from tool to tool and are not interchangeable: from_path and to_path
  // here, file_path for delete_file, plain path for find_replace_in_file.
  defs.push_back(DefineTool("move_file", "Move or rename a file from one path to another",
                        ObjectSchema({{"from_path", Param("string", "Source file path")},
                                {"to_path", Param("string", "Destination file path")}},
                               Json::array({"from_path", "to_path"})),
                        true));
  defs.push_back(DefineTool("delete_file", "Delete a file from the filesystem",
                        ObjectSchema({{"file_path", Param("string", "Path to the file to delete")}},
                               Json::array({"file_path"})),
                        true));
  // The same change can be asked for in two ways: {"path": "a.cc", "regex": "s/foo/bar/g"} or
  // {"path": "a.cc", "pattern": "foo", "replacement": "bar", "replace_all": true}. The required
  // list does not express this either-or, so it names path alone and the description states the
  // rule.
  defs.push_back(DefineTool(
      "find_replace_in_file",
      "Line-based find and replace in one file, for repetitive changes such as renaming an "
      "identifier throughout a file. Prefer the edit and patch tools for any other change. "
      "Matches and replacements must stay within a single line. Give either `regex` as "
      "\"s/pattern/replacement/[flags]\" or \"pattern=>replacement\", or `pattern` with "
      "`replacement`. Flags: i (case-insensitive), g (replace all), 1 (first match only).",
      ObjectSchema({{"path", Param("string", "Path to the file to modify")},
              {"regex", Param("string", "Substitution spec (e.g. `s/foo/bar/g` or `foo=>bar`)")},
              {"pattern", Param("string", "Regex pattern to find (used when `regex` is omitted)")},
              {"replacement",
               Param("string", "Replacement string for `pattern` (used when `regex` is omitted)")},
              {"flags", Param("string", "Regex flags for replacements (i, g, 1)")},
              {"replace_all",
               Param("boolean",
                     "Whether to replace all matches when using `pattern` (overrides flags if "
                     "set)")}},
             Json::array({"path"})),
      false));
  // The list keeps the order of the calls above, read_file first and find_replace_in_file last.
  return defs;
}

}  // namespace

// Returns a copy, so a caller may reorder or edit its list without touching the kept one.
std::vector<ToolDefinition> Tool::Definitions() {
  // Built on the first call. The language runs this initialisation once even when several threads
  // arrive together, so no lock is needed.
  static const std::vector<ToolDefinition> defs = Build();
  return defs;
}

}  // namespace vorlan::tools::filesystem
