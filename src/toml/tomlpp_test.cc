// toml++ as our decoders include it, fed text that breaks the library's own
// internal checks: every case is a parse error, never an abort (assertions
// are on in this file, as in a debug or fuzz build).
#undef NDEBUG
#include "toml/tomlpp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "toml/toml.h"

namespace vorlan::toml {
namespace {

TEST(TomlppTest, TextThatBreaksTheLibrarysChecksIsAParseError) {
  const std::string cases[] = {
      // Found by the config_toml fuzz target: a table header whose key starts
      // with a character that starts no key.
      "[;;;;;;;;;;;;;;;;;auth]\ntoken = \"from-config\"\n",
      "[;]",
      "[[;]]",
      "a.;= 1",
      // Characters that reached a branch the library marks unreachable.
      "a = 1\u00e9",
      "[a]\nb = 2 \u00a1",
      "x = [1,\u3001]",
      "k = true\ufe00",
  };
  for (const std::string& text : cases) {
    try {
      (void)::toml::parse(std::string_view(text), std::string_view("hostile.toml"));
      ADD_FAILURE() << text << ": parsed";
    } catch (const ::toml::parse_error& e) {
      EXPECT_FALSE(std::string(e.description()).empty()) << text;
    }
  }
}

// The bound is never below the depth toml++ builds, and dots in values,
// strings and comments do not count.
TEST(TomlppTest, NestingBoundIsAtLeastTheDepthBuilt) {
  struct DepthOf {
    static size_t Node(const ::toml::node& n) {
      size_t deepest = 0;
      if (const auto* t = n.as_table()) {
        for (const auto& [k, v] : *t) deepest = std::max(deepest, Node(v));
      } else if (const auto* a = n.as_array()) {
        for (const auto& v : *a) deepest = std::max(deepest, Node(v));
      } else {
        return 0;
      }
      return deepest + 1;
    }
  };
  const std::string docs[] = {
      "a = 1\n",
      "a.b.c = 1\n",
      "[a.b]\nc.d = {e.f = [[{g = 1}]]}\n",
      "[[a.b]]\nc = 1\n[[a.b]]\nd.e = 2\n[[a.b.f]]\ng = 3\n",
      "x = [\n  {a.b = 1},\n  [{c.d.e = 2}],\n]\n",
      "\"q.u.o.t.e\" = 1\n'l.i.t' = {\"x.y\".z = 2}\n",
      "s = \"\"\"\nmulti.line.text\n[not.a.header]\n\"\"\"\nt.u = 1\n",
      "v = [1.5, 2.5, 1979-05-27T07:32:00.999999Z] # a.b.c.d.e.f\nw.x = 1\n",
  };
  for (const std::string& doc : docs) {
    auto root = ::toml::parse(std::string_view(doc), std::string_view("doc.toml"));
    EXPECT_GE(NestingBound(doc), DepthOf::Node(root)) << doc;
  }
  std::string floats = "v = [";
  for (int i = 0; i < 5000; ++i) floats += "1.5, ";
  floats += "]\nurl = \"" + std::string(5000, '.') + "\"\n# " + std::string(5000, '.') + "\n";
  EXPECT_LT(NestingBound(floats), 4u);
  EXPECT_TRUE(CheckNesting(floats));
}

}  // namespace
}  // namespace vorlan::toml
