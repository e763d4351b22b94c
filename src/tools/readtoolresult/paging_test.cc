// "read_tool_result" as the agent builds it, over the agent's own result
// store and page cut.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "agent/defaults/defaults.h"
#include "agent/agent_testing.h"
#include "agent/tool_exec_testing.h"
#include "agentfs/agentfs.h"
#include "context/context.h"
#include "tools/readtoolresult/readtoolresult.h"

namespace vorlan::agent {

namespace {

// The agent's read_tool_result family.
ToolPtr reader(Agent& a) {
  // The list may hold null entries, hence the check before Has. The first tool that answers to the
  // name is taken.
  for (const ToolPtr& t : a.Tools().List().Tools()) {
    if (t && t->Has("read_tool_result")) return t;
  }
  return nullptr;
}

using tools::Json;

TEST(ReadToolResult, PagesThroughTheAgentsStore) {
  Workspace ws;
  AgentPtr agent =
      New(ws.root, nullptr, {WithSkipMCP(true), WithAppContext(context::NewContext())});
  ToolPtr tool = reader(*agent);
  ASSERT_TRUE(tool);
  // 25 000 lines of ten bytes; the default limit of 25 000 tokens gives pages of 100 000 bytes.
  std::string lines;
  for (int i = 0; i < 25000; ++i) lines += fmt::format("{:09d}\n", i);
  // Stored straight into the executor, without a real tool call, so the texts and their ids are
  // known exactly.
  ToolExecutorTestAccess::store(agent->Executor(), "call_lines", lines);
  // Has no line break anywhere, so a page can't end at one and has to be cut at the full 100 000
  // bytes.
  ToolExecutorTestAccess::store(agent->Executor(), "call_flat", std::string(150000, 'x'));

  // One call and the page it must give: offset is where the page starts after the argument has
  // been converted, end is one past its last byte.
  struct Case {
    const char* name;
    Json args;
    int64_t offset;
    int64_t end;  // -1: the call fails
    const char* error;
  };
  const int64_t total = static_cast<int64_t>(lines.size());
  // Offsets are converted first: -5 becomes 0, the text "120" is parsed and 120.9 loses its
  // fraction. From 120 a full page ends at 100120, which is a multiple of ten and so a line end.
  // From 5 it would end at 100005, inside a line, and is drawn back to 100000. From 200000 only 50
  // 000 bytes remain, so the page stops at total, 250 000.
  const Case cases[] = {
      {"negative", Json{{"call_id", "call_lines"}, {"offset", -5}}, 0, 100000, ""},
      {"text", Json{{"call_id", "call_lines"}, {"offset", "120"}}, 120, 100120, ""},
      {"float", Json{{"call_id", "call_lines"}, {"offset", 120.9}}, 120, 100120, ""},
      {"mid-line", Json{{"call_id", "call_lines"}, {"offset", 5}}, 5, 100000, ""},
      {"last page", Json{{"call_id", "call_lines"}, {"offset", 200000}}, 200000, total, ""},
      {"at the end", Json{{"call_id", "call_lines"}, {"offset", total}}, total, total, ""},
      {"no line break", Json{{"call_id", "call_flat"}, {"offset", 0}}, 0, 100000, ""},
      {"bad text", Json{{"call_id", "call_lines"}, {"offset", "12a"}}, 0, -1,
       "offset must be an integer"},
      {"absent", Json{{"call_id", "call_lines"}}, 0, -1, "offset is required"},
      {"boolean", Json{{"call_id", "call_lines"}, {"offset", true}}, 0, -1, "offset is required"},
      {"no id", Json{{"call_id", ""}, {"offset", 0}}, 0, -1, "call_id is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tool->Exec("read_tool_result", c.args);
    if (c.end < 0) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    const std::string id = c.args["call_id"];
    // One branch makes a temporary, so the conditional yields a new string in both cases; binding
    // it to a const reference keeps it alive to the end of the loop body.
    const std::string& text = id == "call_flat" ? std::string(150000, 'x') : lines;
    const int64_t length = static_cast<int64_t>(text.size());
    Json want = {{"content", text.substr(static_cast<size_t>(c.offset),
                                         static_cast<size_t>(c.end - c.offset))},
                 {"offset", c.offset},
                 {"end_offset", c.end},
                 {"total_length", length}};
    // The three continuation keys belong to pages that stop short of the text. A page reaching the
    // end, even the empty one at offset total, must come without them, and the comparison of the
    // whole object would show any extra key.
    if (c.end < length) {
      want["has_more"] = true;
      want["next_offset"] = c.end;
      want["notice"] = fmt::format(
          "[More content available. Use read_tool_result with call_id \"{}\" and offset {} to "
          "continue reading.]",
          id, c.end);
    }
    EXPECT_EQ(*r, want);
  }

  auto unknown = tool->Exec("read_tool_result", Json{{"call_id", "nope"}, {"offset", 0}});
  // An unknown id is a successful call whose JSON carries an error text, unlike the bad arguments
  // above, which fail the call.
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(*unknown, (Json{{"error",
                             "No stored result found for call_id \"nope\". Results are only stored "
                             "when truncated."}}));
  ASSERT_EQ(tool->Definitions().size(), 1u);
  EXPECT_EQ(tool->Definitions()[0].strict, false);
  agent->Close();
}

// A cut result is kept whole in a file of the session: an agent built again
// for the same session (the engine restarted) pages it to its end. The
// call id, the model's text, never names the file.
TEST(ReadToolResult, ACutResultOutlivesTheAgentInTheSessionFolder) {
  Workspace ws;
  // Fixed, because the session folder is derived from the session id and the start time: both
  // agents and the test must arrive at the same one.
  const base::TimePoint start{std::chrono::seconds(1772625600)};
  // Makes a new context at each call, so the two agents have the id and start time in common but
  // no object.
  auto session = [&] {
    auto app = context::NewContext();
    app->WithSessionID("paging-session").WithStartTime(start);
    return app;
  };
  // Used as a path, this would climb out of the results folder; the single file found there later
  // shows that the id was hashed instead.
  const std::string id = "../../escape/../call";
  std::string lines;
  // Each line is 12 bytes, 36 000 in all. At the four bytes a token seen in the paging test (25
  // 000 tokens, 100 000 bytes), the limit of 1000 tokens below leaves about 4 000, so the result
  // is sure to be cut.
  for (int i = 0; i < 3000; ++i) lines += fmt::format("line {:06d}\n", i);
  const Json result = {{"url", "u"}, {"format", "text"}, {"content", lines}};

  std::string whole;
  {
    AgentPtr first = New(ws.root, nullptr,
                         {WithSkipMCP(true), WithAppContext(session()), AgentTestPeer::MaxToolResultTokens(1000)});
    FormattedToolResult cut = first->Executor().FormatResultForModel(id, "read_url_contents", result);
    EXPECT_NE(cut.text.find("Use read_tool_result"), std::string::npos);
    // Closed and then destroyed at the end of the block, so what is read from here on has to come
    // from the file.
    first->Close();
  }
  // The session's file holds the whole text (the engine keeps no second copy
  // in memory).
  const std::string folder =
      tools::readtoolresult::ResultsFolder(agentfs::CliSessionDir("paging-session", start));
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(folder)) files.push_back(e.path());
  // Exactly one file also means that no temporary file was left beside the result.
  ASSERT_EQ(files.size(), 1u);
  {
    // The length is far beyond the text; ReadResult cuts it down to what is there, which gives the
    // whole result in one read.
    auto stored = tools::readtoolresult::ReadResult(folder, id, 0, 1 << 30);
    ASSERT_TRUE(stored) << stored.error().Message();
    whole = stored->bytes;
  }
  ASSERT_GT(whole.size(), 30000u);
  // The last line lies well past the cut, so finding it shows that the full text was kept and not
  // the shortened one.
  EXPECT_NE(whole.find("line 002999"), std::string::npos);
  EXPECT_LT(std::filesystem::file_size(files[0]), whole.size() / 4) << "kept compressed";
  // 64 hex digits for the 32 bytes of a SHA-256, plus the five characters of ".zlib".
  EXPECT_EQ(files[0].filename().string().size(), 64u + 5) << files[0];
  EXPECT_TRUE(files[0].filename().string().ends_with(".zlib")) << files[0];
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode holds along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  AgentPtr again = New(ws.root, nullptr, {WithSkipMCP(true), WithAppContext(session())});
  ToolPtr tool = reader(*again);
  ASSERT_TRUE(tool);
  std::string read;
  int64_t offset = 0;
  // The bound ends the test if next_offset ever stopped advancing; the normal way out is the break
  // on the last page.
  for (int pages = 0; pages < 100; ++pages) {
    auto r = tool->Exec("read_tool_result", Json{{"call_id", id}, {"offset", offset}});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_TRUE(r->contains("content")) << r->dump();
    read += (*r)["content"].get<std::string>();
    EXPECT_EQ((*r)["total_length"], static_cast<int64_t>(whole.size()));
    if (!r->contains("next_offset")) break;
    offset = (*r)["next_offset"];
  }
  // Equal only if the pages join without a gap or an overlap.
  EXPECT_EQ(read, whole);
  again->Close();
}

// The kept files read back every range as the text holds it, across the
// pieces they are compressed in; a session of an older version, whose file
// holds the text as it is under the bare name, reads the same, and a new
// result of that id replaces it. Either file reads whole by its path.
TEST(ReadToolResult, KeptFilesReadEveryRangeOfTheText) {
  namespace rr = tools::readtoolresult;
  Workspace ws;
  const std::string folder = rr::ResultsFolder(ws.root + "/session");
  // Has to match the piece size in result_files.cc; with another value the ranges below would
  // still pass but no longer fall on the piece boundaries.
  constexpr int64_t kPiece = 256 * 1024;
  std::string text;
  for (int i = 0; text.size() < 3 * kPiece + 5; ++i) text += fmt::format("{:07d} {}\n", i, i * 7919 % 1000);
  // The loop stops at the first line that reaches the size, so the surplus is trimmed to exactly
  // 786 437 bytes: three full pieces and one of 5 bytes.
  text.resize(3 * kPiece + 5);
  struct Range {
    int64_t offset, length;
  };
  // Chosen around the boundaries: kPiece - 3 with 6 bytes takes three from each side, kPiece with
  // kPiece is exactly the second piece, and kPiece - 1 with 2 * kPiece + 2 touches four pieces.
  // The rest start before the text, at its end or far beyond it, or ask for nothing.
  const Range ranges[] = {{0, 10},          {0, 1 << 30},     {kPiece - 3, 6}, {kPiece, kPiece},
                          {kPiece - 1, 2 * kPiece + 2}, {3 * kPiece, 100}, {3 * kPiece + 5, 1},
                          {-4, 3},          {7, 0},           {1 << 30, 5}};
  // These sizes give 1, 1, 1, 2 and 4 pieces. Every save uses the same id, so each round also
  // replaces the file of the round before.
  for (const int64_t size : {int64_t{1}, kPiece - 1, kPiece, kPiece + 1, 3 * kPiece + 5}) {
    const std::string whole = text.substr(0, static_cast<size_t>(size));
    ASSERT_TRUE(rr::SaveResult(folder, "c", whole));
    for (const Range& r : ranges) {
      SCOPED_TRACE(fmt::format("size {} offset {} length {}", size, r.offset, r.length));
      auto got = rr::ReadResult(folder, "c", r.offset, r.length);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->total, size);
      // The expected range follows the rule of the reader: a negative offset moves to 0 without
      // shortening the length, so -4 with 3 bytes gives the first three.
      const int64_t from = std::clamp<int64_t>(r.offset, 0, size);
      const int64_t n = std::clamp<int64_t>(r.length, 0, size - from);
      EXPECT_EQ(got->bytes, whole.substr(static_cast<size_t>(from), static_cast<size_t>(n)));
    }
  }

