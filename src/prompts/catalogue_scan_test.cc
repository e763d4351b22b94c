// Static checks over every text compiled into the catalogue.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "jinja/lexer.h"
#include "prompts/entries.h"
#include "prompts/prompts.h"

namespace vorlan::prompts {
namespace {

// Every folder's entry, from the generated list of folders.
std::vector<const Entry*> Entries() {
  std::vector<const Entry*> out;
#define VORLAN_PROMPT_ENTRY(name) out.push_back(&name::TheEntry());
#include "prompts/entry_ids.inc"
#undef VORLAN_PROMPT_ENTRY
  return out;
}

// Ids that render another entry's folder.
constexpr std::string_view kAliases[] = {"gpt5Rft"};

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

// The scan walks the folders; a registered id must be one of them, except
// the alias, which renders another entry's folder.
TEST(CatalogueScan, EveryRegisteredIdHasItsEntryScanned) {
  std::set<std::string_view> scanned;
  for (const Entry* e : Entries()) scanned.insert(e->id);
  for (const CatalogueId& c : Catalogue()) {
    if (c.render == nullptr || std::find(std::begin(kAliases), std::end(kAliases), c.id) != std::end(kAliases)) {
      continue;
    }
    EXPECT_EQ(scanned.count(c.id), 1u) << c.id << " is registered but has no folder src/prompts/" << c.id << "/";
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
