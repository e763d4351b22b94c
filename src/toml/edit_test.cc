/*
 * Runs small TOML texts through EditText and compares the whole result, then checks how Changes
 * and Apply merge two copies' edits. The text tests build edits with Set and Remove, hand them
 * over with the text, and expect either the exact new text or a failure. The merge test starts
 * from three documents (before, after, current), derives edits with Changes, and plays them back
 * on a copy of current with Apply. Expected texts are byte for byte, so a stray blank, a changed
 * line end or a lost comment fails a case.
 */
#include "toml/edit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlan::toml {
namespace {

Edit Set(KeyPath path, Value v) { return {Edit::Kind::kSet, std::move(path), std::move(v)}; }
// Value has no default constructor, so a removal carries an empty table to fill the edit's third
// member.
Edit Remove(KeyPath path) { return {Edit::Kind::kRemove, std::move(path), Value::Table()}; }

// Each case: a text as a person keeps it, edits, and the exact text after.
TEST(EditText, ChangesOnlyTheBytesOfTheKeysEdited) {
  struct Case {
    // Printed by SCOPED_TRACE when a check fails, the only way to tell which row of the table it
    // was.
    const char* name;
    std::string text;
    // Passed to EditText in one call, so a case with two edits also checks that the first does not
    // spoil the place of the second.
    std::vector<Edit> edits;
    std::string want;
  };
  // Texts carry details that a rewrite from parsed values would lose: 0x10, single quotes,
  // indentation, \r\n. In the third case y ends in five single quotes: TOML lets two of them
  // belong to the string and the last three close it, so a scan that stops at the first three
  // would leave two behind. The blank after them lies outside the value and stays, hence "y = true
  // " with its trailing blank.
  const Case cases[] = {
      {"a value replaced, its comment, quoting and neighbours kept",
       "# my settings\n[inference]\nmodel = 'old'   # the one I like\nmax_turns = 0x10\n",
       {Set({"inference", "model"}, Value::String("gpt \"new\""))},
       "# my settings\n[inference]\nmodel = \"gpt \\\"new\\\"\"   # the one I like\nmax_turns = 0x10\n"},
      {"a multi-line array replaced whole, the comment inside it too",
       "[agent]\ndisabled_tools = [\n  \"grep\", # noisy\n  \"ls\",\n]\nnext = 1\n",
       {Set({"agent", "disabled_tools"}, Value::Array().Push(Value::String("shell")))},
       "[agent]\ndisabled_tools = [\"shell\"]\nnext = 1\n"},
      {"a string holding # ] and quotes is one value",
       "[a]\nx = \"# not ] a comment \\\" still\" # real\ny = '''\nmulti # line\n''''' \n",
       {Set({"a", "x"}, Value::Integer(1)), Set({"a", "y"}, Value::Boolean(true))},
       "[a]\nx = 1 # real\ny = true \n"},
      {"a new key after the table's last, indented as it is",
       "[config]\n  theme = \"dark\"\n  # latex later\n\n[browser]\ncdp_url = \"\"\n",
       {Set({"config", "auto_accept"}, Value::Boolean(true))},
       "[config]\n  theme = \"dark\"\n  auto_accept = true\n  # latex later\n\n[browser]\ncdp_url = \"\"\n"},
      {"a new key under a header with no keys",
       "[config]\n# nothing yet\n[b]\n",
       {Set({"config", "mode"}, Value::String("plan"))},
       "[config]\nmode = \"plan\"\n# nothing yet\n[b]\n"},
      {"a new table at the end, the last line ended first",
       "[api]\nbase_url = \"x\"",
       {Set({"inference", "model"}, Value::String("m")), Set({"inference", "model_selection_id"}, Value::String("v:m"))},
       "[api]\nbase_url = \"x\"\n\n[inference]\nmodel = \"m\"\nmodel_selection_id = \"v:m\"\n"},
      {"into an empty text",
       "",
       {Set({"config", "auto_accept"}, Value::Boolean(true))},
       "[config]\nauto_accept = true\n"},
      {"dotted keys: the new key written as its neighbours",
       "config.theme = \"dark\"\n\n[a]\nb.c = 1\n",
       {Set({"config", "mode"}, Value::String("auto")), Set({"a", "b", "d"}, Value::Integer(2))},
       "config.theme = \"dark\"\nconfig.mode = \"auto\"\n\n[a]\nb.c = 1\nb.d = 2\n"},
      {"a table made by a dotted key above it gets one more there, never a header",
       "[a]\nb.c.x = 1\n[z]\n",
       {Set({"a", "b", "new"}, Value::Integer(2))},
       "[a]\nb.c.x = 1\nb.new = 2\n[z]\n"},
      {"quoted keys in headers and keys, escapes read",
       "[projects.\"/p/a.b\"]\n\"na\\u006de\" = \"x\"\n[projects.'/q']\nname = \"y\"\n",
       {Set({"projects", "/p/a.b", "name"}, Value::String("z")), Set({"projects", "/q", "project_id"}, Value::String("p"))},
       "[projects.\"/p/a.b\"]\n\"na\\u006de\" = \"z\"\n[projects.'/q']\nname = \"y\"\nproject_id = \"p\"\n"},
      {"a key of the top level goes above the first header",
       "# head\n[a]\nx = 1\n",
       {Set({"top"}, Value::Integer(1))},
       "# head\ntop = 1\n[a]\nx = 1\n"},
      {"a removed key takes its line; a removed table its header and body, not the next one's comment",
       "[config]\nmode = \"plan\" # gone\nkeep = 1\n\n[projects.\"/gone\"]\nname = \"G\"\n# inside\ncolor = \"red\"\n\n# about b\n[b]\nx = 1\n",
       {Remove({"config", "mode"}), Remove({"projects", "/gone"})},
       "[config]\nkeep = 1\n\n\n# about b\n[b]\nx = 1\n"},
      {"a removed table goes with its sub-tables and its dotted keys",
       "[p]\nx.y = 1\n[p.q]\nz = 2\n[r]\np2 = 3\n",
       {Remove({"p"})},
       "[r]\np2 = 3\n"},
      {"line ends as the file has them",
       "[config]\r\ntheme = \"dark\"\r\n",
       {Set({"config", "mode"}, Value::String("plan")), Set({"other", "k"}, Value::Integer(1))},
       "[config]\r\ntheme = \"dark\"\r\nmode = \"plan\"\r\n\r\n[other]\r\nk = 1\r\n"},
      {"a date with a blank inside is one value",
       "[t]\nwhen = 1979-05-27 07:32:00 # local\n",
       {Set({"t", "when"}, Value::DateTime("1980-01-01"))},
       "[t]\nwhen = 1980-01-01 # local\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = EditText(c.text, c.edits);
    // Fatal, since the next check dereferences the result; a failure here also ends the loop, so
    // later cases do not run.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// Failing is the required outcome here: an edit with no place of its own, or a text that does not
// scan, must give an error and not a half-changed text.
TEST(EditText, RefusesWhatItCannotPlaceOrDoesNotScan) {
  struct Case {
    const char* name;
    std::string text;
    Edit edit;
  };
  // The first three texts are well formed but the path runs through an inline table or an array of
  // tables, where a plain path names no place to edit. The other five are broken TOML. Their edits
  // set a.x, a simple path, so the refusal has to come from the scan.
  const Case cases[] = {
      {"a key inside an inline table", "[inference]\nroutes = { fast = 1 }\n",
       Set({"inference", "routes", "slow"}, Value::Integer(2))},
      {"a key inside an array of tables", "[[plugin]]\nrun = \"a\"\n", Set({"plugin", "run"}, Value::String("b"))},
      {"a key below an array entry's sub-table", "[[plugin]]\n[plugin.x]\ny = 1\n",
       Set({"plugin", "x", "y"}, Value::Integer(2))},
      {"an unclosed string", "[a]\nx = \"open\n", Set({"a", "x"}, Value::Integer(1))},
      {"text after a header", "[a] x\nx = 1\n", Set({"a", "x"}, Value::Integer(1))},
      {"text after a string", "[a]\nx = \"s\" y\n", Set({"a", "x"}, Value::Integer(1))},
      {"an unclosed array", "[a]\nx = [1,\n", Set({"a", "x"}, Value::Integer(1))},
      {"an unclosed header", "[a\nx = 1\n", Set({"a", "x"}, Value::Integer(1))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the failure is checked; the wording of the error is left free.
    EXPECT_FALSE(EditText(c.text, {c.edit}).has_value());
  }
}

// Builds a root holding one table, config, with the given keys in the order listed. The elements
// of an initializer_list are const, so Set receives copies.
Value Doc(std::initializer_list<std::pair<const char*, Value>> config) {
  Value t = Value::Table();
  for (const auto& [k, v] : config) t.Set(k, v);
  Value root = Value::Table();
  root.Set("config", std::move(t));
  return root;
}

// Traced by key: theme went from dark to light and the file still says dark, so it is set. mode
// went from manual to plan but the file already says plan, so no edit. shell is equal in before
// and after, so no edit. gone is missing from after and still in the file, so it is removed. new
// is in after only, so it is set.
TEST(Changes, OnlyWhatThisCopyChangedAndTheFileDoesNotHoldYet) {
  const Value before = Doc({{"theme", Value::String("dark")}, {"mode", Value::String("manual")},
                            {"shell", Value::String("/bin/sh")}, {"gone", Value::Boolean(true)}});
  const Value after = Doc({{"theme", Value::String("light")}, {"mode", Value::String("plan")},
                           {"shell", Value::String("/bin/sh")}, {"new", Value::Integer(1)}});
  // Another copy already wrote mode and changed shell; this copy never
  // touched shell, so the file keeps the other's.
  const Value current = Doc({{"theme", Value::String("dark")}, {"mode", Value::String("plan")},
                             {"shell", Value::String("/bin/zsh")}, {"gone", Value::Boolean(true)}});
  const auto edits = Changes(before, after, current);
  std::vector<std::pair<Edit::Kind, KeyPath>> got;
  for (const Edit& e : edits) got.emplace_back(e.kind, e.path);
  // The vectors compare in order, so this also fixes the sequence gone, new, theme, although after
  // lists theme first.
  EXPECT_EQ(got, (std::vector<std::pair<Edit::Kind, KeyPath>>{{Edit::Kind::kRemove, {"config", "gone"}},
                                                               {Edit::Kind::kSet, {"config", "new"}},
                                                               {Edit::Kind::kSet, {"config", "theme"}}}));
  // Apply changes its argument in place, so it works on a copy of current.
  Value applied = current;
  Apply(applied, edits);
  const Value want = Doc({{"theme", Value::String("light")}, {"mode", Value::String("plan")},
                          {"shell", Value::String("/bin/zsh")}, {"new", Value::Integer(1)}});
  EXPECT_EQ(Leaves(applied), Leaves(want));

  // A removed table is one edit, and an empty table counts as none; a
  // table another copy added to meanwhile loses only what this one knew.
  auto projects = [](std::initializer_list<const char*> paths) {
    // With no paths this still leaves a projects key holding an empty table, which differs from a
    // root without the key.
    Value list = Value::Table();
    for (const char* p : paths) list.Set(p, Value::Table().Set("name", Value::String(p)));
    Value root = Value::Table();
    root.Set("projects", std::move(list));
    return root;
  };
  // The file holds nothing under projects but /p, so the edit names projects itself and not
  // projects./p.
  const auto removal = Changes(projects({"/p"}), projects({}), projects({"/p"}));
  // Fatal, because removal[0] below would read past the end of an empty list.
  ASSERT_EQ(removal.size(), 1u);
  EXPECT_EQ(removal[0].kind, Edit::Kind::kRemove);
  EXPECT_EQ(removal[0].path, (KeyPath{"projects"}));
  // Here the file also holds /q, which before never had; removing projects would take it along, so
  // the path narrows to /p.
  const auto beside = Changes(projects({"/p"}), projects({}), projects({"/p", "/q"}));
  ASSERT_EQ(beside.size(), 1u);
  EXPECT_EQ(beside[0].path, (KeyPath{"projects", "/p"}));
  EXPECT_TRUE(Changes(projects({}), Value::Table(), Value::Table()).empty());
}

}  // namespace
}  // namespace vorlan::toml
