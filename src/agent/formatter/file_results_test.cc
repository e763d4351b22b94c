/*
 * Checks the text that file and search tool results are turned into, through tables of cases
 * handed to RunCases. Each row holds a case name, a tool name, the JSON result and the exact text
 * expected, so a changed space or line feed in a renderer shows up here. The first table covers
 * how files, images and binaries are shown, the second the diagnostics block that follows a file,
 * and the last the remaining file and search tools. Rows name the tool rather than a renderer, so
 * the choice of renderer by tool name is part of what they describe.
 */
#include <gtest/gtest.h>

#include "agent/formatter/formatter.h"
#include "agent/formatter/test_support.h"

namespace vorlan::agent::formatter {
namespace {

using testing::J;
using testing::RenderCase;
using testing::RunCases;

// Covers the three shapes of a read: fenced text, an image line, and a binary's note with or
// without a dump. The range rows fix the fallbacks: zeros for "one\ntwo" become 1-2/2, and a given
// 40-40/120 is kept although the content is a single line. Path notes are tried on text and on an
// image, since they must follow either one.
TEST(ReadFileTest, FenceAndNotes) {
  // Some rows hold rules that are easy to break. Doubles are cut toward zero, so an end_line of
  // 3.9 reads as 3. A was_truncated of "true" in quotes is not a boolean and adds no notice. The
  // image row carries content and a data URI, and neither may reach the text. The two grep rows
  // sit here because they check the same bracketed note, once after an empty search and once after
  // the matches.
  RunCases({
      {"end_line 0 counts the lines; total follows the end", "read_file",
       J(R"({"path":"a.go","content":"one\ntwo","start_line":0,"end_line":0,"total_lines":0})"),
       "```a.go:1-2/2\none\ntwo\n```"},
      {"given range", "read_file",
       J(R"({"path":"main.c","content":"x","start_line":40,"end_line":40,"total_lines":120,"lines_returned":1})"),
       "```main.c:40-40/120\nx\n```"},
      {"empty content", "read_file", J(R"({"path":"e","content":""})"), "```e:1-0/0\n\n```"},
      {"doubles read as integers", "read_file",
       J(R"({"path":"p","content":"a\nb\nc","start_line":2.0,"end_line":3.9,"total_lines":10.0})"),
       "```p:2-3/10\na\nb\nc\n```"},
      {"truncated", "read_file",
       J(R"({"path":"a.go","content":"a\nb","start_line":1,"end_line":2,"total_lines":90,"was_truncated":true})"),
       "```a.go:1-2/90\na\nb\n```\n\n[Truncated: showing lines 1-2 of 90 total. To read on, call read_file with the query "
       "a.go:3.]"},
      {"truncation flag must be the boolean", "read_file",
       J(R"({"path":"a","content":"a","was_truncated":"true"})"), "```a:1-1/1\na\n```"},
      {"image", "read_file",
       J(R"({"path":"logo.png","is_image":true,"mime_type":"image/png","file_size":2048,"content":"ignored",
             "image_data_uri":"data:image/png;base64,AAAA"})"),
       "[Image file: logo.png (image/png, 2048 bytes) — image content attached below]"},
      {"binary: the note alone", "read_file",
       J(R"({"path":"prog","is_binary":true,"file_type":"ELF","file_size":9,"note":"prog is a binary file."})"),
       "prog is a binary file."},
      {"binary with a dump", "read_file",
       J(R"({"path":"prog","is_binary":true,"note":"Bytes 0-1:","hex_dump":"00000000: 7f45  .E\n"})"),
       "Bytes 0-1:\n```\n00000000: 7f45  .E\n```"},
      // Which name was read, when not the one written, after the file.
      {"another name read", "read_file",
       J(R"({"path":"a.go","content":"x","path_note":"nothing is named \" a.go\": used \"a.go\""})"),
       "```a.go:1-1/1\nx\n```\n\n[nothing is named \" a.go\": used \"a.go\"]"},
      {"another image read", "read_file",
       J(R"({"path":"p.png","is_image":true,"mime_type":"image/png","file_size":1,"path_note":"used \"p.png\""})"),
       "[Image file: p.png (image/png, 1 bytes) — image content attached below]\n\n[used \"p.png\"]"},
      {"grep's note", "grep", J(R"({"matches":[],"note":"nothing is named \"x\": nothing was searched"})"),
       "No matches found\n\n[nothing is named \"x\": nothing was searched]"},
      {"grep's note after the matches", "grep",
       J(R"({"matches":[{"file":"a","line":"1","content":"c"}],"total_matches":1,"note":"ripgrep's rules"})"),
       "a:1:c\n\n[ripgrep's rules]"},
  });
}