  // An older version's file under the bare name.
  std::filesystem::remove_all(folder);
  // Saved just to learn the hashed file name from the folder; its content is thrown away below.
  ASSERT_TRUE(rr::SaveResult(folder, "old", "placeholder"));
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(folder)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  auto compressed = rr::ReadResultFile(files[0].string());
  ASSERT_TRUE(compressed) << compressed.error().Message();
  EXPECT_EQ(*compressed, "placeholder");
  // stem() drops the ".zlib" suffix, which leaves the bare hex name.
  const std::filesystem::path bare = files[0].parent_path() / files[0].stem();
  std::filesystem::remove(files[0]);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is read.
  std::ofstream(bare, std::ios::binary) << text;
  auto plain = rr::ReadResultFile(bare.string());
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(*plain, text);
  EXPECT_TRUE(rr::HasResult(folder, "old"));
  // The same boundary as in the ranges above, now over the uncompressed form, where it must make
  // no difference.
  auto old = rr::ReadResult(folder, "old", kPiece - 1, 10);
  ASSERT_TRUE(old) << old.error().Message();
  EXPECT_EQ(old->total, static_cast<int64_t>(text.size()));
  EXPECT_EQ(old->bytes, text.substr(kPiece - 1, 10));
  ASSERT_TRUE(rr::SaveResult(folder, "old", "new text"));
  // Saving has to remove the bare file too, or two results of one id would lie side by side.
  EXPECT_FALSE(std::filesystem::exists(bare));
  auto again = rr::ReadResult(folder, "old", 0, 100);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes, "new text");
  EXPECT_FALSE(rr::HasResult(folder, "other"));
  auto none = rr::ReadResult(folder, "other", 0, 100);
  ASSERT_FALSE(none);
  // A missing result must be recognisable by kind and not just by its message, so that callers can
  // tell it from a failed read.
  EXPECT_TRUE(none.error().Is(base::kNotExist));
}

}  // namespace
}  // namespace vorlan::agent
