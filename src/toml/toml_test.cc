/*
 * Checks the writer in two ways: against exact text where layout matters, and through Python's
 * tomllib where meaning matters. For the second, ReadWithTomllib sends the text to a python3
 * process that prints it as JSON, ReadBack parses that output, and the test compares it with the
 * JSON it expects. The tests therefore need a python3 that has tomllib. The last test feeds JSON
 * in through FromJson as well, so it covers the whole way from JSON to TOML and back.
 */
#include "toml/toml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/json.h"
#include "testing/command.h"

namespace vorlan::toml {
namespace {

using base::Json;

// What python3's tomllib makes of text, as JSON (floats that JSON cannot
// hold are spelled out as strings), or the text of its error.
std::string ReadWithTomllib(const std::string& text) {
  // fix replaces NaN and infinities by their repr, as json.dumps would print bare words that are
  // not valid JSON. tomllib.load wants a binary stream, hence stdin.buffer. The imports stand
  // outside the try, so a python without tomllib ends in a traceback and not in an "error:" line.
  const std::string script =
      "import json, math, sys, tomllib\n"
      "def fix(v):\n"
      "    if isinstance(v, float) and (math.isnan(v) or math.isinf(v)): return repr(v)\n"
      "    if isinstance(v, dict): return {k: fix(x) for k, x in v.items()}\n"
      "    if isinstance(v, list): return [fix(x) for x in v]\n"
      "    return v\n"
      "try:\n"
      "    print(json.dumps(fix(tomllib.load(sys.stdin.buffer))))\n"
      "except Exception as e:\n"
      "    print(\"error:\", e)\n";
  // Merging stderr puts such a traceback into the returned text, where the failure message shows
  // it.
  return vorlan::testing::RunArgv({"python3", "-c", script}, {.merge_stderr = true, .input = text}).out;
}

Json ReadBack(const std::string& text) {
  std::string out = ReadWithTomllib(text);
  auto parsed = base::ParseJSON(out);
  // Neither an "error:" line nor a traceback parses as JSON, so both end up here, printed next to
  // the TOML that caused them. The check is non-fatal because gtest's ASSERT macros cannot be used
  // in a function that returns a value; the null returned instead makes the caller's comparison
  // fail.
  EXPECT_TRUE(parsed.has_value()) << out << "\nfrom:\n" << text;
  return parsed ? *parsed : Json();
}

TEST(TomlWriter, LaysOutValuesBeforeSectionsInInsertionOrder) {
  Value hook1 = Value::Table();
  hook1.Set("command", Value::String("gofmt -w"));
  Value hook2 = Value::Table();
  hook2.Set("async", Value::Boolean(true));
  Value hooks = Value::Table();
  hooks.Set("on_save", Value::Array().Push(std::move(hook1)).Push(std::move(hook2)));

  Value gopls = Value::Table();
  gopls.Set("command", Value::String("gopls"));
  Value lsp = Value::Table();
  lsp.Set("gopls", std::move(gopls)).Set("empty", Value::Table());

  Value scoped_agent = Value::Table();
  scoped_agent.Set("model", Value::String("m"));
  Value scope = Value::Table();
  scope.Set("agent", std::move(scoped_agent));

  Value root = Value::Table();
  // alpha is added after hooks and lsp but must come out above them, since below a header it would
  // become a key of that section. zeta stays ahead of alpha, so order holds within each group.
  root.Set("zeta", Value::Integer(1))
      .Set("hooks", std::move(hooks))
      .Set("lsp", std::move(lsp))
      .Set("alpha", Value::Array().Push(Value::String("x")))
      .Set("/src/api", std::move(scope));

  // hooks, lsp and /src/api hold only sections and so show no header of their own. lsp.empty has
  // no keys at all, yet its header must appear or the table would be lost.
  EXPECT_EQ(Write(root),
            "zeta = 1\n"
            "alpha = [\"x\"]\n"
            "\n[[hooks.on_save]]\n"
            "command = \"gofmt -w\"\n"
            "\n[[hooks.on_save]]\n"
            "async = true\n"
            "\n[lsp.gopls]\n"
            "command = \"gopls\"\n"
            "\n[lsp.empty]\n"
            "\n[\"/src/api\".agent]\n"
            "model = \"m\"\n");
}

TEST(TomlWriter, SetReplacesInPlace) {
  Value t = Value::Table();
  // The second Set of a changes 1 to 3 and keeps its place, so a is still written before b.
  t.Set("a", Value::Integer(1)).Set("b", Value::Integer(2)).Set("a", Value::Integer(3));
  EXPECT_EQ(Write(t), "a = 3\nb = 2\n");
  EXPECT_EQ(Write(Value::Table()), "");
}

// Every case goes through python's reader, so escapes, key quoting and
// number spellings are checked against an independent TOML implementation.
TEST(TomlWriter, PythonReadsBackWhatWasWritten) {
  struct Case {
    const char* name;
    Value value;
    // What python should make of the value. Non-finite floats are expected as strings, the way the
    // script spells them.
    Json want;
  };
  Value nested = Value::Table();
  // Only the innermost table has a direct key, so the headers for x alone are left out and python
  // must build it from the dotted path.
  nested.Set("x", Value::Table().Set("y", Value::Table().Set("z", Value::Integer(-7))));
  Value inline_in_array = Value::Array();
  inline_in_array.Push(Value::InlineTable().Set("k", Value::Boolean(false)))
      .Push(Value::InlineTable());
  // The invalid UTF-8 literals are split before the b because a hex escape takes every hex digit
  // that follows, and b is one. The byte 0xff must come back as U+FFFD, EF BF BD in UTF-8.
  Case cases[] = {
      {"escapes", Value::String("q\"b\\s\tn\nr\rf\fb\bdel\x7f nul\x01 é ☃"),
       "q\"b\\s\tn\nr\rf\fb\bdel\x7f nul\x01 é ☃"},
      {"invalid utf8 becomes replacement",
       Value::String("a\xff"
                     "b"),
       "a\xEF\xBF\xBD"
       "b"},
      {"empty string", Value::String(""), ""},
      {"int extremes",
       Value::Array().Push(Value::Integer(INT64_MIN)).Push(Value::Integer(INT64_MAX)),
       Json::array({INT64_MIN, INT64_MAX})},
      {"floats",
       Value::Array()
           .Push(Value::Float(3))
           .Push(Value::Float(1.5))
           .Push(Value::Float(1e20))
           .Push(Value::Float(-2.5e-7))
           .Push(Value::Float(-0.0)),
       Json::array({3.0, 1.5, 1e20, -2.5e-7, -0.0})},
      {"non-finite floats",
       Value::Array()
           .Push(Value::Float(INFINITY))
           .Push(Value::Float(-INFINITY))
           .Push(Value::Float(NAN)),
       Json::array({"inf", "-inf", "nan"})},
      {"empty array", Value::Array(), Json::array()},
      {"mixed array", Value::Array().Push(Value::Integer(1)).Push(Value::String("a")),
       Json::array({1, "a"})},
      {"inline tables in array", std::move(inline_in_array),
       Json::array({{{"k", false}}, Json::object()})},
      {"nested implicit tables", std::move(nested), {{"x", {{"y", {{"z", -7}}}}}}},
      {"empty table", Value::Table(), Json::object()},
      {"inline empty table", Value::InlineTable(), Json::object()},
  };
  // One document holds every case: each python start costs seconds on a
  // loaded machine.
  Value root = Value::Table();
  // Moves the values out of the cases; only name and want may be used afterwards. The names become
  // keys, and those with blanks get quoted.
  for (auto& c : cases) root.Set(c.name, std::move(c.value));
  std::string text = Write(root);
  Json got = ReadBack(text);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A key missing from the document gives null, which no case expects, so it fails under its own
    // name.
    EXPECT_EQ(got.value(c.name, Json()), c.want) << text;
  }
}

TEST(TomlWriter, KeysThatNeedQuotingRoundTrip) {
  const char* keys[] = {"bare-key_1", "/src/api", "with space", "dot.ted",
                        "",           "quote\"d", "ünï",        "tab\tkey"};
  Value root = Value::Table();
  Value section = Value::Table();
  for (const char* k : keys) {
    root.Set(k, Value::String(k));
    // Puts each key into a header as well as before an =: dot.ted gives the header
    // ["sec.tion"."dot.ted"], which must read back as two segments.
    section.Set(k, Value::Table().Set(k, Value::Integer(1)));
  }
  // The outer name has a dot of its own, so an unquoted header would create a table tion inside
  // sec.
  root.Set("sec.tion", std::move(section));
  Json want = Json::object();
  Json sec = Json::object();
  for (const char* k : keys) {
    want[k] = k;
    sec[k] = {{k, 1}};
  }
  want["sec.tion"] = sec;
  EXPECT_EQ(ReadBack(Write(root)), want) << Write(root);
  EXPECT_EQ(FormatKey("bare-key_1"), "bare-key_1");
  EXPECT_EQ(FormatKey("/src"), "\"/src\"");
}

TEST(TomlWriter, FromJsonKeepsStructure) {
  auto json = base::ParseJSON(R"({
    "b": 1, "a": {"deep": {"x": [1, 2.5, "s", {"k": null, "j": true}, null]}},
    "n": null, "big": 18446744073709551615, "arr_of_obj": [{"p": 1}, {"p": 2}]
  })");
  // Fatal, as the parsed value is dereferenced below.
  ASSERT_TRUE(json.has_value());
  Value root = Value::Table();
  root.Set("opts", FromJson(*json));
  // The nulls are gone: member n, member k and the last item of x. big exceeds int64 and comes
  // back as a float. The objects in arr_of_obj survive as inline tables.
  Json want = {{"opts",
                {{"b", 1},
                 {"a", {{"deep", {{"x", Json::array({1, 2.5, "s", {{"j", true}}})}}}}},
                 {"big", 18446744073709551615.0},
                 {"arr_of_obj", Json::array({{{"p", 1}}, {{"p", 2}}})}}}};
  EXPECT_EQ(ReadBack(Write(root)), want) << Write(root);
  // An inline rendering is one line, for places where sections cannot go.
  Value inl = Value::Table();
  // With inline tables asked for, opts and all objects below it are written in braces on the line
  // of their key.
  inl.Set("opts", FromJson(*json, true));
  std::string text = Write(inl);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  // The same expected JSON as for sections: the form changes the layout and not the content.
  EXPECT_EQ(ReadBack(text), want);
}

}  // namespace
}  // namespace vorlan::toml