// Pins which states produce a block and which leave the fence alone. The result with no server
// also carries an error text, and the one for a failed server is also marked unavailable; together
// they fix the order in which formatReadFileDiagnostics tests its flags.
TEST(ReadFileTest, DiagnosticsBlock) {
  // Ends in a blank line because a block follows it. The cases that expect no block spell out the
  // fence themselves, without those two line feeds.
  const std::string fence = "```a.ts:1-1/1\nx\n```\n\n";
  // Splices members into the object as raw JSON text, so the argument must be a list of
  // "key":value pairs with no outer braces and no trailing comma. Path and content stay fixed,
  // which keeps the fence the same for every case.
  auto withDiags = [](std::string extra) {
    return J(R"({"path":"a.ts","content":"x",)" + extra + "}");
  };
  RunCases({
      {"none, with version", "read_file",
       withDiags(R"("diagnostics_available":true,"diagnostics":[],"diagnostics_version":7)"),
       fence + "<diagnostics>\nversion: 7\ndiagnostics: none\n</diagnostics>"},
      {"pending: no clean bill of health", "read_file",
       withDiags(R"("diagnostics_available":true,"diagnostics":[],"diagnostics_pending":true,
                   "diagnostics_pending_servers":["pyright"])"),
       fence + "<diagnostics>\npending: not answered for this text yet by pyright\n</diagnostics>"},
      {"pending beside another server's answer", "read_file",
       withDiags(R"("diagnostics_available":true,"diagnostics":[{"message":"m","severity_label":"error"}],
                   "diagnostics_pending":true,"diagnostics_pending_servers":["a","b"])"),
       fence + "<diagnostics>\npending: not answered for this text yet by a, b\n1. [error] m\n</diagnostics>"},
      {"no server for the file's kind: no block", "read_file",
       withDiags(R"("diagnostics_available":false,"diagnostics":[],"diagnostics_no_server":true,
                   "diagnostics_error":"no LSP server configured for a.ts")"),
       "```a.ts:1-1/1\nx\n```"},
      {"not available: no block", "read_file", withDiags(R"("diagnostics_available":false,"diagnostics":[])"),
       "```a.ts:1-1/1\nx\n```"},
      {"error wins even when not available", "read_file",
       withDiags(R"("diagnostics_available":false,"diagnostics_error":"server did not start")"),
       fence + "<diagnostics>\nerror: server did not start\n</diagnostics>"},
      {"numbers skip an empty entry", "read_file",
       withDiags(R"("diagnostics_available":true,"diagnostics":[
           {"message":"first","severity_label":"error"},
           {"severity_label":"warning"},
           "not a map",
           {"message":"third"}])"),
       fence + "<diagnostics>\n1. [error] first\n3. [diagnostic] third\n</diagnostics>"},
      {"ranges, meta, tags and related information", "read_file",
       withDiags(R"("diagnostics_available":true,"diagnostics_version":2,"diagnostics":[
           {"message":"unused x","severity_label":"warning","source":"ts","code":6133,
            "range":{"start_line":3,"start_char":5,"end_line":3,"end_char":9},
            "tags":[{"tag":1,"label":"unnecessary"},{"tag":"raw"},{"tag":2}],
            "related_information":[
              {"message":"declared here","location":{"path":"b.ts","start_line":1,"start_char":4}},
              {"message":"see also","location":{"path":"c.ts","start_line":8,"start_char":0}},
              {"message":"no place","location":{"path":"","start_line":2}},
              {"location":{"path":"d.ts","start_line":5}},
              {}]},
           {"message":"m","code":"E1","code_description":"https://x/E1",
            "range":{"start_line":3,"start_char":5,"end_line":3,"end_char":0}},
           {"range":{"start_line":2,"start_char":1,"end_line":4,"end_char":6},"code":null},
           {"range":{"start_line":2,"start_char":0,"end_line":4,"end_char":6},"severity_label":"hint"},
           {"message":"no line","range":{"start_line":0,"start_char":3}},
           {"message":"range is text","range":"line 9"}])"),
       fence +
           "<diagnostics>\nversion: 2\n"
           "1. [warning] line 3:5-9: unused x (source: ts, code: 6133)\n"
           "   tags: unnecessary, raw\n"
           "   related: b.ts:1:4 - declared here\n"
           "   related: c.ts:8 - see also\n"
           "   related: no place\n"
           "   related: d.ts:5\n"
           "   related\n"
           "2. [diagnostic] line 3: m (code: E1, code_description: https://x/E1)\n"
           "3. [diagnostic] line 2:1-4:6 (code: <nil>)\n"
           "4. [hint] line 2-4\n"
           "5. [diagnostic] no line\n"
           "6. [diagnostic] range is text\n"
           "</diagnostics>"},
  });
}

