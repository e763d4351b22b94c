// Static checks over every text compiled into the catalogue.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "jinja/lexer.h"
#include "prompts/entries.h"
#include "prompts/prompts.h"

namespace vorlan::prompts {
namespace {

// Every folder's entry, registered or not.
std::vector<const Entry*> Entries() {
  std::vector<const Entry*> out;
#define VORLAN_PROMPT_ENTRY(name) out.push_back(&name::TheEntry());
#include "prompts/entry_ids.inc"
#undef VORLAN_PROMPT_ENTRY
  return out;
}

struct Text {
  std::string where;
  std::string_view text;
};

std::vector<Text> AllTexts() {
  std::vector<Text> out;
  for (const Entry* e : Entries()) {
    out.push_back({std::string(e->id) + "/template.njk", e->template_text});
    out.push_back({std::string(e->id) + "/defaults.json", e->defaults});
    for (const Partial& p : e->partials) out.push_back({std::string(e->id) + "/" + std::string(p.name), p.text});
  }
  return out;
}

TEST(CatalogueScan, EveryRegisteredIdHasItsEntryScanned) {
  std::set<std::string_view> scanned;
  for (const Entry* e : Entries()) scanned.insert(e->id);
  for (const CatalogueId& c : Catalogue()) {
    // The alias renders code2's folder.
    if (c.render == nullptr || c.id == "gpt5Rft") continue;
    EXPECT_TRUE(scanned.count(c.id)) << c.id << " is registered without a folder of its own";
  }
}

// jinja2 reads `x.name` as Python's getattr first, so on a map `x.items`
// is the dict method, not the "items" key; our engine reads the key. No
// catalogue text may depend on the difference.
TEST(CatalogueScan, NoAttributeIsAPythonDictListOrStrMethod) {
  static const std::set<std::string> kMethods = {
      // dict
      "clear", "copy", "fromkeys", "get", "items", "keys", "pop", "popitem", "setdefault", "update", "values",
      // list
      "append", "count", "extend", "index", "insert", "remove", "reverse", "sort",
      // str
      "capitalize", "casefold", "center", "encode", "endswith", "expandtabs", "find", "format", "format_map",
      "isalnum", "isalpha", "isascii", "isdecimal", "isdigit", "isidentifier", "islower", "isnumeric",
      "isprintable", "isspace", "istitle", "isupper", "join", "ljust", "lower", "lstrip", "maketrans",
      "partition", "removeprefix", "removesuffix", "replace", "rfind", "rindex", "rjust", "rpartition", "rsplit",
      "rstrip", "split", "splitlines", "startswith", "strip", "swapcase", "title", "translate", "upper", "zfill"};
  for (const Entry* e : Entries()) {
    std::vector<Text> texts = {{std::string(e->id) + "/template.njk", e->template_text}};
    for (const Partial& p : e->partials) texts.push_back({std::string(e->id) + "/" + std::string(p.name), p.text});
    for (const Text& t : texts) {
      auto lexed = jinja::Lex(t.text);
      ASSERT_TRUE(lexed) << t.where << ": " << lexed.error().Message();
      const auto& toks = lexed->tokens;
      for (size_t i = 0; i + 1 < toks.size(); i++) {
        // `loop.index` is the loop object's counter, never a list method.
        bool is_loop = i > 0 && toks[i - 1].type == jinja::Tok::kName && toks[i - 1].text == "loop";
        if (toks[i].type == jinja::Tok::kOperator && toks[i].text == "." && toks[i + 1].type == jinja::Tok::kName &&
            !is_loop) {
          EXPECT_EQ(kMethods.count(toks[i + 1].text), 0u)
              << t.where << " line " << toks[i + 1].line << ": ." << toks[i + 1].text;
        }
      }
    }
  }
}

TEST(CatalogueScan, NoTextHoldsACarriageReturn) {
  for (const Text& t : AllTexts()) {
    EXPECT_EQ(t.text.find('\r'), std::string_view::npos) << t.where;
  }
}

TEST(CatalogueScan, NoPartialHoldsAnInclude) {
  for (const Entry* e : Entries()) {
    for (const Partial& p : e->partials) {
      EXPECT_EQ(p.text.find("{% include"), std::string_view::npos) << e->id << "/" << p.name;
    }
  }
}

}  // namespace
}  // namespace vorlan::prompts
