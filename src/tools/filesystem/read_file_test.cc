/*
 * Drives the read_file tool through Exec, as a caller would, and checks the JSON or the error
 * message that comes back; only the query parser is called directly. The fixture builds a fresh
 * folder tree with a workspace inside it, and a test writes its files there, reads them by query
 * and compares a one-line summary of the window or single fields. The tool and the fixture share
 * one tracker, so a test can ask afterwards what a read recorded. Files placed beside the
 * workspace count as external. The last test swaps the disk for an in-memory file system.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/json.h"
#include "base/utf8.h"
#include "pathpolicy/pathpolicy.h"
#include "tools/filesystem/filesystem.h"
#include "tools/filesystem/test_support.h"

namespace vorlan::tools::filesystem {
namespace {

using testing::TempTree;

// Both ends are included and the last line ends in a newline too, so Lines(1, 25) holds 25
// newlines and the tool reports 26 lines for it, the last one empty.
std::string Lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

// The workspace is a subfolder of the temporary tree, not its root, so that tests can put files
// next to it that are on disk but outside what the tool may read.
class ReadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.Mkdir("ws");
    ws_ = tree_ / "ws";
    // The last argument is the file system, as the in-memory test at the end shows; null here, and
    // the tool reads what Put wrote to the disk.
    tool_ = New(ws_, false, tracker_, nullptr);
  }

  void Put(const std::string& rel, std::string_view data) { tree_.Write("ws/" + rel, data); }

  Result<Json> Read(const std::string& query) {
    return tool_->Exec("read_file", Json{{"query", query}});
  }

  // The window fields of a successful read, in one line.
  std::string Window(const std::string& query) {
    // A failure becomes text as well, so one string comparison covers both outcomes and a mismatch
    // prints the message.
    auto r = Read(query);
    if (!r) return "error: " + r.error().Message();
    const Json& j = *r;
    return fmt::format("{}-{} returned {} total {} truncated {}", j["start_line"].get<int64_t>(),
                       j["end_line"].get<int64_t>(), j["lines_returned"].get<int64_t>(),
                       j["total_lines"].get<int64_t>(), j["was_truncated"].get<bool>());
  }

  // A read that unexpectedly works yields "succeeded", which matches none of the expected
  // messages, so the comparison fails without touching a missing error.
  std::string Error(const std::string& query) {
    auto r = Read(query);
    return r ? "succeeded" : r.error().Message();
  }

  // Members are destroyed in reverse order, so the tool and the tracker are gone before the tree
  // they worked on.
  TempTree tree_;
  std::string ws_;
  std::shared_ptr<filestate::Tracker> tracker_ = filestate::NewTracker();
  std::shared_ptr<Tool> tool_;
};

TEST_F(ReadFile, WindowsOfLines) {
  Put("src/a.go", Lines(1, 25));
  Put("big.txt", Lines(1, 2000));
  // An end below the start is ignored: 300-100 falls back to 1500 lines, 300 to 1799. For 0-10 the
  // length is counted first, eleven lines, and then the start rises to 1, giving 1-11. A start
  // past the end returns nothing, and end_line is then start - 1, as in 27-26. Numbers too long
  // for 64 bits saturate at 9223372036854775807.
  struct {
    std::string query, want;
  } cases[] = {
      {"src/a.go:10-20", "10-20 returned 11 total 26 truncated true"},
      {"src/a.go:0-10", "1-11 returned 11 total 26 truncated true"},
      // The last line with text is the file's end: the read is whole.
      {"src/a.go:20-25", "20-25 returned 6 total 26 truncated false"},
      {"src/a.go:20-24", "20-24 returned 5 total 26 truncated true"},
      {"src/a.go:20-26", "20-26 returned 7 total 26 truncated false"},
      {"src/a.go:20-99", "20-26 returned 7 total 26 truncated false"},
      {"src/a.go", "1-26 returned 26 total 26 truncated false"},
      {"src/a.go:0", "1-26 returned 26 total 26 truncated false"},
      {"src/a.go:26", "26-26 returned 1 total 26 truncated false"},
      {"src/a.go:27", "27-26 returned 0 total 26 truncated false"},
      {"src/a.go:99999999999999999999999",
       "9223372036854775807-9223372036854775806 returned 0 "
       "total 26 truncated false"},
      {"src/a.go:5-99999999999999999999999", "5-26 returned 22 total 26 truncated false"},
      {"big.txt:300", "300-1799 returned 1500 total 2001 truncated true"},
      {"big.txt:300-100", "300-1799 returned 1500 total 2001 truncated true"},
      {"big.txt:1900", "1900-2001 returned 102 total 2001 truncated false"},
  };
  for (const auto& c : cases) EXPECT_EQ(Window(c.query), c.want) << c.query;

  // Window compares only the numbers, so the text itself is checked once here.
  auto r = Read("src/a.go:10-20");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["content"], Lines(10, 20));
  EXPECT_EQ((*r)["path"], "src/a.go");
}

TEST_F(ReadFile, LinesArePiecesBetweenNewlines) {
  Put("two.txt", "a\nb\n");
  Put("open.txt", "a\nb");
  // No chunk ever arrives for an empty file; the one line it reports comes from Finish alone.
  Put("empty.txt", "");
  // Only "\n" separates lines. The "\r" stays in the content, so a caller sees the file's real
  // line endings.
  Put("crlf.txt", "a\r\n\r\nb\r\n");
  Put("exact.txt", Lines(1, 1500));
  EXPECT_EQ(Window("two.txt"), "1-3 returned 3 total 3 truncated false");
  EXPECT_EQ(Window("open.txt"), "1-2 returned 2 total 2 truncated false");
  EXPECT_EQ(Window("empty.txt"), "1-1 returned 1 total 1 truncated false");
  EXPECT_EQ(Window("crlf.txt"), "1-4 returned 4 total 4 truncated false");
  // Every line with text is shown: the empty piece after the last newline
  // is not a line the read left out.
  EXPECT_EQ(Window("exact.txt"), "1-1500 returned 1500 total 1501 truncated false");
  // Now piece 1501 holds text. The window still ends at 1500 but 1501 lines are written, so the
  // same numbers as above turn to truncated.
  Put("over.txt", Lines(1, 1500) + "x");
  EXPECT_EQ(Window("over.txt"), "1-1500 returned 1500 total 1501 truncated true");
  EXPECT_EQ((*Read("two.txt"))["content"], "a\nb\n");
  EXPECT_EQ((*Read("open.txt"))["content"], "a\nb");
  EXPECT_EQ((*Read("empty.txt"))["content"], "");
  EXPECT_EQ((*Read("crlf.txt"))["content"], "a\r\n\r\nb\r\n");
  EXPECT_EQ((*Read("crlf.txt:2-3"))["content"], "\r\nb\r\n");
}

TEST_F(ReadFile, ByteCapEndsAfterTheLastWholeLine) {
  std::string hundred(99, 'x');
  hundred += '\n';
  std::string file;
  for (int i = 0; i < 2000; ++i) file += hundred;
  Put("wide.txt", file);
  auto r = Read("wide.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["content"].get<std::string>(), file.substr(0, 60000));
  EXPECT_EQ(Window("wide.txt"), "1-600 returned 600 total 2001 truncated true");

  // A line that would cross the cap is left out whole.
  std::string odd = std::string(59990, 'a') + "\n" + std::string(20, 'b') + "\n";
  // The first line takes 59991 bytes. The second needs 21, which would make 60012, so it is
  // dropped although 9 bytes are still free.
  Put("odd.txt", odd);
  EXPECT_EQ((*Read("odd.txt"))["content"].get<std::string>(), odd.substr(0, 59991));
  EXPECT_EQ(Window("odd.txt"), "1-1 returned 1 total 3 truncated true");

  // The cut counts from the window's start, not the file's.
  EXPECT_EQ(Window("wide.txt:1001"), "1001-1600 returned 600 total 2001 truncated true");
  // The empty piece after the last newline costs nothing and still counts.
  EXPECT_EQ(Window("wide.txt:1401"), "1401-2001 returned 601 total 2001 truncated false");
}

TEST_F(ReadFile, OverlongFirstLineIsCutAtACharacterBoundary) {
  // "é" is two bytes; starting at an odd offset one straddles byte 60000.
  std::string line = "x";
  while (line.size() < 70000) line += "\xc3\xa9";
  // The line is 70001 bytes: one "x" and then two-byte characters that begin at odd offsets. The
  // one at 59999 would end past the cap, so the cut falls back to 59999.
  Put("long.txt", line + "\nnext\n");
  auto r = Read("long.txt");
  ASSERT_TRUE(r);
  std::string content = (*r)["content"];
  EXPECT_EQ(content.size(), 59999u);
  EXPECT_TRUE(base::ValidUTF8(content));
  EXPECT_EQ(content, line.substr(0, 59999));
  // A cut line still counts as returned, so truncated is the only field here that tells the caller
  // the line is incomplete.
  EXPECT_EQ(Window("long.txt"), "1-1 returned 1 total 3 truncated true");
  // Not first in its window: the line is left out.
  Put("second.txt", "short\n" + line + "\n");
  // Cutting inside a line is only for a window that would otherwise be empty; here "short" is
  // already in the content.
  EXPECT_EQ((*Read("second.txt"))["content"], "short\n");
  EXPECT_EQ(Window("second.txt"), "1-1 returned 1 total 3 truncated true");
}

TEST_F(ReadFile, BytesThatAreNotUTF8AreReturnedAndStillEncode) {
  Put("latin1.txt", "caf\xe9\nna\xefve\n");
  auto r = Read("latin1.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["content"], "caf\xe9\nna\xefve\n");
  // The result keeps the raw bytes, and only encoding it to JSON text puts U+FFFD (ef bf bd) in
  // place of the e9.
  EXPECT_NE(base::DumpJSON(*r).find("caf\xef\xbf\xbd"), std::string::npos);
}

// A binary file is described, never sent as bytes; a range asks for a hex
// dump of those bytes.
TEST_F(ReadFile, BinaryFilesAreDescribedAndDumpedOnRequest) {
  // The literal is split after \x7f because a hex escape takes as many hex digits as follow, and
  // the E of ELF is one. The length is given explicitly.
  std::string elf("\x7f" "ELF\x02\x01\x01", 7);
  elf.append(9, '\0');
  elf += "abcdefghijklmnop";
  // Offset 32 + i holds the low byte of i, so the expected dump bytes can be computed: at 5998, i
  // is 5966, and 5966 mod 256 is 78, or 4e.
  for (int i = 0; elf.size() < 6000; ++i) elf += static_cast<char>(i);
  Put("prog", elf);
  // The length 8 is needed because a string built from the bare literal would stop at the zero
  // byte, and that byte is what makes this file binary.
  Put("notes.txt", std::string("abc\0def\n", 8));
  // There is no zero byte here, so the file counts as binary by its signature alone.
  Put("data.gz", "\x1f\x8bplain looking bytes\n");
  Put("doc.pdf", "%PDF-1.4 all text here\n");

  struct Case {
    std::string query;
    std::string type;    // "" when read as text
    int64_t first = -1;  // -1: no dump
    int64_t last = -1;
  };
  // A range without a usable end gets 256 bytes: 16 gives 16 to 16 + 256 - 1 = 271, and 100-50
  // gives 100 to 355. A longer request stops at 4096 bytes, hence 0-4095, and the file's end at
  // 5999 shortens 5990-6100. A start past the end gives a note and no dump.
  const Case cases[] = {
      {"prog", "ELF executable or shared library"},
      {"notes.txt", "binary data"},
      {"data.gz", "gzip compressed data"},
      {"doc.pdf", ""},  // a text signature alone does not make a file binary
      {"prog:0-15", "ELF executable or shared library", 0, 15},
      {"prog:0-0", "ELF executable or shared library", 0, 0},
      {"prog:16", "ELF executable or shared library", 16, 271},
      {"prog:100-50", "ELF executable or shared library", 100, 355},
      {"prog:0-99999", "ELF executable or shared library", 0, 4095},
      {"prog:5990-6100", "ELF executable or shared library", 5990, 5999},
      {"prog:7000-7010", "ELF executable or shared library"},
      {"prog:99999999999999999999999", "ELF executable or shared library"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Read(c.query);
    ASSERT_TRUE(r) << r.error().Message();
    const Json& j = *r;
    if (c.type.empty()) {
      EXPECT_EQ(j.count("is_binary"), 0u);
      EXPECT_TRUE(j["content"].is_string());
      continue;
    }
    // Without a colon find returns npos and substr keeps the whole query. Cutting at the first
    // colon works because no file name in this table contains one.
    const std::string path = c.query.substr(0, c.query.find(':'));
    EXPECT_EQ(j["is_binary"], true);
    EXPECT_EQ(j["file_type"], c.type);
    EXPECT_EQ(j["path"], path);
    EXPECT_EQ(j.count("content"), 0u) << "no raw bytes";
    const std::string note = j["note"].get<std::string>();
    EXPECT_NE(note.find(fmt::format("{} bytes", path == "prog" ? 6000 : j["file_size"].get<int64_t>())),
              std::string::npos)
        << note;
    // A note without a dump has two causes. Only a query without a range gets the hint on how to
    // ask for one; a range past the end is told so instead.
    if (c.first < 0) {
      EXPECT_EQ(j.count("hex_dump"), 0u);
      if (c.query == path) {
        EXPECT_NE(note.find(path + ":0-255"), std::string::npos) << note;
      }
      continue;
    }
    EXPECT_EQ(j["excerpt_start"], c.first);
    EXPECT_EQ(j["excerpt_end"], c.last);
    const std::string dump = j["hex_dump"].get<std::string>();
    const int64_t count = c.last - c.first + 1;
    // A dump row shows 16 bytes, rounded up: 256 bytes make 16 rows, and the 10 bytes from 5990 to
    // 5999 make (10 + 15) / 16 = 1.
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), (count + 15) / 16);
    EXPECT_EQ(dump.substr(0, 9), fmt::format("{:08x}:", c.first));
  }
  auto head = Read("prog:0-31");
  ASSERT_TRUE(head);
  EXPECT_EQ((*head)["hex_dump"],
            "00000000: 7f45 4c46 0201 0100 0000 0000 0000 0000  .ELF............\n"
            "00000010: 6162 6364 6566 6768 696a 6b6c 6d6e 6f70  abcdefghijklmnop\n");
  // A full row's hex column is eight groups of four digits with seven spaces between, 39
  // characters. Two bytes use 4 of them, which leaves the 35 spaces expected below.
  auto tail = Read("prog:5998-5999");
  ASSERT_TRUE(tail);
  // A short last line keeps the text column where a full line has it.
  EXPECT_EQ((*tail)["hex_dump"], "0000176e: 4e4f" + std::string(35, ' ') + "  NO\n");
}

TEST_F(ReadFile, QueryQuotingAndAtSign) {
  Put("src/a.go", Lines(1, 25));
  Put("a:b", Lines(1, 12));
  // The range is split off before the quotes are looked at, so quotes around the path alone leave
  // the range working.
  EXPECT_EQ(Window("'src/a.go':10-20"), "10-20 returned 11 total 26 truncated true");
  EXPECT_EQ(Window(" \"src/a.go\" "), "1-26 returned 26 total 26 truncated false");
  EXPECT_EQ(Window("@src/a.go"), "1-26 returned 26 total 26 truncated false");
  // Where neither the name as written nor the one without its quotes or
  // "@" names a file, the message names it as written.
  EXPECT_EQ(Window("`@src/a.go:3-4`"), "error: file not found: `@src/a.go:3-4`");
  // With the quote after the range, "20`" is not all digits, so the whole query is taken as a
  // path. Without its quotes it would be "src/a.go:10-20", which names no file either.
  EXPECT_EQ(Window("`src/a.go:10-20`"), "error: file not found: `src/a.go:10-20`");
  // Only one "@" is dropped, and "@src/a.go" does not exist.
  EXPECT_EQ(Window("@@src/a.go"), "error: file not found: @@src/a.go");
  // The split is at the last colon, so the file named "a:b" can still take a range.
  EXPECT_EQ(Window("a:b:10"), "10-13 returned 4 total 13 truncated false");
  auto r = Read(" '@src/a.go' ");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["path"], "src/a.go");
  // The result names the path really used, and the note tells the caller that it differs from the
  // one written.
  EXPECT_EQ((*r)["path_note"], R"(nothing is named " '@src/a.go' ": used "src/a.go")");
}

TEST(ParseReadFileQueryTest, SplitsAtTheLastColonBeforeARange) {
  // A suffix that is not a full range stays in the path: "10-" has a dash but no end, "-5" no
  // start, and "1-2-3" leaves "2-3" as its end. Only ASCII digits count, and leading zeros do not
  // mean octal. A colon at position 0 would leave an empty path. An end of 0 stands for no end.
  struct {
    std::string query, path;
    int64_t start, end;
  } cases[] = {
      {"a.go", "a.go", 0, 0},
      {"a.go:10", "a.go", 10, 0},
      {"a.go:10-20", "a.go", 10, 20},
      {"a.go:007-08", "a.go", 7, 8},
      {"a:b:10", "a:b", 10, 0},
      {"a:1-2:3", "a:1-2", 3, 0},
      {":10", ":10", 0, 0},
      {"a.go:", "a.go:", 0, 0},
      {"a.go:10-", "a.go:10-", 0, 0},
      {"a.go:-5", "a.go:-5", 0, 0},
      {"a.go:1-2-3", "a.go:1-2-3", 0, 0},
      {"a.go:x", "a.go:x", 0, 0},
      {"a.go:١٢", "a.go:١٢", 0, 0},
      {"a\nb.go:10", "a\nb.go:10", 0, 0},
      {"'a.go':3", "'a.go'", 3, 0},
      {"C:\\x:4-5", "C:\\x", 4, 5},
  };
  for (const auto& c : cases) {
    auto q = ParseReadFileQuery(c.query);
    EXPECT_EQ(q.path, c.path) << c.query;
    EXPECT_EQ(q.start, c.start) << c.query;
    EXPECT_EQ(q.end, c.end) << c.query;
  }
}

TEST_F(ReadFile, Images) {
  // This is exactly the largest size accepted; the file one byte longer is refused.
  const std::string png(4980000, '\x89');
  Put("shot.PNG", png);
  Put("big.png", png + "x");
  auto r = Read("shot.PNG");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["is_image"], true);
  EXPECT_EQ((*r)["mime_type"], "image/png");
  EXPECT_EQ((*r)["file_size"], 4980000);
  EXPECT_EQ((*r)["path"], "shot.PNG");
  std::string uri = (*r)["image_data_uri"];
  EXPECT_TRUE(uri.starts_with("data:image/png;base64,iYmJ")) << uri.substr(0, 40);
  // 4980000 divides by 3, so the encoding has no padding: 1660000 groups of four characters,
  // 6640000 in all.
  EXPECT_EQ(uri.size(), std::string("data:image/png;base64,").size() + 4980000 / 3 * 4);
  EXPECT_FALSE(r->contains("content"));
  EXPECT_EQ(Error("big.png"), "image is too large: big.png exceeds 5MB limit");

  struct {
    std::string name, mime;
  } kinds[] = {{"a.gif", "image/gif"},
               {"a.jpg", "image/jpeg"},
               {"a.JPEG", "image/jpeg"},
               {"a.webp", "image/webp"},
               {"a.png", "image/png"}};
  for (const auto& k : kinds) {
    // Two bytes that are no image at all show that the type comes from the extension and the
    // content is not inspected.
    Put(k.name, "ab");
    auto img = Read(k.name);
    ASSERT_TRUE(img) << k.name;
    EXPECT_EQ((*img)["mime_type"], k.mime) << k.name;
    EXPECT_EQ((*img)["image_data_uri"], "data:" + k.mime + ";base64,YWI=") << k.name;
  }
  // "png" has no dot and so no extension, and for "a.png.txt" only the part from the last dot
  // counts. These go through the text path.
  for (const char* text : {"a.svg", "a.bmp", "png", "a.png.txt"}) {
    Put(text, "<svg/>");
    auto t = Read(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ((*t)["content"], "<svg/>") << text;
  }
  // The extension is the last element's: a folder named like an image is
  // not one.
  Put("pics.png/readme", "hello");
  EXPECT_EQ((*Read("pics.png/readme"))["content"], "hello");
}

TEST_F(ReadFile, FailuresAreErrorsOfTheCall) {
  Put("file.txt", "x");
  tree_.Mkdir("ws/folder");
  EXPECT_EQ(Error("nope.txt"), "file not found: nope.txt");
  EXPECT_EQ(Error("'nope.png'"), "file not found: 'nope.png'");
  EXPECT_EQ(Error("file.txt/x"),
            "failed to stat file: stat " + ws_ + "/file.txt/x: not a directory");
  // A folder passes the check for regular files on purpose and opens; it is the read that fails,
  // with the system's own wording.
  EXPECT_EQ(Error("folder"), "failed to read file: read " + ws_ + "/folder: is a directory");
  EXPECT_EQ(Error("../x"), "external path not allowed: ../x (path_traversal)");
  auto r = tool_->Exec("read_file", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "missing required args: query");
  r = tool_->Exec("read_file", Json{{"query", 5}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("invalid value for query: ")) << r.error().Message();
}

TEST_F(ReadFile, RefusesWhatIsNotARegularFile) {
  Put("real.txt", "text\n");
  ASSERT_EQ(::mkfifo((ws_ + "/pipe").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("pipe", (ws_ + "/to-pipe").c_str()), 0);
  ASSERT_EQ(::symlink("real.txt", (ws_ + "/to-real").c_str()), 0);
  // Allowing the device first makes sure that the refusal below comes from its file type and not
  // from its place outside the workspace.
  tool_->SetExternalAllowlist({"/dev/zero"});
  // Each would block for ever (no writer on the pipe) or never end.
  EXPECT_EQ(Error("pipe"), "not a regular file: pipe");
  EXPECT_EQ(Error("to-pipe"), "not a regular file: to-pipe");
  EXPECT_EQ(Error("pipe.png"), "file not found: pipe.png");
  // The type check comes before the image branch, so an image extension does not lead to a pipe
  // being opened.
  ASSERT_EQ(::mkfifo((ws_ + "/pipe.png").c_str(), 0644), 0);
  EXPECT_EQ(Error("pipe.png"), "not a regular file: pipe.png");
  EXPECT_EQ(Error("/dev/zero"), "not a regular file: /dev/zero");
  // A link to a regular file is read as the file.
  auto r = Read("to-real");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["content"], "text\n");
}

TEST_F(ReadFile, ACancelledCallEndsTheRead) {
  // Sparse: far too long to read whole while the test waits.
  const std::string big = ws_ + "/huge.bin";
  {
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // One tebibyte without writing any data. off_t{1} makes the shift happen in a wide type; a
    // plain int would overflow. The file has no newline, so the window buffers no more than 60004
    // bytes of it however long the read runs.
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
    ::close(fd);
  }
  auto [done, cancel_done] = base::WithCancel(base::Context::Background());
  cancel_done();
  // The context is checked before the first chunk, so a call that is already cancelled fails
  // without reading any.
  auto r = tool_->ExecWithContext(done, "read_file", Json{{"query", "huge.bin"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCanceled)) << r.error().Message();
  // The engine's way in: the context set for the call on its thread, also
  // through the read-only view.
  tool_->SetContext(done);
  // Exec takes no context argument, so the cancelled one can reach the read only through
  // SetContext.
  r = tool_->Exec("read_file", Json{{"query", "huge.bin"}});
  tool_->EndCall();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCanceled)) << r.error().Message();
  ReadOnlyTool view(tool_);
  view.SetContext(done);
  r = view.Exec("read_file", Json{{"query", "huge.bin"}});
  view.EndCall();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCanceled)) << r.error().Message();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<bool> cancelled{false};
  // A plain variable is enough: the thread writes it before it ends, and the test reads it only
  // after join.
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancelled_at = std::chrono::steady_clock::now();
    cancelled = true;
    cancel();
  });
  // No ASSERT may stand between starting the thread and joining it. It would return from the test,
  // and destroying a thread that is still joinable terminates the program.
  auto mid = tool_->ExecWithContext(ctx, "read_file", Json{{"query", "huge.bin"}});
  // Taken before the join, so that waiting for the thread does not count as time the read needed
  // to stop.
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_TRUE(cancelled.load());
  ASSERT_FALSE(mid);
  EXPECT_TRUE(mid.error().Is(base::kCanceled)) << mid.error().Message();
  // Generous: reading the whole terabyte would take minutes.
  EXPECT_LT(ended - cancelled_at, std::chrono::seconds(1));
}

TEST_F(ReadFile, EveryReadRecordsTheModificationTime) {
  Put("a.txt", "a\n");
  Put("a.png", "png");
  // A fixed time in the past cannot be confused with the moment of writing or reading. Both files
  // get the same one, so the single Stat below serves for both.
  ASSERT_EQ(
      std::system(("touch -d '2020-01-02 03:04:05' " + ws_ + "/a.txt " + ws_ + "/a.png").c_str()),
      0);
  auto info = base::NewOsFs()->Stat(ws_ + "/a.txt");
  ASSERT_TRUE(info);
  struct {
    std::string query, file;
  } reads[] = {{"a.txt:5", "a.txt"}, {"a.png", "a.png"}};
  for (const auto& c : reads) {
    ASSERT_TRUE(Read(c.query)) << c.query;
    auto [when, ok] = tracker_->Get(ws_ + "/" + c.file);
    EXPECT_TRUE(ok) << c.query;
    EXPECT_EQ(when, info->mod_time) << c.query;
  }
  // The read fails at the stat, before anything is recorded.
  EXPECT_FALSE(Read("missing.txt"));
  EXPECT_FALSE(tracker_->Get(ws_ + "/missing.txt").second);
  // A tool without a tracker reads all the same.
  auto untracked = New(ws_, false, nullptr, nullptr);
  EXPECT_TRUE(untracked->Exec("read_file", Json{{"query", "a.txt"}}));
}

TEST_F(ReadFile, OutsidePathsNeedApprovalAndAreReadFromTheDisk) {
  tree_.Write("outside/data.csv", "1,2\n");
  const std::string outside = tree_ / "outside/data.csv";
  auto denied = Read(outside);
  ASSERT_FALSE(denied);
  auto ext = pathpolicy::ExternalPathError::From(denied.error());
  ASSERT_TRUE(ext);
  // The error carries the resolved path as data, so a caller can put that path on the allowlist,
  // as the next step does.
  EXPECT_EQ(ext->Details[0].Resolved, outside);

  tool_->SetExternalAllowlist({outside});
  auto r = Read(outside);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["content"], "1,2\n");
  EXPECT_TRUE(tracker_->Get(outside).second);

  // Setting a list replaces the one before, so an empty one withdraws the approval.
  tool_->SetExternalAllowlist({});
  EXPECT_FALSE(Read(outside));
}

TEST_F(ReadFile, PlanFilesInTheHomeFolderAreReadFromTheDisk) {
  // The override has to stay in scope for both reads, since the plan path is recognised relative
  // to the home folder.
  testing::HomeOverride home(tree_ / "home");
  tree_.Write("home/.vorlan/sessions/2026/03/05/abc/plan.md", "# plan\n");
  // A neighbour in the same settings folder, to show that the exception covers the plan file and
  // not the whole folder.
  tree_.Write("home/.vorlan/auth.json", "{}");
  auto r = Read(tree_ / "home/.vorlan/sessions/2026/03/05/abc/plan.md");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["content"], "# plan\n");
  // The / binds tighter than the +, so the path is joined first and then appended to the message.
  EXPECT_EQ(Error(tree_ / "home/.vorlan/auth.json"),
            "external path not allowed: " + tree_ / "home/.vorlan/auth.json (absolute_path)");
}

TEST(ReadFileVirtual, InMemoryWorkspace) {
  auto mem = base::NewMemMapFs();
  ASSERT_TRUE(mem->MkdirAll("/w/src", 0755));
  ASSERT_TRUE(base::WriteFile(*mem, "/w/src/a.txt", "one\ntwo\n", 0644));
  auto tracker = filestate::NewTracker();
  auto tool = New("/w", false, tracker, mem);
  auto r = tool->Exec("read_file", Json{{"query", "src/a.txt:2"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["content"], "two\n");
  EXPECT_TRUE(tracker->Get("/w/src/a.txt").second);
  // An absolute path is accepted when it lies under the workspace root, here one that exists only
  // in memory.
  r = tool->Exec("read_file", Json{{"query", "/w/src/a.txt"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["total_lines"], 3);
  // Refused for where it lies: the message is about the path, not about a file that the in-memory
  // system lacks.
  r = tool->Exec("read_file", Json{{"query", "/etc/hosts"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "external path not allowed: /etc/hosts (absolute_path)");
}

}  // namespace
}  // namespace vorlan::tools::filesystem