// Covers the renderers with little logic of their own, including what each says when there is
// nothing to list. Dry runs of move and delete count as successful and must say "Would", so that
// they cannot be taken for the real action.
TEST(FileResultsTest, TreeSearchGrepMoveDelete) {
  // The grep rows separate the conditions for the truncation notice: 100 of 250 when the total is
  // known, "at least 1000" when counting stopped early, and no notice when the flag comes without
  // a total. The second match in the plain grep row has a numeric line, which is read as text and
  // so comes out empty. The dry-run delete has deleted set to false yet expects success, so
  // dry_run has to be tested first. The notebook rows check that a string passes through with its
  // quotes and trailing line feeds intact.
  RunCases({
      {"tree", "directory_tree", J(R"({"path":".","tree":"src/\n  a.cc"})"), "src/\n  a.cc"},
      {"empty tree", "directory_tree", J(R"({"path":".","tree":""})"), "Nothing in the directory"},
      {"filename matches", "filename_search", J(R"({"matches":["a.go",3,"b/c.go"]})"), "a.go\nb/c.go"},
      {"no filename matches", "filename_search", J(R"({"matches":[1,2]})"), "The search returned no results"},
      {"filename list cut", "filename_search", J(R"({"matches":["a.go","b.go"],"total_matches":31,"was_truncated":true})"),
       "a.go\nb.go\n\n[Showing the best 2 of 31 matching files. Refine the query to narrow them.]"},
      {"grep", "grep",
       J(R"({"matches":[{"file":"a.go","line":"12","content":"x := 1"},{"file":"b.go","line":7,"content":"y"}],
             "total_matches":2,"matches_returned":2})"),
       "a.go:12:x := 1\nb.go::y"},
      {"grep truncated", "grep",
       J(R"({"matches":[{"file":"a","line":"1","content":"c"}],"was_truncated":true,"total_matches":250,
             "matches_returned":100})"),
       "a:1:c\n\n[Truncated: showing 100 of 250 matches. Refine your query for more specific results.]"},
      {"grep count that stopped", "grep",
       J(R"({"matches":[{"file":"a","line":"1","content":"c"}],"was_truncated":true,"total_matches":1000,
             "matches_returned":100,"total_is_lower_bound":true})"),
       "a:1:c\n\n[Truncated: showing 100 of at least 1000 matches. Refine your query for more specific results.]"},
      {"grep truncated without a total", "grep",
       J(R"({"matches":[{"file":"a","line":"1","content":"c"}],"was_truncated":true})"), "a:1:c"},
      {"grep without maps", "grep", J(R"({"matches":["a:1:c"]})"), "No matches found"},
      {"grep not a map", "grep", J(R"([{"file":"a"}])"), R"([{"file":"a"}])"},
      {"move", "move_file", J(R"({"from":"a","to":"b"})"),
       "<move_file successful=\"true\">\nFile moved successfully.\n</move_file>"},
      {"move dry run", "move_file", J(R"({"from":"a","to":"b","dry_run":true})"),
       "<move_file successful=\"true\">\nWould move file from a to b (dry run)\n</move_file>"},
      {"delete", "delete_file", J(R"({"path":"a","deleted":true})"),
       "<delete_file successful=\"true\">\nFile deleted successfully.\n</delete_file>"},
      {"delete dry run", "delete_file", J(R"({"path":"a","deleted":false,"dry_run":true})"),
       "<delete_file successful=\"true\">\nWould delete file a (dry run)\n</delete_file>"},
      {"delete failed", "delete_file", J(R"({"path":"a","deleted":false})"),
       "<delete_file successful=\"false\">\nFailed to delete file.\n</delete_file>"},
      {"notebook text as it is", "notebook_read", Json("Notebook: a.ipynb (1 cells)\n\nCell 0 [markdown]:\n\"q\"\n\n"),
       "Notebook: a.ipynb (1 cells)\n\nCell 0 [markdown]:\n\"q\"\n\n"},
      {"notebook result not a text", "notebook_read", J(R"({"a":1})"), R"({"a":1})"},
  });
}

}  // namespace
}  // namespace vorlan::agent::formatter
